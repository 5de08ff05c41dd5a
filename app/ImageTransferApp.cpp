#include "app/ImageTransferApp.h"

#include "app/ImageTransferFrame.h"
#include "app/Language.h"
#include "app/LogTarget.h"
#include "engine/Product.h"

#include <wx/log.h>
#include <wx/translation.h>

#ifdef __WXGTK__
#include <gtk/gtk.h>
#endif

wxIMPLEMENT_CLASS(CImageTransferApp, wxApp);
wxIMPLEMENT_APP(CImageTransferApp);

bool CImageTransferApp::Initialize(int& argc, wxChar** argv)
{
#ifdef __WXGTK__
    // The desktop joins a window to its menu entry and icon by the program's name: it is the
    // application id under Wayland and the window's instance name on X11, so it is the desktop
    // id. (The toolkit makes the window's class on X11 the application's title, which the menu
    // entry names as its StartupWMClass.)
    g_set_prgname(ORBIT_APP_ID);
#endif
    return wxApp::Initialize(argc, argv);
}

bool CImageTransferApp::OnInit()
{
    UseUserLanguage(); // before the toolkit's command line, whose words follow it too
    wxApp::OnInit();   // the toolkit's own command line; the dialog comes whatever it says
    UseLogTarget(wxLog::GetVerbose());

    SetVendorName("Quelta");
    SetAppName(wxString::Format("%s OS Update", kProductName)); // the system's name for it: English
    // TRANSLATORS: the window's title; %s is the instrument, "Kelo Orbit 3".
    m_frame = new CImageTransferFrame(wxString::Format(_("%s OS Update"), kProductName), wxDefaultPosition,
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
