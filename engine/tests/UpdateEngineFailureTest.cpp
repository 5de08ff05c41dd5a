// The engine's failures: messages, time-outs, lost contact, port errors and the waits that
// must not outlive what they guard.
#include <gtest/gtest.h>

#include "engine/tests/EngineTestSupport.h"
#include "holt/protocol/ctrl/CtrlMessages.h"
#include "holt/protocol/it/ITMessages.h"
#include "holt/protocol/ui/UIMessages.h"
#include "vask/port/USBPortErrors.h"

using namespace EngineTest;
using Strings = std::vector<std::string>;
using Holt::Protocol::Ctrl::IMAGE_KIND_UPDATE;
using TestSupport::CLoopbackPort;
using Vask::Port::PORT_USB_BULK_READ_FAILED;
using Vask::Port::PORT_USB_INTERRUPT_READ_FAILED;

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
                  "message ERROR: No valid update image. Nothing was sent.");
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
                  "message ERROR: Send buffer too small for the update.")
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

// A second connection stops the engine while the transfer runs. The transfer stops with it:
// the instrument's answer to the request in flight makes nothing more go out, and nothing
// more is said.
TEST(UpdateEngine, ASecondConnectionDuringTheTransferStopsItToo)
{
    namespace IT = Holt::Protocol::IT;
    namespace UI = Holt::Protocol::UI;
    struct Case
    {
        const char* what;
        uint32_t protocol, request; // the request in flight when the connection comes
    };
    const Case cases[] = {
        {"while the display opens", UI::CUIBase::kProtocolId, UI::CQryInfo::kId},
        {"at the memory query", IT::CITBase::kProtocolId, IT::CQryInfo::kId},
        {"at the first erase", IT::CITBase::kProtocolId, IT::CReqErase::kId},
        {"at the transfer's opening", IT::CITBase::kProtocolId, IT::CReqXfrBegin::kId},
        {"at the first data block", IT::CITBase::kProtocolId, IT::CReqXfrData::kId},
        {"at the transfer's end", IT::CITBase::kProtocolId, IT::CReqXfrEnd::kId},
    };
    for (const auto& c : cases) {
        CRig rig(InUpdateMode());
        bool struck = false;
        size_t hostFrames = 0, framesAtConnection = 0, callsAtConnection = 0;
        rig.link.SetHook([&](TestSupport::CLoopbackFrame& frame) {
            if (frame.from != TestSupport::ESide::Host)
                return TestSupport::EFrameAction::Deliver;
            ++hostFrames;
            if (!struck && frame.ProtocolId() == c.protocol && frame.MessageId() == c.request) {
                struck = true;
                // Runs before the request reaches the instrument, which answers it all the same.
                rig.link.QueueCall([&] {
                    rig.link.Host().NotifyConnect();
                    framesAtConnection = hostFrames;
                    callsAtConnection = rig.progress.calls.size();
                });
            }
            return TestSupport::EFrameAction::Deliver;
        });
        rig.Connect();
        rig.Update();
        ASSERT_TRUE(struck) << c.what;

        EXPECT_EQ(rig.engine->GetState(), CUpdateEngine::Stopped) << c.what;
        EXPECT_EQ(hostFrames, framesAtConnection) << c.what;
        EXPECT_EQ(rig.progress.calls.size(), callsAtConnection) << c.what << ", last: " << rig.progress.Last();
        EXPECT_EQ(rig.engine->GetTransfer()->GetState(), CITProtocol::Failed) << c.what;
        EXPECT_FALSE(rig.engine->GetTransfer()->IsRunning()) << c.what;
        EXPECT_TRUE(rig.instrument.Requests("ReqReboot").empty()) << c.what;
        EXPECT_EQ(rig.progress.done, 0) << c.what;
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
