// The dialog from the keyboard alone, with real key events: the button takes the keyboard
// whenever it can be pressed (Enter, Space and its Alt key press it), Escape is a request to
// close, and the quit question's default answer is No.
#include "app/tests/DialogFixture.h"

#include <wx/modalhook.h>
#include <wx/timer.h>
#include <wx/uiaction.h>

#ifdef __WXGTK__
#include <gtk/gtk.h>
#endif

using namespace std::chrono_literals;

namespace {

// A window manager gives a window the keyboard when it is shown; the test's X server has none.
bool GiveKeyboard(wxTopLevelWindow* window)
{
    window->Raise();
    return TestSupport::RunUntil([window] { return window->IsActive(); });
}

void Press(int key, int modifiers = wxMOD_NONE)
{
    wxUIActionSimulator().Char(key, modifiers);
}

const wxString kNoInstrument = "ERROR: No Kelo Orbit 3 connected.";

class KeyboardTest : public DialogTest
{
protected:
    void OpenWithKeyboard()
    {
        Open();
        ASSERT_TRUE(GiveKeyboard(m_frame));
    }
};

} // namespace

TEST_F(KeyboardTest, TheButtonTakesTheKeyboardWheneverItCanBePressed)
{
    OpenWithKeyboard();
    struct Step
    {
        const char* what;
        std::function<void(CImageTransferFrame*)> act;
        bool offered;
    };
    const Step kSteps[] = {
        {"versions read", [](auto* f) { f->EnableUpdate(true); }, true},
        {"update started", [](auto* f) { f->EnableUpdate(false); }, false},
        {"update verified", [](auto* f) { f->UpdateDone(); }, true},
        {"instrument gone after done", [](auto* f) { f->EnableUpdate(false); }, false},
        {"instrument back", [](auto* f) { f->EnableUpdate(true); }, true},
    };
    for (const Step& s : kSteps) {
        SCOPED_TRACE(s.what);
        s.act(m_frame);
        if (!s.offered)
            continue;
        EXPECT_TRUE(TestSupport::RunUntil([this] { return wxWindow::FindFocus() == Button(); }));
        EXPECT_EQ(m_frame->GetDefaultItem(), Button());
    }
}

TEST_F(KeyboardTest, EnterSpaceAndTheAltKeyPressTheButton)
{
    struct Case
    {
        const char* what;
        bool done; // the button reads "Done", else "Update"
        int key;
        int modifiers;
    };
    const Case kCases[] = {
        {"Enter at Update", false, WXK_RETURN, wxMOD_NONE},
        {"Space at Update", false, WXK_SPACE, wxMOD_NONE},
        {"Alt+U at Update", false, 'U', wxMOD_ALT},
        {"Enter at Done", true, WXK_RETURN, wxMOD_NONE},
        {"Space at Done", true, WXK_SPACE, wxMOD_NONE},
        {"Alt+D at Done", true, 'D', wxMOD_ALT},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        OpenWithKeyboard();
        if (c.done)
            m_frame->UpdateDone();
        else
            m_frame->EnableUpdate(true);
        Press(c.key, c.modifiers);
        if (c.done) {
            EXPECT_TRUE(WaitGone()) << "Done ends the program";
            continue;
        }
        // Without an instrument a pressed "Update" says so.
        EXPECT_TRUE(TestSupport::RunUntil([this] { return Status() == kNoInstrument; })) << Status();
        m_frame->Destroy();
        ASSERT_TRUE(WaitGone());
    }
}

TEST_F(KeyboardTest, EscapeClosesAtOnceWhenNoUpdateRuns)
{
    struct Case
    {
        const char* what;
        std::function<void(CImageTransferFrame*)> state;
    };
    const Case kCases[] = {
        {"waiting for the instrument, nothing to press", [](auto*) {}},
        {"ready", [](auto* f) { f->EnableUpdate(true); }},
        {"done", [](auto* f) { f->UpdateDone(); }},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        OpenWithKeyboard();
        c.state(m_frame);
        wxTestingModalHook noBoxes; // fails on any modal box
        Press(WXK_ESCAPE);
        EXPECT_TRUE(WaitGone());
    }
}

#ifdef __WXGTK__

namespace {

// Answers the next modal box with a real key once it is shown and has the keyboard, and tells
// when it has been closed. GUI thread.
class CBoxKeys : public wxModalDialogHook
{
public:
    explicit CBoxKeys(int key) : m_key(key)
    {
        Register();
        m_timer.Bind(wxEVT_TIMER, [this](wxTimerEvent&) { PressWhenReady(); });
    }
    ~CBoxKeys() override { Unregister(); }

    bool Opened() const { return m_opened; }
    bool Closed() const { return m_closed; }

protected:
    int Enter(wxDialog* box) override
    {
        m_box = box;
        m_opened = true;
        m_timer.Start(10); // runs inside the box's own event loop
        return wxID_NONE;  // the box shows
    }
    void Exit(wxDialog*) override
    {
        m_timer.Stop();
        m_box = nullptr;
        m_closed = true;
    }

private:
    void PressWhenReady()
    {
        auto* window = m_box ? GTK_WINDOW(m_box->GetHandle()) : nullptr;
        if (!window || !gtk_widget_get_mapped(GTK_WIDGET(window)))
            return;
        if (!gtk_window_is_active(window)) {
            gtk_window_present(window); // as a window manager focuses a new box
            return;
        }
        m_timer.Stop();
        Press(m_key);
    }

    int m_key;
    wxDialog* m_box = nullptr;
    wxTimer m_timer;
    bool m_opened = false, m_closed = false;
};

} // namespace

// The box itself, answered with a real key: Enter takes its default.
TEST_F(UpdateRunningTest, EscapeAsksAndEnterKeepsTheUpdateGoing)
{
    StartUpdate();
    ASSERT_TRUE(GiveKeyboard(m_frame));
    const wxString rebooting = "Rebooting to update mode...";
    ASSERT_TRUE(TestSupport::RunUntil([&] { return Status() == rebooting; })) << Status();
    CBoxKeys enter(WXK_RETURN);
    Press(WXK_ESCAPE);
    ASSERT_TRUE(TestSupport::RunUntil([&enter] { return enter.Closed(); })) << "the quit question was answered";
    TestSupport::RunFor(100ms);
    ASSERT_TRUE(m_frame) << "Enter answered Yes";
    EXPECT_TRUE(m_frame->IsShown());
    EXPECT_EQ(Status(), rebooting);
    EXPECT_FALSE(m_instrument->Status().plugged) << "still rebooting: the update goes on";
}

#endif
