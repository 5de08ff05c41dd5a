#include "app/ImageTransferApp.h"

#include "app/ImageTransferFrame.h"
#include "app/LogTarget.h"
#include "engine/Product.h"

#include <wx/log.h>

wxIMPLEMENT_CLASS(CImageTransferApp, wxApp);
wxIMPLEMENT_APP(CImageTransferApp);

bool CImageTransferApp::OnInit()
{
    wxApp::OnInit(); // the toolkit's own command line; the dialog comes whatever it says
    UseLogTarget(wxLog::GetVerbose());

    SetVendorName("Quelta");
    SetAppName(wxString::Format("%s OS Update", kProductName));
    m_frame = new CImageTransferFrame(wxString::Format("%s OS Update", kProductName), wxDefaultPosition,
                                      wxDefaultSize);
    m_frame->Show();
    m_frame->Raise();
    m_frame->SetFocus();
    return true;
}

void CImageTransferApp::UpdateDone()
{
    m_frame->UpdateDone();
}
