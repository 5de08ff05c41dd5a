#include "app/ImageTransferFrame.h"

#include "app/AccessibleTexts.h"
#include "app/AppIcon.h"
#include "app/TextWrap.h"
#include "app/ProgressBarLook.h"
#include "app/TaskProgress.h"
#include "engine/Product.h"
#include "engine/UpdateEngine.h"
#include "platform/Windows.h"
#include "vask/port/PortUSB.h"
#include "vask/usb/DeviceFilter.h"
#include "vask/usb/Factory.h"
#include "vask/usb/USBEvents.h"

#include <algorithm>
#include <wx/button.h>
#include <wx/gauge.h>
#include <wx/image.h>
#include <wx/log.h>
#include <wx/msgdlg.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/translation.h>
#include <wx/xrc/xmlres.h>

// The layout and the logo, compiled in by wxrc (app/layout).
void InitLayoutResource();

namespace {

constexpr int kBuildNumber = ORBIT_BUILD_NUMBER;
constexpr int32_t kProductId = 37;
constexpr int32_t kMainProcessor = 0;
constexpr int kImageResourceId = 101;
constexpr int kFactoryId = -1;

template <typename Handler> void AddImageHandler(wxBitmapType type)
{
    if (!wxImage::FindHandler(type))
        wxImage::AddHandler(new Handler);
}

// The toolkit keeps handlers and loaded layouts for the process: prepare them once.
void LoadLayout()
{
    static bool loaded = false;
    if (loaded)
        return;
    loaded = true;
    wxXmlResource::Get()->InitAllHandlers();
    AddImageHandler<wxXPMHandler>(wxBITMAP_TYPE_XPM);
    AddImageHandler<wxJPEGHandler>(wxBITMAP_TYPE_JPEG);
    AddImageHandler<wxPNGHandler>(wxBITMAP_TYPE_PNG);
    InitLayoutResource();
}

template <typename Control> Control* FindControl(wxWindow* panel, const char* name)
{
    return panel ? wxDynamicCast(panel->FindWindow(XRCID(name)), Control) : nullptr;
}

// The height of one line of the text in the control's font.
int LineHeight(wxWindow* control, const wxString& text)
{
    return control->GetTextExtent(text).GetHeight();
}

// The height the control needs to show the text whole at its width.
int WrappedHeight(wxWindow* control, const wxString& text)
{
    return int(WrapText(*control, text, control->GetSize().GetWidth()).size()) * LineHeight(control, text);
}

// A box's buttons in the toolkit's words for them, which follow the program's language; left
// alone, Windows words them in its own, which may differ.
void UseToolkitButtonWords(wxMessageDialog& box)
{
    if (box.GetMessageDialogStyle() & wxYES_NO)
        box.SetYesNoLabels(wxID_YES, wxID_NO);
    else
        box.SetOKLabel(wxID_OK);
}

// Shows a modal box. A box waits for a person, so a script driving the program must hear
// of it: the terminal reads its title and text first.
int ShowBox(wxMessageDialog& box)
{
    wxString text = box.GetMessage();
    text.Replace("\n", " ");
    wxLogVerbose("Box: %s: %s", box.GetTitle(), text);
    return box.ShowModal();
}

} // namespace

wxIMPLEMENT_CLASS(CImageTransferFrame, wxDialog);

// clang-format off
wxBEGIN_EVENT_TABLE(CImageTransferFrame, wxDialog)
    EVT_BUTTON(XRCID("ID_UPDATE_BUTTON"), CImageTransferFrame::OnUpdate)
    EVT_CLOSE(CImageTransferFrame::OnClose)
    EVT_CHAR_HOOK(CImageTransferFrame::OnCharHook)
    EVT_USB_EVENT(EVT_USB_DEVICE_ERROR, wxID_ANY, CImageTransferFrame::OnFactoryError)
    EVT_PORT_USB_EVENT_EX(EVT_PORT_IN_USE, wxID_ANY, CImageTransferFrame::OnDeviceInUse)
wxEND_EVENT_TABLE();
// clang-format on

CImageTransferFrame::CImageTransferFrame(const wxString& title, const wxPoint& position, const wxSize& size)
    : wxDialog(nullptr, wxID_ANY, title, position, size, wxDEFAULT_DIALOG_STYLE, "dialog")
{
    LoadLayout();
    m_done = false;
    wxPanel* panel = wxXmlResource::Get()->LoadPanel(this, "ID_PANEL");

    m_version = FindControl<wxStaticText>(panel, "ID_OS_STATIC_TEXT");
    m_status = FindControl<wxStaticText>(panel, "ID_STATIC_TEXT");
    m_update = FindControl<wxButton>(panel, "ID_UPDATE_BUTTON");
    if (m_update) {
        m_update->Disable();
        KeepKeyboard();
    }
    m_progress = FindControl<wxGauge>(panel, "ID_PROGRESS_BAR");
    if (m_progress)
        ShowProgressInColours(m_progress, m_status ? m_status->GetForegroundColour() : *wxWHITE);
    if (panel)
        DescribeForAssistiveTechnology(panel);

    m_build = FindControl<wxStaticText>(panel, "ID_APP_BUILD_STATIC_TEXT");
    if (!m_build) {
        m_build = new wxStaticText(this, wxID_ANY, "b666", wxPoint(4, 4), wxDefaultSize, 0, "staticText");
        const wxColour background = panel ? panel->GetBackgroundColour() : GetBackgroundColour();
        m_build->SetBackgroundColour(background);
        m_build->SetForegroundColour(BuildLabelColour(background));
    }
    m_build->SetLabel(wxString::Format("b%d", kBuildNumber));

    auto* sizer = new wxBoxSizer(wxHORIZONTAL);
    if (panel)
        sizer->Add(panel, 1, 0, 0);
    SetIcons(LoadAppIcons());
    SetSizerAndFit(sizer);

    // The port keeps its own copy of the filter.
    const CDeviceFilter filter{{kProductId}, kMainProcessor};
    m_factory = new Vask::USB::CFactory(this, kFactoryId);
    m_port = new Vask::Port::CPortUSB(m_factory, filter, this);
    m_engine = new CUpdateEngine(this, m_port);
    m_taskProgress = std::make_unique<CTaskProgress>(this);

    LockImage();
    if (m_imageData && m_engine->CheckImage(m_imageData, m_imageSize)) {
        SetStatus(wxString::Format(_("Please connect your %s to the USB port."), kProductName));
        Centre(wxBOTH);
    }
}

CImageTransferFrame::~CImageTransferFrame()
{
    m_taskProgress.reset(); // while the window, whose task bar button shows it, is whole
    // The engine leaves the port while it is deleted, and the port is attached to the factory.
    delete m_engine;
    m_engine = nullptr;
    delete m_port;
    m_port = nullptr;
    delete m_factory;
    m_factory = nullptr;
}

// The image stays where the system maps it, for the life of the process.
void CImageTransferFrame::LockImage()
{
    HRSRC resource = FindResourceA(nullptr, MAKEINTRESOURCEA(kImageResourceId), "BIN");
    if (!resource) {
        SetStatus(_("ERROR: FindResource: Unable to find resource."));
        return;
    }
    HGLOBAL loaded = LoadResource(nullptr, resource);
    if (!loaded) {
        SetStatus(_("ERROR: LoadResource: Unable to load bin file resource."));
        return;
    }
    const auto* data = static_cast<const unsigned char*>(LockResource(loaded));
    if (!data) {
        SetStatus(_("ERROR: LockResource: Unable to lock bin file resource."));
        return;
    }
    m_imageData = data;
    m_imageSize = SizeofResource(nullptr, resource);
}

void CImageTransferFrame::UpdateDone()
{
    SetSleepAllowed(true);
    if (m_update) {
        m_update->SetLabel(_("&Done"));
        m_update->Enable();
        OfferButton();
    }
    m_done = true;
    wxLogVerbose("Button: %s, enabled", wxStripMenuCodes(_("&Done")));
    TellEnd("done");
}

// The engine mostly words a failure before it moves to its stopped state, and always before its
// handler returns: whether it stopped is asked once that handler is over. Words from an engine
// that is not stopped belong to no end told before.
void CImageTransferFrame::WatchForEnd(const wxString& words)
{
    m_words = words;
    if (!EngineStopped())
        m_endTold = false;
    CallAfter(&CImageTransferFrame::CheckEngineStopped);
}

bool CImageTransferFrame::EngineStopped() const
{
    return m_engine && m_engine->GetState() == CUpdateEngine::Stopped;
}

void CImageTransferFrame::CheckEngineStopped()
{
    if (EngineStopped())
        TellEnd("failed");
}

void CImageTransferFrame::TellEnd(const char* how)
{
    if (m_endTold)
        return;
    m_endTold = true;
    if (m_taskProgress)
        m_taskProgress->Hide();
    wxLogVerbose("Ended: %s: %s", how, m_words);
}

// The operations below are called from inside event handlers: they only set controls and
// log, never yield or open a box. The log lines are what --verbose tells a terminal.

void CImageTransferFrame::SetProgress(int value)
{
    // The gauge asserts (a modal box) outside its range.
    value = std::clamp(value, 0, 100);
    if (m_progress && m_progress->GetValue() != value) {
        m_progress->SetValue(value);
        wxLogVerbose("Progress: %d%%", value);
    }
    if (m_taskProgress && m_taskProgress->IsShown())
        m_taskProgress->Show(value);
}

void CImageTransferFrame::Message(const wxString& text)
{
    SetStatus(text);
}

void CImageTransferFrame::SetStatus(const wxString& text)
{
    WatchForEnd(text);
    if (!m_status)
        return;
    m_status->SetLabel(text);
    FitStatusLine();
    wxLogVerbose("Status: %s", text);
}

// A text longer than the status line's width (a system's message) wraps, and the dialog grows
// to show it whole rather than cut it off. It does not shrink back, so the dialog does not jump
// with every message.
void CImageTransferFrame::FitStatusLine()
{
    if (!m_status)
        return;
    const int height = WrappedHeight(m_status, m_status->GetLabel());
    if (height <= m_status->GetSize().GetHeight())
        return;
    m_status->SetMinSize(wxSize(m_status->GetMinSize().GetWidth(), height));
    m_status->InvalidateBestSize();
    // The layout fixes the panel's size: it grows only as high as its content now needs.
    wxWindow* panel = m_status->GetParent();
    if (panel != this && panel->GetSizer()) {
        const wxSize fixed = panel->GetMinSize();
        panel->SetMinSize(wxSize(fixed.GetWidth(),
                                 std::max(fixed.GetHeight(), panel->GetSizer()->GetMinSize().GetHeight())));
        panel->Layout();
    }
    if (GetSizer())
        GetSizer()->SetSizeHints(this);
}

void CImageTransferFrame::SetVersionText(const wxString& text)
{
    if (!m_version)
        return;
    m_version->SetLabel(text);
    wxLogVerbose("Version: %s", text);
}

void CImageTransferFrame::EnableUpdate(bool enable)
{
    if (!m_update)
        return;
    if (m_done && !enable) {
        m_done = false;
        m_update->SetLabel(_("&Send"));
    }
    m_update->Enable(enable);
    if (enable)
        OfferButton();
    else
        KeepKeyboard();
    wxLogVerbose("Button: %s, %s", m_update->GetLabelText(), enable ? "enabled" : "disabled");
}

// Whenever the button can be pressed, Enter and Space press it: nothing else in the dialog
// takes the keyboard.
void CImageTransferFrame::OfferButton()
{
    m_update->SetDefault();
    m_update->SetFocus();
    wxWindow* panel = m_update->GetParent();
    if (panel != this)
        panel->SetCanFocus(false); // no stop for Tab beside the button
}

// While the button cannot be pressed the panel holds the keyboard, so that Escape reaches the
// dialog: with nothing focused GTK hands keys to no window of ours. A panel with controls takes
// no focus of its own unless told.
void CImageTransferFrame::KeepKeyboard()
{
    wxWindow* panel = m_update ? m_update->GetParent() : nullptr;
    if (!panel || panel == this)
        return;
    panel->SetCanFocus(true);
    panel->SetFocus();
}

void CImageTransferFrame::OnUpdate(wxCommandEvent&)
{
    if (m_done) {
        Destroy();
        return;
    }
    m_update->Disable();
    KeepKeyboard();
    wxLogVerbose("Button: %s, disabled", m_update->GetLabelText());
    SetSleepAllowed(false);
    m_endTold = false;
    // A refusal has been said in words; only the terminal's end line needs to know of it.
    if (!m_engine->StartUpdate(m_imageData, m_imageSize))
        TellEnd("failed");
    else
        m_taskProgress->Show(m_progress ? m_progress->GetValue() : 0);
}

void CImageTransferFrame::OnClose(wxCloseEvent& event)
{
    if (!m_engine || !m_engine->IsBusy()) {
        Destroy();
        return;
    }
    // No is the default: a stray Enter must not abandon a flash write.
    wxMessageDialog question(this, _("Update is in progress. Are you sure you want to quit?"),
                             _("Kelo Update Tool"), wxYES_NO | wxNO_DEFAULT);
    UseToolkitButtonWords(question);
    // Only Yes quits: GTK lets the box be dismissed (Escape, its close box) without an answer.
    if (ShowBox(question) != wxID_YES && event.CanVeto()) {
        event.Veto();
        return;
    }
    Destroy();
}

// Escape is a request to close, as the close box makes: during an update it asks first.
void CImageTransferFrame::OnCharHook(wxKeyEvent& event)
{
    if (event.GetKeyCode() == WXK_ESCAPE && event.GetModifiers() == wxMOD_NONE) {
        Close();
        return;
    }
    event.Skip();
}

void CImageTransferFrame::OnFactoryError(Vask::USB::CEvent& event)
{
    Message(event.GetText());
}

void CImageTransferFrame::OnDeviceInUse(Vask::Port::CPortUSBEventEx&)
{
    wxMessageDialog box(
        this,
        wxString::Format(
            _("Unable to contact the %s connected to the USB-port. The instrument appears to be in use "
              "by another application.\n\nPlease make sure that you have no other Kelo applications "
              "running, then re-connect instrument or restart this application."),
            kProductName),
        wxString::Format(_("Unable To Contact %s"), kProductName), wxOK | wxICON_EXCLAMATION);
    UseToolkitButtonWords(box);
    ShowBox(box);
}

void SetSleepAllowed(bool allowed)
{
    SetThreadExecutionState(allowed ? ES_CONTINUOUS : ES_CONTINUOUS | ES_SYSTEM_REQUIRED);
}

wxColour BuildLabelColour(const wxColour& background)
{
    return wxColour((background.Red() - 0x50) & 0xFF, (background.Green() - 0x10) & 0xFF,
                    (background.Blue() - 0x10) & 0xFF, 255);
}
