// The engine is busy only while it waits for something that will come or time out: a reply
// under an armed time-out, or the instrument's reboot. Stray messages must not leave it, or
// its transfer, waiting for ever, nor running on behind its back.
#include <gtest/gtest.h>

#include <functional>

#include "engine/tests/EngineTestSupport.h"
#include "holt/protocol/ctrl/CtrlMessages.h"
#include "holt/protocol/it/ITMessages.h"
#include "holt/protocol/ui/UIMessages.h"

using namespace EngineTest;
namespace Ctrl = Holt::Protocol::Ctrl;
namespace IT = Holt::Protocol::IT;
namespace UI = Holt::Protocol::UI;

namespace {

// A reply that is not the awaited one, and is ignored, leaves the wait for the awaited one
// under its time-out: it runs out, and the update ends with the time-out's message.
TEST(EngineWaiting, IgnoredStrayReplyLeavesTheTimeOutArmed)
{
    struct Case
    {
        const char* what;
        const char* silent; // the request whose answer never comes
        std::function<void(CScriptedInstrument&)> stray;
        std::function<Vask::Port::CTimeoutHandler*(CUpdateEngine&)> waiter;
        bool goesOn; // after the time-out: a display given up leaves the update running
    };
    auto engine = [](CUpdateEngine& e) -> Vask::Port::CTimeoutHandler* { return &e; };
    auto transfer = [](CUpdateEngine& e) -> Vask::Port::CTimeoutHandler* { return e.GetTransfer(); };
    auto display = [](CUpdateEngine& e) -> Vask::Port::CTimeoutHandler* {
        return e.GetTransfer()->GetDisplay();
    };
    const Case cases[] = {
        {"an RpyVersionSpec while the mode is asked", "QryVersion",
         [](CScriptedInstrument& i) {
             Ctrl::CRpyVersionSpec spec(&i.CtrlSide());
             i.Send(spec);
         },
         engine, false},
        {"a reset acknowledgement while an erase is acknowledged", "ReqErase",
         [](CScriptedInstrument& i) {
             IT::CAckReset reset(&i.ITSide());
             reset.result = 0;
             i.Send(reset);
         },
         transfer, false},
        {"a display's begin acknowledgement while its query is answered", "UI.QryInfo",
         [](CScriptedInstrument& i) {
             UI::CAckBegin begin(&i.UISide());
             begin.result = 0;
             i.Send(begin);
         },
         display, true},
    };
    for (const auto& c : cases) {
        auto script = InUpdateMode(CInstrumentScript::EDisplay::WithText);
        script.faults = {{c.silent, 0, 0}};
        CRig rig(script);
        rig.Connect();
        rig.Update();
        Vask::Port::CTimeoutHandler* waiting = c.waiter(*rig.engine);
        ASSERT_TRUE(waiting && waiting->IsRunning()) << c.what;
        c.stray(rig.instrument);
        rig.Settle();
        EXPECT_TRUE(waiting->IsRunning()) << c.what;
        EXPECT_TRUE(rig.engine->IsBusy()) << c.what;
        waiting->Notify();
        rig.Settle();
        if (c.goesOn)
            continue;
        EXPECT_EQ(rig.progress.Last(), "message ERROR: Timeout: No reply from synth") << c.what;
        EXPECT_FALSE(rig.engine->IsBusy()) << c.what;
    }
}

// A stray control reply stops the engine; the transfer stops with it instead of erasing and
// sending on for an engine that no longer follows it.
TEST(EngineWaiting, StrayControlReplyDuringTheTransferStopsTheTransferToo)
{
    auto script = InUpdateMode(CInstrumentScript::EDisplay::None);
    script.faults = {{"ReqErase", 1, 0}};
    CRig rig(script);
    rig.Connect();
    rig.Update();
    CITProtocol* transfer = rig.engine->GetTransfer();
    ASSERT_EQ(transfer->GetState(), CITProtocol::WaitAckErase);
    ASSERT_TRUE(transfer->IsRunning());

    Ctrl::CRpyVersion version(&rig.instrument.CtrlSide());
    version.imageKind = Ctrl::IMAGE_KIND_UPDATE;
    rig.instrument.Send(version);
    rig.Settle();
    EXPECT_EQ(rig.progress.Last(), "message Unexpected CRpyVersion message. State seems broken (12).");
    EXPECT_EQ(rig.engine->GetState(), CUpdateEngine::Stopped);
    EXPECT_EQ(transfer->GetState(), CITProtocol::Failed);
    EXPECT_FALSE(transfer->IsRunning());

    // The late acknowledgement moves nothing: no further erase, no data.
    const size_t logged = rig.instrument.Log().size();
    IT::CAckErase erase(&rig.instrument.ITSide());
    erase.result = 0;
    rig.instrument.Send(erase);
    rig.Settle();
    EXPECT_EQ(rig.instrument.Log().size(), logged);
    EXPECT_EQ(rig.engine->GetState(), CUpdateEngine::Stopped);
}

} // namespace

namespace {

// The display's late answer fails the transfer while it awaits the memory table: it then
// awaits nothing, so no time-out may run out later with a message for a finished update.
TEST(EngineWaiting, TransferFailedByTheDisplayLeavesNoTimeOutArmed)
{
    auto script = InUpdateMode(CInstrumentScript::EDisplay::Refuses);
    script.faults = {{"QryInfo", 0, 0}};
    CRig rig(script);
    rig.Connect();
    rig.Update();
    CITProtocol* transfer = rig.engine->GetTransfer();
    ASSERT_EQ(transfer->GetState(), CITProtocol::WaitRpyInfo);
    ASSERT_TRUE(transfer->IsRunning());

    UI::CRpyInfo info(&rig.instrument.UISide()); // the refused query answered after all
    info.result = 0;
    info.count = 1;
    rig.instrument.Send(info);
    rig.Settle();
    EXPECT_EQ(rig.progress.Last(), "message Unexpected OnInfoRecevied. State seems broken (9).");
    EXPECT_EQ(transfer->GetState(), CITProtocol::Failed);
    EXPECT_FALSE(transfer->IsRunning());
    EXPECT_EQ(rig.engine->GetState(), CUpdateEngine::Stopped);
}

} // namespace

namespace {

// The answer to a reboot request is the instrument leaving, with no time-out: a request
// that the port could not send, without a word, must not leave the engine waiting for it,
// nor let a later arrival pass for the restart.
TEST(EngineWaiting, RebootRequestThatCannotBeSentStopsTheEngine)
{
    struct Case
    {
        const char* what;
        uint32_t protocolId, messageId; // the last request that still goes out
    };
    const Case cases[] = {
        {"into update mode", Ctrl::CCtrlBase::kProtocolId, Ctrl::CQryVersion::kId},
        {"restart after the transfer", IT::CITBase::kProtocolId, IT::CReqXfrEnd::kId},
    };
    for (const auto& c : cases) {
        auto script = InUpdateMode(CInstrumentScript::EDisplay::None);
        if (c.protocolId == Ctrl::CCtrlBase::kProtocolId)
            script.runningKind = Ctrl::IMAGE_KIND_OS;
        CRig rig(script);
        rig.link.SetHook([&](TestSupport::CLoopbackFrame& frame) {
            if (frame.from == TestSupport::ESide::Host && frame.ProtocolId() == c.protocolId &&
                frame.MessageId() == c.messageId)
                rig.link.Host().FailSends(true, false); // from now on, -1 without an error
            return TestSupport::EFrameAction::Deliver;
        });
        rig.Connect();
        rig.Update();
        EXPECT_EQ(rig.progress.Last(), "message ERROR: Unable to send the reboot request.") << c.what;
        EXPECT_EQ(rig.engine->GetState(), CUpdateEngine::Stopped) << c.what;
        EXPECT_TRUE(rig.instrument.Requests("ReqReboot").empty()) << c.what;
        rig.link.Disconnect();
        rig.Connect(); // back with the image's version, but no restart was asked for
        EXPECT_EQ(rig.progress.done, 0) << c.what;
    }
}

} // namespace
