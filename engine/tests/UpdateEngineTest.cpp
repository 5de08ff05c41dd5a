#include <gtest/gtest.h>

#include "engine/tests/EngineTestSupport.h"
#include "holt/protocol/ctrl/CtrlMessages.h"
#include "vask/port/USBPortErrors.h"

using namespace EngineTest;
using Display = CInstrumentScript::EDisplay;
using Strings = std::vector<std::string>;
using Holt::Protocol::Ctrl::IMAGE_KIND_UPDATE;
using TestSupport::CLoopbackPort;
using Vask::Port::PORT_USB_BULK_READ_FAILED;
using Vask::Port::PORT_USB_INTERRUPT_READ_FAILED;

namespace {

CInstrumentScript InUpdateMode()
{
    CInstrumentScript s;
    s.runningKind = IMAGE_KIND_UPDATE;
    return s;
}

TEST(UpdateEngine, FormatsVersions)
{
    EXPECT_EQ(CUpdateEngine::FormatVersion(134, 358), "v1.34");
    EXPECT_EQ(CUpdateEngine::FormatVersion(135, 7), "v1.35, build 7");
    EXPECT_EQ(CUpdateEngine::FormatVersion(200, 12), "v2.00");
    EXPECT_EQ(CUpdateEngine::FormatVersion(201, 12), "v2.01, build 12");
}

TEST(UpdateEngine, ImageCheckReportsWhatIsWrong)
{
    auto good = SmallContainer();
    auto brokenDirectory = good;
    ImageMaker::Put32(brokenDirectory.data() + 4, 0); // entry 0 empty: no entry occupied
    auto offsetZero = good;
    ImageMaker::Put32(offsetZero.data(), 0);
    ImageMaker::Put32(offsetZero.data() + 4, 16);
    auto brokenOs = good;
    brokenOs[32 + 800] ^= 1;
    auto emptyEntry0 = ImageMaker::BuildContainer({{}, ImageMaker::BuildOsImage({})});
    struct Case
    {
        const char* what;
        std::vector<uint8_t> bytes;
        bool ok;
        Strings calls;
    };
    const Case cases[] = {
        {"valid", good, true, {"version v1.35, build 7"}},
        {"directory",
         brokenDirectory,
         false,
         {"status ERROR: Resource CAB-file does not validate.",
          "message ERROR: Resource CAB-file does note validate."}},
        {"entry 0 at offset 0",
         offsetZero,
         false,
         {"status ERROR: Resource CAB-file parse error.", "message ERROR: Resource CAB-file parse error."}},
        {"entry 0 empty",
         emptyEntry0,
         false,
         {"status ERROR: Resource CAB-file parse error.", "message ERROR: Resource CAB-file parse error."}},
        {"section checksum",
         brokenOs,
         false,
         {"status ERROR: OS BinFile seems broken. Checksum does not match.",
          "message ERROR: OS BinFile seems broken. Checksum does not match."}},
        {"no bytes",
         {},
         false,
         {"status ERROR: Resource CAB-file does not validate.",
          "message ERROR: Resource CAB-file does note validate."}},
    };
    for (const auto& c : cases) {
        TestSupport::CLoopbackLink link;
        CRecordingProgress progress;
        CUpdateEngine engine(&progress, &link.Host(), &progress);
        EXPECT_EQ(engine.CheckImage(c.bytes.data(), unsigned(c.bytes.size())), c.ok) << c.what;
        EXPECT_EQ(progress.calls, c.calls) << c.what;
        EXPECT_EQ(engine.GetState(), CUpdateEngine::Idle) << c.what;
    }
}

TEST(UpdateEngine, ShowsTheConnectedInstrumentsOs)
{
    struct Case
    {
        const char* what;
        bool osUnknown, bootUnknown;
        uint16_t osVersion;
        Strings calls;
    };
    const Case cases[] = {
        {"both known", false, false, 130, {"enable 1", "status Your current OS is v1.30."}},
        {"odd version shows its build",
         false,
         false,
         131,
         {"enable 1", "status Your current OS is v1.31, build 300."}},
        {"OS unknown",
         true,
         false,
         130,
         {"status Connected, but unable to get OS version and build.", "enable 1"}},
        {"both unknown",
         true,
         true,
         130,
         {"status Connected, but unable to get OS version and build.",
          "status Connected, but unable to get boot version and build.", "enable 1"}},
        {"OS version 0xFFFF with a real build", false, false, 0xFFFF, {"enable 1"}},
    };
    for (const auto& c : cases) {
        CInstrumentScript script;
        script.osVersionUnknown = c.osUnknown;
        script.bootVersionUnknown = c.bootUnknown;
        script.osVersion = c.osVersion;
        CRig rig(script);
        rig.Connect();
        EXPECT_EQ(rig.progress.calls, c.calls) << c.what;
        EXPECT_EQ(rig.instrument.Log(), (Strings{"QryVersionSpec 0", "QryVersionSpec 4"})) << c.what;
        EXPECT_EQ(rig.engine->GetState(), CUpdateEngine::Idle) << c.what;
        EXPECT_FALSE(rig.engine->IsRunning()) << c.what; // time-out stopped
    }
}

TEST(UpdateEngine, WholeRoadWithRebootAndDisplay)
{
    CRig rig;
    rig.Connect();
    rig.progress.Clear();
    ASSERT_TRUE(rig.Update());

    EXPECT_EQ(rig.progress.calls,
              (Strings{"message Rebooting to update mode...", "message Freeing space for update...",
                       "progress 0", "progress 10", "progress 20", "progress 50", "message Sending update...",
                       "progress 30", "progress 59", "progress 88", "progress 100", "message Restarting...",
                       "message Waiting for reboot to complete...", "message Update completed successfully.",
                       "done"}));
    EXPECT_EQ(rig.instrument.Log(), (Strings{"QryVersionSpec 0",
                                             "QryVersionSpec 4",
                                             "QryVersion",
                                             "ReqReboot 4",
                                             "QryVersion",
                                             "QryProtocol",
                                             "UI.QryInfo",
                                             "UI.ReqBegin",
                                             "QryInfo",
                                             "UI.ReqText Erasing...      ",
                                             "UI.ReqProgress 0 mode 0",
                                             "ReqErase 0",
                                             "UI.ReqProgress 10 mode 0",
                                             "ReqErase 1",
                                             "UI.ReqProgress 20 mode 0",
                                             "ReqErase 2",
                                             "UI.ReqText Receiving...    ",
                                             "ReqXfrBegin 9856",
                                             "UI.ReqProgress 30 mode 0",
                                             "ReqXfrData 4096",
                                             "UI.ReqProgress 59 mode 0",
                                             "ReqXfrData 4096",
                                             "UI.ReqProgress 88 mode 0",
                                             "ReqXfrData 1664",
                                             "UI.ReqProgress 100 mode 0",
                                             "ReqXfrEnd",
                                             "UI.ReqEnd",
                                             "ReqReboot 0"}));
    EXPECT_TRUE(rig.instrument.TransferVerified());
    EXPECT_EQ(rig.instrument.Received(), rig.image);
    EXPECT_EQ(rig.engine->GetState(), CUpdateEngine::Idle);
    EXPECT_FALSE(rig.engine->IsBusy());
    EXPECT_EQ(rig.progress.done, 1);
    EXPECT_EQ(rig.link.Host().ReceiveErrors(), 0u);
}

TEST(UpdateEngine, DisplayVariants)
{
    struct Case
    {
        const char* what;
        Display display;
        Strings displayRequests; // everything the display received
    };
    const Case cases[] = {
        {"no display protocol", Display::None, {}},
        {"display in version 2 is not used", Display::Version2, {}},
        {"refused display: queried once, then nothing", Display::Refuses, {"UI.QryInfo"}},
        {"no text element: progress only, in mode 1",
         Display::ProgressOnly,
         {"UI.QryInfo", "UI.ReqBegin", "UI.ReqProgress 0 mode 1", "UI.ReqProgress 10 mode 1",
          "UI.ReqProgress 20 mode 1", "UI.ReqProgress 30 mode 1", "UI.ReqProgress 59 mode 1",
          "UI.ReqProgress 88 mode 1", "UI.ReqProgress 100 mode 1", "UI.ReqEnd"}},
    };
    for (const auto& c : cases) {
        auto script = InUpdateMode();
        script.display = c.display;
        CRig rig(script);
        rig.Connect();
        rig.progress.Clear();
        ASSERT_TRUE(rig.Update()) << c.what;
        EXPECT_EQ(rig.instrument.Requests("UI."), c.displayRequests) << c.what;
        // Already in update mode: no reboot, the protocol query follows the first version query.
        EXPECT_EQ(rig.instrument.Requests("Q")[2], "QryVersion") << c.what;
        EXPECT_EQ(rig.instrument.Requests("Q")[3], "QryProtocol") << c.what;
        EXPECT_EQ(rig.instrument.Requests("ReqReboot"), (Strings{"ReqReboot 0"})) << c.what;
        EXPECT_EQ(rig.progress.Progress(), (std::vector<int>{0, 10, 20, 50, 30, 59, 88, 100})) << c.what;
        EXPECT_EQ(rig.progress.done, 1) << c.what;
    }
}

TEST(UpdateEngine, DisplayThatStopsAnsweringIsLeftBehind)
{
    for (const char* request : {"UI.QryInfo", "UI.ReqBegin", "UI.ReqEnd"}) {
        auto script = InUpdateMode();
        script.faults = {{request, 0, 0}};
        CRig rig(script);
        rig.Connect();
        rig.Update();
        auto* display = rig.engine->GetTransfer()->GetDisplay();
        ASSERT_TRUE(display->IsRunning()) << request;
        display->Notify(); // its time-out runs out
        rig.Settle();
        EXPECT_EQ(rig.progress.done, 1) << request;
        EXPECT_TRUE(rig.instrument.TransferVerified()) << request;
    }
}

TEST(UpdateEngine, StandInContainerErasesThirtyTwoBlocks)
{
    auto script = InUpdateMode();
    script.blockSize = 65536;
    CRig rig(script, 4118, ImageMaker::BuildStandInContainer());
    ASSERT_TRUE(rig.checked);
    rig.Connect();
    rig.progress.Clear();
    ASSERT_TRUE(rig.Update());

    std::vector<int> expectedErase = {0};
    for (int k = 1; k <= 31; ++k)
        expectedErase.push_back(k * 30 / 32);
    expectedErase.push_back(50);
    const auto progress = rig.progress.Progress();
    ASSERT_GT(progress.size(), expectedErase.size());
    EXPECT_EQ(std::vector<int>(progress.begin(), progress.begin() + 33), expectedErase);
    EXPECT_EQ(expectedErase[15], 14);
    EXPECT_EQ(expectedErase[16], 15);
    EXPECT_EQ(expectedErase[17], 15);
    EXPECT_EQ(expectedErase[31], 29);

    auto erases = rig.instrument.Requests("ReqErase");
    ASSERT_EQ(erases.size(), 32u);
    EXPECT_EQ(erases.front(), "ReqErase 0");
    EXPECT_EQ(erases.back(), "ReqErase 31");

    // 507 blocks of 4096 and one of 298.
    const auto blocks = rig.instrument.Requests("ReqXfrData");
    ASSERT_EQ(blocks.size(), 508u);
    EXPECT_EQ(std::count(blocks.begin(), blocks.end(), "ReqXfrData 4096"), 507);
    EXPECT_EQ(blocks.back(), "ReqXfrData 298");
    EXPECT_EQ(progress[33], 30);
    EXPECT_EQ(progress.back(), 100);
    EXPECT_TRUE(std::is_sorted(progress.begin() + 33, progress.end()));
    EXPECT_TRUE(rig.instrument.TransferVerified());
    EXPECT_EQ(rig.instrument.Received(), rig.image);
    EXPECT_EQ(rig.progress.done, 1);
}

TEST(UpdateEngine, LargeSendBufferIsCappedAtSixtyFourKilobytes)
{
    auto script = InUpdateMode();
    script.display = Display::None;
    CRig rig(script, 70000, ImageMaker::BuildStandInContainer());
    rig.Connect();
    ASSERT_TRUE(rig.Update());
    EXPECT_EQ(rig.engine->GetTransfer()->GetBlockCapacity(), 65536u);
    const auto blocks = rig.instrument.Requests("ReqXfrData");
    ASSERT_EQ(blocks.size(), 32u);
    EXPECT_EQ(blocks.front(), "ReqXfrData 65536");
    EXPECT_EQ(blocks.back(), "ReqXfrData 45354");
    EXPECT_TRUE(rig.instrument.TransferVerified());
    EXPECT_EQ(rig.progress.done, 1);
}

// The update-mode firmware may report another send buffer than the OS did: no frame the
// update sends after the reboot is larger than what the instrument in update mode takes.
TEST(UpdateEngine, SendBufferFollowsTheInstrumentBackInUpdateMode)
{
    CInstrumentScript script; // runs its OS: the update reboots it first
    script.updateModeBufferSize = 4118;
    CRig rig(script, 0xC000);
    size_t largest = 0; // of the host's frames after the reboot request
    bool rebooted = false;
    rig.link.SetHook([&](TestSupport::CLoopbackFrame& frame) {
        if (frame.from != TestSupport::ESide::Host)
            return TestSupport::EFrameAction::Deliver;
        if (rebooted)
            largest = std::max(largest, frame.bytes.size());
        if (frame.ProtocolId() == Holt::Protocol::Ctrl::CCtrlBase::kProtocolId &&
            frame.MessageId() == Holt::Protocol::Ctrl::CReqReboot::kId)
            rebooted = true;
        return TestSupport::EFrameAction::Deliver;
    });
    rig.Connect();
    rig.Update();
    ASSERT_TRUE(rebooted);
    EXPECT_EQ(rig.instrument.Requests("ReqXfrData"),
              (Strings{"ReqXfrData 4096", "ReqXfrData 4096", "ReqXfrData 1664"}));
    EXPECT_LE(largest, 4118u);
    EXPECT_EQ(rig.progress.done, 1);
}

// The engine's own failures: each ends in Stopped with one message.
TEST(UpdateEngine, FailuresEndStoppedWithOneMessage)
{
    struct Case
    {
        const char* what;
        std::function<void(CInstrumentScript&)> script;
        std::string last;
    };
    const Case cases[] = {
        {"still in the OS after the reboot", [](auto& s) { s.staysInOsAfterReboot = true; },
         "message ERROR: Synth is still not in update mode after reboot."},
        {"no image-transfer protocol",
         [](auto& s) {
             s.runningKind = IMAGE_KIND_UPDATE;
             s.speaksImageTransfer = false;
         },
         "message ERROR: Instrument does not support IT-protocol."},
        {"wrong build after the restart", [](auto& s) { s.buildAfterRestartDelta = 1; },
         "message ERROR: Update seems to have failed. Kelo Orbit 3 has version 135, build 8"},
    };
    for (const auto& c : cases) {
        CInstrumentScript script;
        c.script(script);
        CRig rig(script);
        rig.Connect();
        rig.Update();
        EXPECT_EQ(rig.progress.Last(), c.last) << c.what;
        EXPECT_EQ(rig.engine->GetState(), CUpdateEngine::Stopped) << c.what;
        EXPECT_EQ(rig.progress.done, 0) << c.what;
        EXPECT_LE(rig.instrument.Requests("ReqReboot 4").size(), 1u) << c.what;
    }
}

TEST(UpdateEngine, TimeOutStopsTheEngine)
{
    for (const char* request : {"QryVersionSpec", "QryVersion", "QryProtocol"}) {
        auto script = InUpdateMode();
        script.faults = {{request, 0, 0}};
        CRig rig(script);
        rig.Connect();
        if (request != std::string("QryVersionSpec"))
            rig.Update();
        ASSERT_TRUE(rig.engine->IsRunning()) << request;
        EXPECT_EQ(rig.engine->GetInterval(), 20000) << request;
        ASSERT_TRUE(rig.engine->IsBusy()) << request;
        rig.engine->Notify();
        EXPECT_EQ(rig.progress.Last(), "message ERROR: Timeout: No reply from synth") << request;
        EXPECT_EQ(rig.engine->GetState(), CUpdateEngine::Stopped) << request;
    }
}

TEST(UpdateEngine, RepliesInTheWrongStateAreReportedWithTheStateNumber)
{
    namespace Ctrl = Holt::Protocol::Ctrl;
    CRig rig(InUpdateMode());
    rig.Connect();
    Ctrl::CRpyVersion version(&rig.instrument.CtrlSide());
    version.imageKind = 4;
    rig.instrument.Send(version);
    rig.Settle();
    EXPECT_EQ(rig.progress.Last(), "message Unexpected CRpyVersion message. State seems broken (0).");
    EXPECT_EQ(rig.engine->GetState(), CUpdateEngine::Stopped);

    // Out of Stopped only by a disconnection; the next connection queries again.
    rig.link.Disconnect();
    EXPECT_EQ(rig.engine->GetState(), CUpdateEngine::Idle);
    rig.instrument.Script().faults = {{"QryVersion", 0, 0}};
    rig.Connect();
    rig.Update();
    ASSERT_EQ(rig.engine->GetState(), CUpdateEngine::WaitMode);
    Ctrl::CRpyProtocol protocols(&rig.instrument.CtrlSide());
    protocols.supported[Holt::Protocol::IT::CITBase::kProtocolId] = true;
    rig.instrument.Send(protocols);
    rig.Settle();
    EXPECT_EQ(rig.progress.Last(), "message Unexpected CRpyProtocol message. State seems broken (7).");
    EXPECT_FALSE(rig.engine->IsRunning()); // stopped by the reply all the same

    rig.engine->ITProtocolFinished(true);
    EXPECT_EQ(rig.progress.Last(), "message Unexpected ITProtocolFinished. State seems broken (1).");
}

TEST(UpdateEngine, StartRefusalsLeaveTheStateAlone)
{
    {
        CRig rig;
        EXPECT_FALSE(rig.Update());
        EXPECT_EQ(rig.progress.calls, (Strings{"message ERROR: No Kelo Orbit 3 connected."}));
        EXPECT_EQ(rig.engine->GetState(), CUpdateEngine::Idle);
    }
    {
        CRig rig(InUpdateMode());
        rig.instrument.Script().faults = {{"QryVersion", 0, 0}};
        rig.Connect();
        rig.Update();
        rig.progress.Clear();
        EXPECT_FALSE(rig.engine->StartUpdate(rig.image.data(), unsigned(rig.image.size())));
        EXPECT_EQ(rig.progress.calls, (Strings{"message Cannot process files if not idle."}));
        EXPECT_EQ(rig.engine->GetState(), CUpdateEngine::WaitMode);
    }
    {
        // The directory broke after it was checked.
        CRig rig(InUpdateMode());
        rig.Connect();
        rig.progress.Clear();
        ImageMaker::Put32(rig.image.data() + 4, 0);
        EXPECT_FALSE(rig.Update());
        EXPECT_EQ(rig.progress.calls, (Strings{"status ERROR: CAB-file header is invalid.",
                                               "message ERROR: CAB-file header is invalid."}));
        EXPECT_EQ(rig.engine->GetState(), CUpdateEngine::Idle);
    }
    for (bool checkFailed : {false, true}) {
        // Never checked, or failed its check: nothing is sent.
        CRig rig(InUpdateMode());
        rig.Connect();
        auto other = SmallContainer();
        if (checkFailed) {
            other[40] ^= 1;
            EXPECT_FALSE(rig.engine->CheckImage(other.data(), unsigned(other.size())));
        }
        rig.progress.Clear();
        const size_t logged = rig.instrument.Log().size();
        EXPECT_FALSE(rig.engine->StartUpdate(other.data(), unsigned(other.size())));
        rig.Settle();
        EXPECT_EQ(rig.instrument.Log().size(), logged);
        EXPECT_EQ(rig.progress.Last(),
                  "message ERROR: The update image is missing or broken. Nothing was sent.");
        EXPECT_EQ(rig.engine->GetState(), CUpdateEngine::Idle);
        EXPECT_FALSE(rig.engine->StartUpdate(nullptr, 0));
    }
}

TEST(UpdateEngine, UnplugDuringEachPhaseLosesContact)
{
    const char* phases[] = {"QryVersion", "QryProtocol", "UI.QryInfo", "QryInfo",
                            "ReqErase",   "ReqXfrBegin", "ReqXfrData", "ReqXfrEnd"};
    for (const char* phase : phases) {
        auto script = InUpdateMode();
        script.faults = {{phase, 0, 0}};
        CRig rig(script);
        rig.Connect();
        rig.Update();
        ASSERT_TRUE(rig.engine->IsBusy()) << phase;
        rig.link.Disconnect();
        EXPECT_EQ(rig.progress.Last(), "message ERROR: Lost contact with instrument") << phase;
        EXPECT_EQ(rig.engine->GetState(), CUpdateEngine::Stopped) << phase;
    }
    // While querying a new arrival, too.
    auto script = InUpdateMode();
    script.faults = {{"QryVersionSpec", 1, 0}};
    CRig rig(script);
    rig.Connect();
    rig.link.Disconnect();
    EXPECT_EQ(rig.progress.Last(), "message ERROR: Lost contact with instrument");

    // In Idle a removal asks for the instrument again.
    CRig idle;
    idle.Connect();
    idle.progress.Clear();
    idle.link.Disconnect();
    EXPECT_EQ(idle.progress.calls,
              (Strings{"message Please connect your Kelo Orbit 3 to the USB port.", "enable 0"}));
    EXPECT_EQ(idle.engine->GetState(), CUpdateEngine::Idle);
}

TEST(UpdateEngine, AfterLostContactOnlyASecondArrivalIsQueried)
{
    auto script = InUpdateMode();
    script.faults = {{"ReqXfrData", 2, 0}};
    CRig rig(script);
    rig.Connect();
    rig.Update();
    rig.link.Disconnect();
    const size_t logged = rig.instrument.Log().size();
    rig.Connect(); // nothing happens
    EXPECT_EQ(rig.instrument.Log().size(), logged);
    EXPECT_EQ(rig.engine->GetState(), CUpdateEngine::Stopped);
    rig.link.Disconnect();
    rig.Connect(); // now it is queried
    EXPECT_EQ(rig.instrument.Log().back(), "QryVersionSpec 4");
    EXPECT_EQ(rig.engine->GetState(), CUpdateEngine::Idle);
}

TEST(UpdateEngine, RemovalOfAKnownInstrumentNamesIt)
{
    CRig rig;
    rig.Connect();
    rig.progress.Clear();
    rig.engine->OnDisconnected(); // the port still has the record
    EXPECT_EQ(rig.progress.calls, (Strings{"message Kelo Orbit 3 disconnected.", "enable 0"}));
}

TEST(UpdateEngine, PortErrorsWhileIdleOrRebootingAreQuietOnlyForReadFailures)
{
    struct Case
    {
        const char* what;
        bool queryPending;
        uint32_t code;
        std::string last;
        int state;
    };
    const Case cases[] = {
        {"bulk read failure while idle", false, PORT_USB_BULK_READ_FAILED, "status Your current OS is v1.30.",
         CUpdateEngine::Idle},
        {"interrupt read failure while idle", false, PORT_USB_INTERRUPT_READ_FAILED,
         "status Your current OS is v1.30.", CUpdateEngine::Idle},
        {"write failure while idle", false, CLoopbackPort::kWriteFailedCode,
         "message CtrlProtocol::OnError 20 (Loopback error 20)", CUpdateEngine::Stopped},
        {"bulk read failure during a query", true, PORT_USB_BULK_READ_FAILED,
         "message CtrlProtocol::OnError 19 (Loopback error 19)", CUpdateEngine::Stopped},
    };
    for (const auto& c : cases) {
        CInstrumentScript script;
        if (c.queryPending)
            script.faults = {{"QryVersionSpec", 0, 0}};
        CRig rig(script);
        rig.Connect();
        rig.link.ReportError(TestSupport::ESide::Host, {c.code, 0});
        EXPECT_EQ(rig.progress.Last(), c.last) << c.what;
        EXPECT_EQ(rig.engine->GetState(), c.state) << c.what;
    }
}

TEST(UpdateEngine, ReadFailuresWhileRebootingAreIgnored)
{
    // A read error while the instrument restarts must not spoil the update.
    CRig rig;
    rig.link.SetHook([&](TestSupport::CLoopbackFrame& frame) {
        namespace Ctrl = Holt::Protocol::Ctrl;
        if (frame.from == TestSupport::ESide::Host && frame.ProtocolId() == Ctrl::CCtrlBase::kProtocolId &&
            frame.MessageId() == Ctrl::CReqReboot::kId)
            rig.link.QueueError(TestSupport::ESide::Host, {PORT_USB_BULK_READ_FAILED, 995});
        return TestSupport::EFrameAction::Deliver;
    });
    rig.Connect();
    rig.Update();
    EXPECT_EQ(rig.progress.done, 1);
    EXPECT_EQ(rig.progress.Last(), "done");
}

TEST(UpdateEngine, TooSmallASendBufferIsRefusedBeforeTheTransferStarts)
{
    // 22 bytes leave no room for data; an erase request needs 26 and the
    // transfer's opening 30. Nothing of the transfer is sent, and the engine is
    // free again.
    for (uint32_t size : {22u, 23u, 25u, 26u, 29u}) {
        CRig rig(InUpdateMode(), size);
        rig.Connect();
        rig.Update();
        EXPECT_EQ(rig.progress.Last(),
                  "message ERROR: The instrument's send buffer is too small for the update.")
            << size;
        EXPECT_EQ(rig.engine->GetState(), CUpdateEngine::Stopped) << size;
        EXPECT_EQ(rig.engine->GetTransfer()->GetState(), CITProtocol::Failed) << size;
        EXPECT_FALSE(rig.engine->GetTransfer()->IsRunning()) << size;
        EXPECT_EQ(rig.instrument.Log().back(), "QryProtocol") << size;
        EXPECT_EQ(rig.link.Host().BadSends(), 0u) << size;
    }

    // 30 bytes hold every request: the update goes through in blocks of 8.
    CRig fits(InUpdateMode(), 30);
    fits.Connect();
    fits.Update();
    EXPECT_EQ(fits.instrument.Requests("ReqXfrData").front(), "ReqXfrData 8");
    EXPECT_TRUE(fits.instrument.TransferVerified());
    EXPECT_EQ(fits.progress.done, 1);

    CRig tiny(InUpdateMode(), 10); // not even a control message fits
    tiny.Connect();
    EXPECT_EQ(tiny.progress.Last(), "message ERROR: The instrument's send buffer is too small.");
    EXPECT_EQ(tiny.engine->GetState(), CUpdateEngine::Stopped);
    EXPECT_EQ(tiny.link.Host().BadSends(), 0u);
}

// After CReqReboot the answer is the instrument leaving and coming back, which
// may take any time: nothing times out meanwhile.
TEST(UpdateEngine, WaitsForEachRebootWithoutATimeOut)
{
    namespace Ctrl = Holt::Protocol::Ctrl;
    struct Case
    {
        const char* what;
        uint32_t mode;
        int sent, gone; // the states before and after the instrument leaves
    };
    const Case cases[] = {
        {"into update mode", Ctrl::IMAGE_KIND_UPDATE, CUpdateEngine::UpdateRebootSent,
         CUpdateEngine::UpdateRebooting},
        {"restart after the transfer", Ctrl::IMAGE_KIND_OS, CUpdateEngine::RestartSent,
         CUpdateEngine::Restarting},
    };
    for (const auto& c : cases) {
        CRig rig; // runs its OS: the update reboots it first
        bool dropped = false;
        rig.link.SetHook([&](TestSupport::CLoopbackFrame& frame) {
            // The instrument never hears this request and stays on the bus.
            if (frame.from == TestSupport::ESide::Host &&
                frame.ProtocolId() == Ctrl::CCtrlBase::kProtocolId &&
                frame.MessageId() == Ctrl::CReqReboot::kId &&
                frame.Payload() == std::vector<uint8_t>{uint8_t(c.mode)}) {
                dropped = true;
                return TestSupport::EFrameAction::Drop;
            }
            return TestSupport::EFrameAction::Deliver;
        });
        rig.Connect();
        rig.Update();
        ASSERT_TRUE(dropped) << c.what;
        EXPECT_EQ(rig.engine->GetState(), c.sent) << c.what;
        EXPECT_TRUE(rig.engine->IsBusy()) << c.what;
        EXPECT_FALSE(rig.engine->IsRunning()) << c.what;
        rig.link.Disconnect(); // it leaves and does not come back
        EXPECT_EQ(rig.engine->GetState(), c.gone) << c.what;
        EXPECT_FALSE(rig.engine->IsRunning()) << c.what;
    }
}

// A port error while the display's closing request is outstanding: the
// display gives up, which is not the end of the transfer. The error is
// reported, no restart is sent, and the engine stops.
TEST(UpdateEngine, PortErrorWhileTheDisplayClosesStopsWithoutARestart)
{
    namespace UI = Holt::Protocol::UI;
    struct Case
    {
        const char* what;
        uint32_t code;
        bool failTheWrite; // the closing request's own write fails; else the error comes while it waits
    };
    const Case cases[] = {
        {"write failure while the reply is awaited", CLoopbackPort::kWriteFailedCode, false},
        {"read failure while the reply is awaited", PORT_USB_BULK_READ_FAILED, false},
        {"the closing request is not written", CLoopbackPort::kWriteFailedCode, true},
    };
    for (const auto& c : cases) {
        auto script = InUpdateMode();
        if (!c.failTheWrite)
            script.faults = {{"UI.ReqEnd", 0, 0}};
        CRig rig(script);
        rig.link.SetHook([&](TestSupport::CLoopbackFrame& frame) {
            const bool closing = frame.from == TestSupport::ESide::Host &&
                                 frame.ProtocolId() == UI::CUIBase::kProtocolId &&
                                 frame.MessageId() == UI::CReqEnd::kId;
            return closing && c.failTheWrite ? TestSupport::EFrameAction::FailWrite
                                             : TestSupport::EFrameAction::Deliver;
        });
        rig.Connect();
        rig.Update();
        if (!c.failTheWrite) {
            CITProtocol* transfer = rig.engine->GetTransfer();
            ASSERT_EQ(transfer->GetState(), CITProtocol::Completed) << c.what;
            ASSERT_EQ(transfer->GetDisplay()->GetState(), Vask::Protocol::UI::CUIProtocol::WaitEnd) << c.what;
            rig.link.ReportError(TestSupport::ESide::Host, {c.code, 0});
            rig.Settle();
        }
        const std::string n = std::to_string(c.code);
        EXPECT_EQ(rig.progress.Last(), "message CtrlProtocol::OnError " + n + " (Loopback error " + n + ")")
            << c.what;
        const auto texts = rig.progress.Texts();
        EXPECT_EQ(std::count(texts.begin(), texts.end(), "message Restarting..."), 0) << c.what;
        EXPECT_TRUE(rig.instrument.Requests("ReqReboot 0").empty()) << c.what;
        EXPECT_EQ(rig.engine->GetState(), CUpdateEngine::Stopped) << c.what;
        EXPECT_EQ(rig.progress.done, 0) << c.what;
        // The transfer is still there (no later arrival was queried), its data all in.
        CITProtocol* transfer = rig.engine->GetTransfer();
        ASSERT_NE(transfer, nullptr) << c.what;
        EXPECT_EQ(transfer->GetState(), CITProtocol::Completed) << c.what;
        EXPECT_EQ(transfer->GetDisplay()->GetState(), Vask::Protocol::UI::CUIProtocol::Failed) << c.what;
    }
}

} // namespace

namespace {

// A reply that can no longer come must not time out later and spoil what the
// user reads, nor stop the engine once it is idle again.
TEST(UpdateEngine, NoTimeOutOutlivesTheExchangeItGuarded)
{
    {
        CInstrumentScript script;
        script.faults = {{"QryVersionSpec", 0, 0}};
        CRig rig(script);
        rig.Connect();
        ASSERT_TRUE(rig.engine->IsRunning());
        rig.link.Disconnect();
        EXPECT_FALSE(rig.engine->IsRunning());
    }
    {
        CInstrumentScript script;
        script.faults = {{"QryVersionSpec", 0, 0}};
        CRig rig(script);
        rig.Connect();
        rig.link.ReportError(TestSupport::ESide::Host, {CLoopbackPort::kWriteFailedCode, 0});
        EXPECT_EQ(rig.engine->GetState(), CUpdateEngine::Stopped);
        EXPECT_FALSE(rig.engine->IsRunning());
    }
    for (const char* silent : {"QryVersionSpec", "QryVersion", "QryProtocol"}) {
        // A second connection while a reply is awaited stops the engine, and the wait.
        auto script = InUpdateMode();
        script.faults = {{silent, 0, 0}};
        CRig rig(script);
        rig.Connect();
        if (silent != std::string("QryVersionSpec"))
            rig.Update();
        ASSERT_TRUE(rig.engine->IsRunning()) << silent;
        rig.link.Host().NotifyConnect();
        EXPECT_EQ(rig.engine->GetState(), CUpdateEngine::Stopped) << silent;
        EXPECT_FALSE(rig.engine->IsRunning()) << silent;
    }
    {
        // A write that fails to start is reported at once; nothing waits for its reply.
        CRig rig(InUpdateMode());
        rig.Connect();
        rig.link.Host().FailSends(true);
        rig.progress.Clear();
        rig.Update();
        EXPECT_EQ(rig.progress.calls, (Strings{"message CtrlProtocol::OnError 20 (Loopback error 20)"}));
        EXPECT_EQ(rig.engine->GetState(), CUpdateEngine::Stopped);
        EXPECT_FALSE(rig.engine->IsRunning());
    }
}

TEST(UpdateEngine, AnAbandonedTransferNeverStartsAgain)
{
    // Unplugged while the display opens or closes; the display's own time-out
    // runs out later, with the instrument back on the bus.
    for (const char* silent : {"UI.QryInfo", "UI.ReqEnd"}) {
        auto script = InUpdateMode();
        script.faults = {{silent, 0, 0}};
        CRig rig(script);
        rig.Connect();
        rig.Update();
        CITProtocol* transfer = rig.engine->GetTransfer();
        auto* display = transfer->GetDisplay();
        ASSERT_TRUE(display->IsRunning()) << silent;
        rig.link.Disconnect();
        EXPECT_EQ(rig.progress.Last(), "message ERROR: Lost contact with instrument") << silent;
        EXPECT_FALSE(transfer->IsRunning()) << silent;
        rig.Connect();
        const size_t logged = rig.instrument.Log().size();
        const auto calls = rig.progress.calls;
        display->Notify();
        rig.Settle();
        EXPECT_EQ(rig.instrument.Log().size(), logged) << silent;
        EXPECT_EQ(rig.progress.calls, calls) << silent;
        EXPECT_EQ(rig.engine->GetState(), CUpdateEngine::Stopped) << silent;
    }
}

TEST(UpdateEngine, ImageCheckWithoutBytesReportsInsteadOfReading)
{
    TestSupport::CLoopbackLink link;
    CRecordingProgress progress;
    CUpdateEngine engine(&progress, &link.Host(), &progress);
    EXPECT_FALSE(engine.CheckImage(nullptr, 4096));
    EXPECT_EQ(progress.Last(), "message ERROR: Resource CAB-file does note validate.");
}

} // namespace
