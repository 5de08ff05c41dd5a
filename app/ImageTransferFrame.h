#pragma once

#include <cstdint>
#include <memory>
#include <wx/colour.h>
#include <wx/dialog.h>

#include "engine/Progress.h"

class wxButton;
class wxGauge;
class wxStaticText;
class CUpdateEngine;
class CTaskProgress;
namespace Vask::USB {
class CFactory;
class CEvent;
} // namespace Vask::USB
namespace Vask::Port {
class CPortUSB;
class CPortUSBEventEx;
} // namespace Vask::Port

// The program's only window. Its constructor builds the running system (layout, USB factory,
// port, engine) and validates the embedded image; it owns the engine, the port and the factory
// and deletes them in that order. GUI thread only: the engine and the transfer call the
// IProgress operations from inside event handlers, so none of them runs the event loop.
//
// With the toolkit's --verbose switch it tells a terminal every status line ("Status: <text>")
// and, once each time the work ends, how: "Ended: done: <text>" when an update has been
// verified, "Ended: failed: <text>" when an update could not start or the engine stopped on a
// failure (before or during an update). <text> is what the status line shows then. Each
// message box it opens is told as it opens: "Box: <title>: <text>", the text's line breaks
// written as spaces.
class CImageTransferFrame : public wxDialog, public IProgress
{
public:
    CImageTransferFrame(const wxString& title, const wxPoint& position, const wxSize& size);
    ~CImageTransferFrame() override;

    // The update has been verified: the computer may sleep, and the button reads "Done"
    // and ends the program.
    void UpdateDone();

    void SetProgress(int value) override;
    void Message(const wxString& text) override;
    void SetStatus(const wxString& text) override;
    void SetVersionText(const wxString& text) override;
    // Disabling after "Done" turns the button into "Send", which starts a new update.
    void EnableUpdate(bool enable) override;

private:
    void OnUpdate(wxCommandEvent& event);
    void OnClose(wxCloseEvent& event);
    void OnCharHook(wxKeyEvent& event);
    void OnFactoryError(Vask::USB::CEvent& event);
    void OnDeviceInUse(Vask::Port::CPortUSBEventEx& event);
    void LockImage();
    void OfferButton();
    void KeepKeyboard();
    void FitStatusLine();
    void WatchForEnd(const wxString& words);
    bool EngineStopped() const;
    void CheckEngineStopped();
    void TellEnd(const char* how);

    Vask::USB::CFactory* m_factory = nullptr;
    Vask::Port::CPortUSB* m_port = nullptr;
    wxStaticText* m_status = nullptr;
    wxStaticText* m_version = nullptr; // the layout may have none for this platform
    wxStaticText* m_build = nullptr;
    wxGauge* m_progress = nullptr;
    wxButton* m_update = nullptr;
    bool m_done = false;
    CUpdateEngine* m_engine = nullptr;
    uint32_t m_imageSize = 0;
    const unsigned char* m_imageData = nullptr; // the linked resource, never copied
    // The update's progress outside the window, from a press that started one to its end.
    std::unique_ptr<CTaskProgress> m_taskProgress;
    // The status line's last text, and whether the end it belongs to has been told to the
    // terminal; a press or words of an engine at work start a new one.
    wxString m_words;
    bool m_endTold = false;

    wxDECLARE_CLASS(CImageTransferFrame);
    wxDECLARE_EVENT_TABLE();
};

// Keeps the computer awake (false) or lets it sleep again (true); holds until the next call.
void SetSleepAllowed(bool allowed);

// The build label's text colour when the layout has no build label: the panel's colour
// darkened, each channel wrapping modulo 256.
wxColour BuildLabelColour(const wxColour& background);
