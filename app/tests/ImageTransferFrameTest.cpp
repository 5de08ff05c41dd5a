// The update dialog inside a real toolkit application: its layout and start state, the
// resource failures, the button's states, closing, and the boxes it shows.
#include "app/tests/DialogFixture.h"
#include "app/tests/EndLines.h"
#include "tests/support/ImportHook.h"
#include "vask/port/PortUSB.h"
#include "vask/usb/USBEvents.h"

#include <gtest/gtest.h>

#include <wx/app.h>
#include <wx/button.h>
#include <wx/display.h>
#include <wx/gauge.h>
#include <wx/log.h>
#include <wx/msgdlg.h>
#include <wx/panel.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>
#include <wx/testing.h>
#include <wx/weakref.h>
#include <wx/xrc/xmlres.h>

using namespace std::chrono_literals;

// Readable texts in failure messages.
void PrintTo(const wxString& text, std::ostream* out)
{
    *out << '"' << text.utf8_str() << '"';
}

// ---- Resource calls that fail on request -----------------------------------------------------
// The test links with --wrap for the three calls (see CMakeLists.txt), or on Windows points
// their import entries here: every call of the dialog comes here first. Only the update
// image's lookup fails, so the icon still loads.


#ifdef _WIN32

ORBIT_IMPORT_ENTRY(FindResourceA, 12)
ORBIT_IMPORT_ENTRY(LoadResource, 8)
ORBIT_IMPORT_ENTRY(LockResource, 4)

namespace {

// Copies of the import entries as they stand before the hooks below are made. The replacements
// call through these copies; calling the functions by name would lead back into the replacements.
const auto g_realFind = ImportEntry_FindResourceA;
const auto g_realLoad = ImportEntry_LoadResource;
const auto g_realLock = ImportEntry_LockResource;

// The handle of the update image, found through the real function, so that the replacements can
// tell the image's calls from calls for other resources.
HRSRC ImageResource()
{
    return g_realFind(nullptr, MAKEINTRESOURCEA(101), "BIN");
}

// WINAPI must match the real function: on 32-bit Windows the callee clears the stack, and callers
// reach this function through the import entry as if it were the real one.
HRSRC WINAPI FailingFind(HMODULE module, LPCSTR name, LPCSTR type)
{
    HRSRC found = g_realFind(module, name, type);
    // The real lookup has already run, so the image is recognised by its handle and no names or
    // types need comparing. With the Find fault set, the image gives null and another resource
    // keeps its handle.
    return g_resourceFault == EResourceFault::Find && found == ImageResource() ? nullptr : found;
}

HGLOBAL WINAPI FailingLoad(HMODULE module, HRSRC resource)
{
    if (g_resourceFault == EResourceFault::Load && resource == ImageResource())
        return nullptr;
    return g_realLoad(module, resource);
}

LPVOID WINAPI FailingLock(HGLOBAL loaded)
{
    // The call carries only the loaded handle, so the image is loaded again and the handles are
    // compared. This relies on repeated loads of one resource giving the same handle.
    if (g_resourceFault == EResourceFault::Lock && loaded == g_realLoad(nullptr, ImageResource()))
        return nullptr;
    return g_realLock(loaded);
}

// The hooks stay for the whole binary, as the wrapped calls do elsewhere.
class CResourceHooks : public testing::Environment
{
    // Each hook pairs an import entry with its replacement. The members live as long as this
    // environment, which GoogleTest owns once it has been added.
    CImportHook<decltype(&::FindResourceA)> m_find{&ImportEntry_FindResourceA, &FailingFind};
    CImportHook<decltype(&::LoadResource)> m_load{&ImportEntry_LoadResource, &FailingLoad};
    CImportHook<decltype(&::LockResource)> m_lock{&ImportEntry_LockResource, &FailingLock};
};
// Keep this below the saved pointers: within one file, objects are initialised in the order of
// their definitions, and the pointers must be copied before the hooks change the entries.
const auto* const g_resourceHooks = testing::AddGlobalTestEnvironment(new CResourceHooks);

} // namespace

#else

extern "C" {
// With --wrap, the linker sends calls of a symbol to __wrap_ plus its name and resolves __real_
// plus its name to the original. The symbols here are mangled C++ names that begin with _Z, hence
// the double underscore, and extern "C" keeps them from being mangled again. The mangled name
// encodes the parameter types, so a changed signature needs new names here and in the link
// options.
HRSRC __real__Z13FindResourceAP11HINSTANCE__PKcS2_(HMODULE, LPCSTR, LPCSTR);
HGLOBAL __real__Z12LoadResourceP11HINSTANCE__P7HRSRC__(HMODULE, HRSRC);
LPVOID __real__Z12LockResourcePv(HGLOBAL);
}

namespace {

// Uses the real lookup on purpose: through FindResourceA it would enter the wrapper, which calls
// this function while the Find fault is set, and the two would call each other without end.
HRSRC ImageResource()
{
    return __real__Z13FindResourceAP11HINSTANCE__PKcS2_(nullptr, MAKEINTRESOURCEA(101), "BIN");
}

} // namespace

extern "C" {

HRSRC __wrap__Z13FindResourceAP11HINSTANCE__PKcS2_(HMODULE module, LPCSTR name, LPCSTR type)
{
    HRSRC found = __real__Z13FindResourceAP11HINSTANCE__PKcS2_(module, name, type);
    // The handle is compared only while the Find fault is set; otherwise the result passes through
    // unchanged.
    return g_resourceFault == EResourceFault::Find && found == ImageResource() ? nullptr : found;
}

HGLOBAL __wrap__Z12LoadResourceP11HINSTANCE__P7HRSRC__(HMODULE module, HRSRC resource)
{
    // A load is recognised by the resource handle it is given, so the image's load fails while the
    // icon's goes on to the real function.
    if (g_resourceFault == EResourceFault::Load && resource == ImageResource())
        return nullptr;
    return __real__Z12LoadResourceP11HINSTANCE__P7HRSRC__(module, resource);
}

LPVOID __wrap__Z12LockResourcePv(HGLOBAL loaded)
{
    // Only the loaded handle is known here, so the image is loaded once more through the real
    // functions for the comparison.
    if (g_resourceFault == EResourceFault::Lock &&
        loaded == __real__Z12LoadResourceP11HINSTANCE__P7HRSRC__(nullptr, ImageResource()))
        return nullptr;
    return __real__Z12LockResourcePv(loaded);
}
}

#endif

namespace {

#ifndef _WIN32
// Added during static initialisation, so the bus folder exists before the first test opens a
// window. GoogleTest owns the object.
const auto* const g_busEnvironment = testing::AddGlobalTestEnvironment(new CBusEnvironment);
#endif

} // namespace

TEST_F(DialogTest, StartsWaitingForTheInstrumentWithTheImagesVersion)
{
    Open();
    auto* panel = Find<wxPanel>(m_frame, "ID_PANEL");
    auto* version = Find<wxStaticText>(m_frame, "ID_OS_STATIC_TEXT");
    auto* status = Find<wxStaticText>(m_frame, "ID_STATIC_TEXT");
    auto* build = Find<wxStaticText>(m_frame, "ID_APP_BUILD_STATIC_TEXT");
    auto* gauge = Find<wxGauge>(m_frame, "ID_PROGRESS_BAR");
    auto* logo = Find<wxStaticBitmap>(m_frame, "ID_LOGO");
    // Find gives null for a control that is missing or of another class, so this line checks the
    // types as well and guards the uses below.
    ASSERT_TRUE(panel && version && status && build && gauge && logo && Button());

    EXPECT_EQ(m_frame->GetTitle(), "Kelo Orbit 3 OS Update");
    // Find would accept a plain wxPanel too; the class name shows that the layout's own class was
    // created.
    EXPECT_EQ(panel->GetClassInfo()->GetClassName(), wxString("myXRCPanel"));
    EXPECT_EQ(status->GetLabel(), kInvitation);
    // The expected version is read from the linked image, so a new image needs no change here.
    EXPECT_EQ(version->GetLabel(), ImageVersion());
    EXPECT_EQ(build->GetLabel(), "b128");
    EXPECT_EQ(Button()->GetLabel(), "&Update") << "shown as Update; Alt+U presses it";
    EXPECT_FALSE(Button()->IsEnabled());

    EXPECT_EQ(panel->GetBackgroundColour(), wxColour("#b31515"));
    EXPECT_EQ(version->GetForegroundColour(), *wxWHITE);
    EXPECT_EQ(status->GetForegroundColour(), *wxWHITE);
    EXPECT_EQ(build->GetForegroundColour(), wxColour("#630505"));
    EXPECT_EQ(version->GetFont().GetPointSize(), 12);
    EXPECT_EQ(version->GetFont().GetWeight(), wxFONTWEIGHT_BOLD);
    EXPECT_EQ(gauge->GetRange(), 100);
    EXPECT_EQ(gauge->GetValue(), 0);
    // The sizes the layout asks for; the 400-pixel panel then takes the borders off them.
    EXPECT_EQ(gauge->GetMinSize(), wxSize(400, 12));
    EXPECT_EQ(status->GetMinSize().GetWidth(), 400);
    EXPECT_EQ(panel->GetMinSize(), wxSize(400, 300));
    EXPECT_EQ(logo->GetBitmap().GetSize(), wxSize(499, 111));

    const wxIconBundle icons = m_frame->GetIcons();
    // A size missing from the bundle gives an empty icon and not the nearest size, so each of the
    // three must really be there.
    for (int size : {16, 32, 48})
        EXPECT_EQ(icons.GetIconOfExactSize(size).GetWidth(), size) << size << " pixels";

    // Centred on the screen.
    const wxRect screen = wxDisplay(m_frame).GetClientArea();
    const wxRect rect = m_frame->GetRect();
    // Opposite margins are compared with each other, with 2 pixels allowed for rounding when the
    // free space does not halve evenly.
    EXPECT_NEAR(rect.GetLeft() - screen.GetLeft(), screen.GetRight() - rect.GetRight(), 2);
    EXPECT_NEAR(rect.GetTop() - screen.GetTop(), screen.GetBottom() - rect.GetBottom(), 2);
}

TEST_F(DialogTest, ResourceFailuresSayWhichStepFailed)
{
    struct Case
    {
        const char* what;
        EResourceFault fault;
        const char* status;
    };
    const Case kCases[] = {
        {"not found", EResourceFault::Find, "ERROR: FindResource: Unable to find resource."},
        {"not loadable", EResourceFault::Load, "ERROR: LoadResource: Unable to load bin file resource."},
        {"not lockable", EResourceFault::Lock, "ERROR: LockResource: Unable to lock bin file resource."},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        // Set before Open, because the status is read straight after it, with no events run in
        // between.
        g_resourceFault = c.fault;
        Open();
        EXPECT_EQ(Status(), c.status);
        // With no image to read, the label shows this version, whichever step failed.
        EXPECT_EQ(Find<wxStaticText>(m_frame, "ID_OS_STATIC_TEXT")->GetLabel(), "v6.66");
        EXPECT_EQ(Find<wxStaticText>(m_frame, "ID_APP_BUILD_STATIC_TEXT")->GetLabel(), "b128");
        // Destroy only schedules the deletion of a top-level window. The wait empties the weak
        // reference before the next case stores its own dialog in it.
        m_frame->Destroy();
        ASSERT_TRUE(WaitGone());
    }
}

// The steps share one dialog and build on each other, so their order matters: after UpdateDone,
// EnableUpdate labels the button "Send" and no longer "Update", whether it enables or disables it.
TEST_F(DialogTest, ButtonGoesThroughItsStates)
{
    Open();
    // Stands in for the setting a running update holds, since no press sets it here. Without it
    // the last check would pass even if UpdateDone left the setting alone.
    SetThreadExecutionState(kKeptAwake);
    struct Step
    {
        const char* what;
        std::function<void(CImageTransferFrame*)> act;
        const char* label;
        bool enabled;
    };
    const Step kSteps[] = {
        {"versions read", [](auto* f) { f->EnableUpdate(true); }, "&Update", true},
        {"update verified", [](auto* f) { f->UpdateDone(); }, "&Done", true},
        {"instrument gone after done", [](auto* f) { f->EnableUpdate(false); }, "&Send", false},
        {"instrument back", [](auto* f) { f->EnableUpdate(true); }, "&Send", true},
        {"gone again", [](auto* f) { f->EnableUpdate(false); }, "&Send", false},
    };
    for (const Step& s : kSteps) {
        SCOPED_TRACE(s.what);
        s.act(m_frame);
        EXPECT_EQ(Button()->GetLabel(), s.label);
        EXPECT_EQ(Button()->IsEnabled(), s.enabled);
    }
    EXPECT_EQ(SleepSetting(), kMaySleep) << "a verified update lets the computer sleep";
}

TEST_F(DialogTest, ProgressAndTextsGoToTheirControlsWithoutRunningTheEventLoop)
{
    Open();
    // The engine calls these from inside its handlers: a yield would run this too early.
    bool pendingRan = false;
    // CallAfter queues the function for the event loop, so it stays queued through the calls below
    // unless one of them handles pending events.
    m_frame->CallAfter([&pendingRan] { pendingRan = true; });

    auto* gauge = Find<wxGauge>(m_frame, "ID_PROGRESS_BAR");
    m_frame->SetProgress(30);
    EXPECT_EQ(gauge->GetValue(), 30);
    m_frame->SetProgress(140);
    EXPECT_EQ(gauge->GetValue(), 100) << "held to the bar's range";
    m_frame->SetStatus("Sending update...");
    EXPECT_EQ(Status(), "Sending update...");
    m_frame->Message("ERROR: Timeout: No reply from synth");
    EXPECT_EQ(Status(), "ERROR: Timeout: No reply from synth");
    m_frame->SetVersionText("v1.31, build 310");
    EXPECT_EQ(Find<wxStaticText>(m_frame, "ID_OS_STATIC_TEXT")->GetLabel(), "v1.31, build 310");
    m_frame->EnableUpdate(true);
    m_frame->UpdateDone();
    m_frame->EnableUpdate(false);

    EXPECT_FALSE(pendingRan);
    // Shows that the queued function does run once the loop turns; without this the check before
    // it could pass for the wrong reason.
    EXPECT_TRUE(TestSupport::RunUntil([&pendingRan] { return pendingRan; }));
}

// With no instrument on the bus the button is enabled by hand. Click processes the event
// synchronously, so the results can be read at once.
TEST_F(DialogTest, UpdateWithoutAnInstrumentSaysSoAndKeepsTheButtonDisabled)
{
    Open();
    m_frame->EnableUpdate(true);
    Click();
    EXPECT_EQ(Status(), "ERROR: No Kelo Orbit 3 connected.");
    EXPECT_FALSE(Button()->IsEnabled());
    EXPECT_EQ(SleepSetting(), kKeptAwake) << "kept awake from the press on";
}

TEST_F(DialogTest, AnUpdateThatCannotStartIsToldAsEndedOnce)
{
    // Made before the press, so that it is already the log's target when the end line is written.
    CEndLines told;
    Open();
    m_frame->EnableUpdate(true);
    Click();
    // The engine's state is asked after the press's handler.
    EXPECT_TRUE(TestSupport::RunUntil([&] { return !told.lines.empty(); }));
    // Runs what is still queued, so that a second end line would be in the list before the
    // comparison.
    wxTheApp->ProcessPendingEvents();
    EXPECT_EQ(told.lines, std::vector<wxString>{"Ended: failed: ERROR: No Kelo Orbit 3 connected."});
}

// UpdateDone changes what the button does: the click that would otherwise start an update now
// closes the dialog.
TEST_F(DialogTest, DoneClosesTheDialogWithoutAQuestion)
{
    Open();
    m_frame->UpdateDone();
    wxTestingModalHook noBoxes; // fails on any modal box
    Click();
    EXPECT_TRUE(WaitGone());
}

TEST_F(DialogTest, ClosesAtOnceWhenNoUpdateRuns)
{
    Open();
    // Turns an unexpected question into a test failure instead of a modal loop that waits for an
    // answer.
    wxTestingModalHook noBoxes;
    m_frame->Close();
    EXPECT_TRUE(WaitGone());
}

TEST_F(DialogTest, FactoryErrorsShowInTheStatusLine)
{
    Open();
    // The event is built here and handed to the frame, which tests the path to the status line
    // without a real USB failure.
    Vask::USB::CEvent error(EVT_USB_DEVICE_ERROR, Vask::USB::CEvent::kNoSlot, wxID_ANY,
                            "ERROR: USB: Unable to create completion port.");
    m_frame->ProcessWindowEvent(error);
    EXPECT_EQ(Status(), "ERROR: USB: Unable to create completion port.");
}

TEST_F(DialogTest, InstrumentHeldElsewhereGetsTheExclamationBoxEachTime)
{
    Open();
    m_frame->EnableUpdate(true);
    m_frame->SetStatus("Your current OS is v1.30.");
    const CExpectBox box(
        m_frame, "Unable To Contact Kelo Orbit 3",
        "Unable to contact the Kelo Orbit 3 connected to the USB-port. The instrument appears to "
        "be in use by another application.\n\nPlease make sure that you have no other Kelo "
        "applications running, then re-connect instrument or restart this application.",
        wxOK, wxICON_EXCLAMATION, wxID_OK);
    // The second round shows that having shown the box once does not silence it. The event's own
    // words, "Access denied", are not part of the expected text.
    for (int time = 0; time < 2; ++time) {
        Vask::Port::CPortUSBEventEx inUse(EVT_PORT_IN_USE, nullptr, "Access denied", 0);
        wxTEST_DIALOG(m_frame->ProcessWindowEvent(inUse), box);
    }
    // Only the box reports this condition: the status text and the enabled button set above must
    // come through unchanged.
    EXPECT_EQ(Status(), "Your current OS is v1.30.");
    EXPECT_TRUE(Button()->IsEnabled());
    // GetLabelText leaves out the mnemonic's ampersand, which GetLabel keeps.
    EXPECT_EQ(Button()->GetLabelText(), "Update");
}

// ---- With an instrument on the bus -------------------------------------------------------------
// The virtual instrument lives on our Linux bus; Windows has no device to offer here.
#ifndef _WIN32

namespace {

// An instrument that answers the first data block with a spoiled CRC: the engine stops with
// words that are no "ERROR:".
class UpdateFailingTest : public UpdateRunningTest
{
protected:
    // Replaces the base's SetUp without calling it, so only one instrument is plugged in: this
    // one, with the fault and without the base's 60-second reboot delay.
    void SetUp() override
    {
        VirtualOrbit::CInstrumentConfig config;
        config.faults.requests.push_back({VirtualOrbit::EFaultAction::BadCrc, "ReqXfrData", 1, 0});
        Plug(config);
    }
};

} // namespace

TEST_F(UpdateRunningTest, CloseAsksAndAnythingButYesKeepsTheUpdateGoing)
{
    StartUpdate();
    const wxString before = Status();
    // Escape or the box's own close box dismiss it on GTK without an answer: that is no Yes.
    for (const int answer : {wxID_NO, wxID_CANCEL}) {
        SCOPED_TRACE(answer);
        // The 0 is the expected icon style: the question carries no icon.
        const CExpectBox box(m_frame, "Kelo Update Tool", kQuestion, kQuitButtons, 0, answer);
        // Close returns false when the dialog vetoes the close event.
        wxTEST_DIALOG(EXPECT_FALSE(m_frame->Close()), box);
        // Turns the event loop for a moment, so that a deletion scheduled by mistake would happen
        // before the checks that the dialog is still there.
        TestSupport::RunFor(100ms);
        ASSERT_TRUE(m_frame);
        EXPECT_TRUE(m_frame->IsShown());
        EXPECT_EQ(Status(), before);
    }
}

TEST_F(UpdateRunningTest, CloseAnsweredYesEndsTheDialog)
{
    StartUpdate();
    const CExpectBox yes(m_frame, "Kelo Update Tool", kQuestion, kQuitButtons, 0, wxID_YES);
    wxTEST_DIALOG(m_frame->Close(), yes);
    // The deletion is deferred, so the loop must turn until the weak reference is empty.
    EXPECT_TRUE(WaitGone());
}

TEST_F(UpdateRunningTest, CloseThatMayNotBeRefusedEndsTheDialogEvenAfterNo)
{
    StartUpdate();
    const CExpectBox no(m_frame, "Kelo Update Tool", kQuestion, kQuitButtons, 0, wxID_NO);
    // Passing true makes a close event that cannot be vetoed. The box is still expected, but its
    // No cannot keep the dialog open.
    wxTEST_DIALOG(m_frame->Close(true), no);
    EXPECT_TRUE(WaitGone());
}

// The instrument is still in its long reboot delay, so the end is brought about by hand and the
// test need not wait for a whole update.
TEST_F(UpdateRunningTest, AVerifiedUpdateIsToldAsEndedOnce)
{
    CEndLines told;
    StartUpdate();
    EXPECT_TRUE(told.lines.empty()) << "the update runs on";
    m_frame->UpdateDone(); // as the application passes on the engine's verified update
    EXPECT_TRUE(TestSupport::RunUntil([&] { return !told.lines.empty(); }));
    wxTheApp->ProcessPendingEvents();
    // An end line is made of "Ended: ", the outcome and the status text, so the expected words are
    // taken from the status line.
    EXPECT_EQ(told.lines, std::vector<wxString>{"Ended: done: " + Status()});
}

TEST_F(UpdateFailingTest, AFailedUpdateIsToldAsEndedOnceWithItsWords)
{
    CEndLines told;
    Open();
    ASSERT_TRUE(TestSupport::RunUntil([this] { return Button()->IsEnabled(); }));
    Click();
    // A bound for a broken run: the update reaches its data within seconds.
    ASSERT_TRUE(TestSupport::RunUntil([&told] { return !told.lines.empty(); }, 120s)) << Status();
    // Keeps the loop turning after the first end line, so that later events of the stopped update
    // would have time to add a second one.
    TestSupport::RunFor(500ms);
    EXPECT_EQ(told.lines,
              std::vector<wxString>{"Ended: failed: CtrlProtocol::OnError 2 (Message CRC error)"});
    EXPECT_EQ(Status(), "CtrlProtocol::OnError 2 (Message CRC error)");
}

#endif

// The expected colours take 0x50 off red and 0x10 off green and blue, modulo 256. For the layout's
// red, 0xb3 becomes 0x63 and 0x15 becomes 0x05; in the wrapping case, 0x20 becomes 0xD0 and 0x08
// becomes 0xF8.
TEST(BuildLabelColour, DarkensThePanelColourWrappingEachChannel)
{
    struct Case
    {
        const char* what;
        wxColour background, text;
    };
    const Case kCases[] = {
        {"the layout's red", wxColour("#b31515"), wxColour("#630505")},
        {"channels below the step wrap", wxColour("#200808"), wxColour("#D0F8F8")},
        {"white", *wxWHITE, wxColour("#AFEFEF")},
    };
    for (const Case& c : kCases) {
        EXPECT_EQ(BuildLabelColour(c.background), c.text) << c.what;
        // Wrapping must stay within its channel: the alpha remains at full opacity in each case.
        EXPECT_EQ(BuildLabelColour(c.background).Alpha(), 255) << c.what;
    }
}
