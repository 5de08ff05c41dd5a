/*
 * Drives the image transfer over a loopback link against a scripted instrument, and checks what
 * the dialog is told, what reaches the instrument and which state both machines end in. One test
 * runs a bare transfer with a recorder in the engine's place; the others go through a whole engine
 * in a CRig, so that a failed transfer must also be seen to stop the engine. The script's faults
 * are set first, Connect brings the instrument in, and Update starts the transfer and runs the
 * event loop until the link's queue is empty. To hold a transfer midway, a test leaves one request
 * unanswered, then injects a reply, a port error or an expired time-out.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "engine/tests/EngineTestSupport.h"
#include "holt/protocol/it/ITMessages.h"

using namespace EngineTest;
using Strings = std::vector<std::string>;
namespace IT = Holt::Protocol::IT;

namespace {

// Already in update mode, the instrument needs no reboot before the transfer, and without a
// display no UI messages mix into the log or the texts. The exact lists compared below depend on
// both.
CInstrumentScript UpdateModeWithoutDisplay()
{
    CInstrumentScript s;
    s.runningKind = Holt::Protocol::Ctrl::IMAGE_KIND_UPDATE;
    s.display = CInstrumentScript::EDisplay::None;
    return s;
}

// Takes the engine's place as the listener for the end of a transfer. It keeps each call in order,
// so comparing with a one-element list also proves that the end was told exactly once.
class CFinishRecorder : public IITFinish
{
public:
    void ITProtocolFinished(bool success) override { calls.push_back(success); }
    std::vector<bool> calls;
};

// Two bytes are enough to tell the checksum's width: 0xFF + 0x02 = 0x0101, while a sum kept in one
// byte would be 0x01 and a sum of little-endian 16-bit words 0x02FF.
TEST(ITProtocol, ClosesWithTheByteSumAndIgnoresPortErrorsOnceCompleted)
{
    TestSupport::CLoopbackLink link(4118);
    CScriptedInstrument instrument(link, UpdateModeWithoutDisplay(), 4118);
    instrument.PlugIn();
    CRecordingProgress progress;
    CFinishRecorder finish;
    std::vector<uint8_t> sendBuffer(4118);
    const uint8_t image[] = {0xFF, 0x02};
    // The transfer is handed plain pointers to the port, the recorders and the send buffer. It is
    // declared after them and so destroyed before them.
    CITProtocol transfer(&link.Host(), &finish, &progress, sendBuffer.data(), 4118, false);
    // The transfer does not register itself here; until the port knows it, the instrument's
    // replies have no way to it.
    link.Host().Register(&transfer);
    EXPECT_EQ(transfer.GetBlockCapacity(), 4096u);
    EXPECT_TRUE(transfer.Start(image, 2));
    ASSERT_TRUE(TestSupport::RunUntil([&] { return link.Pending() == 0; }));

    EXPECT_EQ(instrument.ClosingChecksum(), 0x0101);
    EXPECT_TRUE(instrument.TransferVerified());
    EXPECT_EQ(finish.calls, std::vector<bool>{true});
    EXPECT_EQ(transfer.GetState(), CITProtocol::Completed);
    EXPECT_EQ(instrument.Log(),
              (Strings{"QryInfo", "ReqErase 0", "ReqXfrBegin 2", "ReqXfrData 2", "ReqXfrEnd"}));

    // The same kind of error in a running transfer adds a message and ends in Failed, as a later
    // test shows. After completion it must neither add a line nor turn the success into a failure.
    const auto before = progress.calls;
    link.ReportError(TestSupport::ESide::Host, {TestSupport::CLoopbackPort::kWriteFailedCode, 0});
    EXPECT_EQ(progress.calls, before);
    EXPECT_EQ(transfer.GetState(), CITProtocol::Completed);
}

// Every failure of the transfer: Failed, nothing more sent, and the engine told, so that
// it stops instead of waiting, busy, for a transfer that will not go on.
TEST(ITProtocol, FailuresEndTheTransfer)
{
    struct Case
    {
        const char* what;
        std::function<void(CInstrumentScript&)> script;
        bool expire;          // the pending request gets no answer; its time-out runs out
        std::string lastText; // the last text the dialog received
        std::vector<int> progress;
    };
    // A fault names a request, which occurrence of it is hit, counted from 0, and the result to
    // answer with; result 0 means no answer at all. So {"ReqErase", 1, 2} refuses the second erase
    // with error 2, and {"ReqErase", 1, 0} leaves it unanswered, which needs expire set to reach
    // the failure.
    const Case cases[] = {
        {"first erase refused",
         [](auto& s) {
             s.faults = {{"ReqErase", 0, 2}};
         },
         false,
         "message ERROR: Memory erase refused (error 2).",
         {0}},
        {"second erase refused",
         [](auto& s) {
             s.faults = {{"ReqErase", 1, 2}};
         },
         false,
         "message ERROR: Memory erase refused (error 2).",
         {0, 10}},
        {"transfer refused",
         [](auto& s) {
             // The three erases show 0, 10 and 20 while each is pending, and 50 once the last is
             // acknowledged. An earlier refusal therefore cuts the list short, and a refused
             // opening still has all four values.
             s.faults = {{"ReqXfrBegin", 0, 1}};
         },
         false,
         "message ERROR: Unable to initiate data transfer.",
         {0, 10, 20, 50}},
        {"data block refused",
         [](auto& s) {
             // The bar steps back from 50 to 30 when the data phase opens, then covers the
             // remaining 70 by bytes acknowledged. With 4,096 of 9,856 bytes taken, 30 + 70 * 4096
             // / 9856 gives 59; the second block is refused, so nothing follows.
             s.faults = {{"ReqXfrData", 1, 3}};
         },
         false,
         "message ERROR: Data block refused (error 3).",
         {0, 10, 20, 50, 30, 59}},
        {"closing checksum refused",
         [](auto& s) {
             // The container goes out as blocks of 4,096, 4,096 and 1,664 bytes. After the second,
             // 30 + 70 * 8192 / 9856 gives 88, and after the third 100, so the bar is already full
             // when the closing checksum is refused.
             s.faults = {{"ReqXfrEnd", 0, 1}};
         },
         false,
         "message ERROR: Data transfer end refused (error 1).",
         {0, 10, 20, 50, 30, 59, 88, 100}},
        {"memory table empty",
         [](auto& s) { s.tableCount = 0; },
         false,
         "message ERROR: No memory reported for the update.",
         {}},
        {"memory table above 16 entries",
         [](auto& s) { s.tableCount = 17; },
         false,
         "message ERROR: No memory reported for the update.",
         {}},
        {"erase block size 0",
         [](auto& s) { s.blockSize = 0; },
         false,
         "message ERROR: No memory reported for the update.",
         {}},
        {"no memory information",
         [](auto& s) {
             s.faults = {{"QryInfo", 0, 0}};
         },
         true,
         "message ERROR: Timeout: No reply from synth",
         {}},
        {"no erase acknowledgement",
         [](auto& s) {
             s.faults = {{"ReqErase", 1, 0}};
         },
         true,
         "message ERROR: Timeout: No reply from synth",
         {0, 10}},
        {"no data acknowledgement",
         [](auto& s) {
             s.faults = {{"ReqXfrData", 0, 0}};
         },
         true,
         "message ERROR: Timeout: No reply from synth",
         {0, 10, 20, 50, 30}},
    };
    for (const auto& c : cases) {
        auto script = UpdateModeWithoutDisplay();
        c.script(script);
        CRig rig(script);
        rig.Connect();
        // Connecting makes the engine report too; clearing here leaves only what the update itself
        // says, so the progress list can be compared whole.
        rig.progress.Clear();
        // The result only says that the update started. The refusals arrive later, while Update
        // runs the event loop, so true is expected even in the cases that fail at once.
        ASSERT_TRUE(rig.Update()) << c.what;
        CITProtocol* transfer = rig.engine->GetTransfer();
        ASSERT_NE(transfer, nullptr) << c.what;
        if (c.expire) {
            ASSERT_TRUE(transfer->IsRunning()) << c.what;
            EXPECT_EQ(transfer->GetInterval(), 20000) << c.what;
            // Calls the time-out's handler directly instead of waiting out the 20,000 ms checked
            // above.
            transfer->Notify();
        } else {
            EXPECT_FALSE(transfer->IsRunning()) << c.what;
        }
        const auto texts = rig.progress.Texts();
        EXPECT_EQ(texts.empty() ? std::string() : texts.back(), c.lastText) << c.what;
        EXPECT_EQ(rig.progress.Progress(), c.progress) << c.what;
        EXPECT_EQ(transfer->GetState(), CITProtocol::Failed) << c.what;
        EXPECT_EQ(rig.engine->GetState(), CUpdateEngine::Stopped) << c.what;
        EXPECT_FALSE(rig.engine->IsBusy()) << c.what;
        EXPECT_EQ(rig.progress.done, 0) << c.what;
        // A failed transfer must not lead to a restart: the reboot request belongs only after an
        // image that was sent in full and accepted.
        EXPECT_TRUE(rig.instrument.Requests("ReqReboot").empty()) << c.what;
    }
}

TEST(ITProtocol, PausesFiftyMillisecondsAfterTheLastErase)
{
    // From the instrument's last erase acknowledgement to the transfer's
    // opening. A lower bound only: a slow machine makes the gap longer, never
    // shorter, so this is no speed check.
    using Clock = std::chrono::steady_clock;
    CRig rig(UpdateModeWithoutDisplay());
    Clock::time_point lastAck;
    Clock::duration beforeBegin{};
    // The hook sees the traffic of both directions, so the frames are picked by protocol and
    // message id. Each erase acknowledgement overwrites the time before it, which leaves the last
    // one's when the opening passes.
    rig.link.SetHook([&](TestSupport::CLoopbackFrame& frame) {
        if (frame.ProtocolId() == IT::CITBase::kProtocolId && frame.MessageId() == IT::CAckErase::kId)
            lastAck = Clock::now();
        if (frame.ProtocolId() == IT::CITBase::kProtocolId && frame.MessageId() == IT::CReqXfrBegin::kId)
            beforeBegin = Clock::now() - lastAck;
        return TestSupport::EFrameAction::Deliver;
    });
    rig.Connect();
    ASSERT_TRUE(rig.Update());
    // These counts keep the measurement honest: with no acknowledgement seen, lastAck would still
    // be the clock's epoch and the huge gap would pass the check below.
    ASSERT_EQ(rig.instrument.Requests("ReqErase").size(), 3u);
    ASSERT_EQ(rig.instrument.Requests("ReqXfrBegin").size(), 1u);
    EXPECT_GE(beforeBegin, std::chrono::milliseconds(50));
    EXPECT_EQ(rig.progress.done, 1);
}

// An unanswered request parks the transfer in the state that awaits its reply, and a reply
// belonging to another step is then injected. With ReqXfrEnd silent, for example, the transfer
// waits in state 15 and a CRpyInfo must fail it with that number in the text.
TEST(ITProtocol, RepliesInTheWrongStateFailWithTheStateNumber)
{
    struct Case
    {
        const char* silent; // the request left unanswered
        uint32_t inject;    // the message the instrument sends instead
        std::string text;
    };
    const Case cases[] = {
        {"ReqErase", IT::CAckXfrData::kId,
         "message Unexpected CAckXfrData message. State seems broken (11)."},
        {"ReqXfrBegin", IT::CAckErase::kId, "message Unexpected CAckErase message. State seems broken (12)."},
        {"ReqXfrEnd", IT::CRpyInfo::kId, "message Unexpected CRpyInfo message. State seems broken (15)."},
        {"ReqXfrData", IT::CAckXfrEnd::kId,
         "message Unexpected CAckXfrEnd message. State seems broken (14)."},
        {"QryInfo", IT::CAckXfrBegin::kId,
         "message Unexpected CAckXfrBegin message. State seems broken (9)."},
    };
    for (const auto& c : cases) {
        auto script = UpdateModeWithoutDisplay();
        script.faults = {{c.silent, 0, 0}};
        CRig rig(script);
        rig.Connect();
        rig.Update();
        auto& side = rig.instrument.ITSide();
        IT::CAckXfrData data(&side);
        IT::CAckErase erase(&side);
        IT::CRpyInfo info(&side);
        IT::CAckXfrEnd end(&side);
        IT::CAckXfrBegin begin(&side);
        Holt::Port::CMsgBase* messages[] = {&data, &erase, &info, &end, &begin};
        // Runs parallel to messages: entry i must be the id of messages[i], or a case would inject
        // the wrong reply.
        const uint32_t ids[] = {IT::CAckXfrData::kId, IT::CAckErase::kId, IT::CRpyInfo::kId,
                                IT::CAckXfrEnd::kId, IT::CAckXfrBegin::kId};
        for (size_t i = 0; i < 5; ++i)
            if (ids[i] == c.inject)
                rig.instrument.Send(*messages[i]);
        rig.Settle();
        EXPECT_EQ(rig.progress.Last(), c.text) << c.silent;
        EXPECT_EQ(rig.engine->GetTransfer()->GetState(), CITProtocol::Failed) << c.silent;
        EXPECT_FALSE(rig.engine->GetTransfer()->IsRunning()) << c.silent;
        EXPECT_EQ(rig.engine->GetState(), CUpdateEngine::Stopped) << c.silent;
    }
}

// The second erase is left unanswered so that the error meets a transfer still under way. The
// transfer speaks first and the engine second, and both lines must appear although the transfer's
// failure already concerns the engine.
TEST(ITProtocol, PortErrorDuringTheTransferIsReportedByBothMachines)
{
    auto script = UpdateModeWithoutDisplay();
    script.faults = {{"ReqErase", 1, 0}};
    CRig rig(script);
    rig.Connect();
    rig.Update();
    rig.progress.Clear();
    rig.link.ReportError(TestSupport::ESide::Host, {TestSupport::CLoopbackPort::kWriteFailedCode,
                                                    TestSupport::CLoopbackPort::kWriteFailedSystemError});
    EXPECT_EQ(rig.progress.calls, (Strings{"message CITProtocol::OnError 20 (Loopback error 20)",
                                           "message CtrlProtocol::OnError 20 (Loopback error 20)"}));
    EXPECT_EQ(rig.engine->GetTransfer()->GetState(), CITProtocol::Failed);
    EXPECT_EQ(rig.engine->GetState(), CUpdateEngine::Stopped);
}

// Garbage ahead of the instrument's answer: the port error ends the transfer, and the answer
// that still follows finds it over. It says nothing, sends nothing and tells the engine
// nothing: the user is left with the port error's words.
TEST(ITProtocol, AnAnswerBehindAPortErrorChangesNothing)
{
    using EDisplay = CInstrumentScript::EDisplay;
    struct Case
    {
        const char* what;
        EDisplay display;
        uint32_t answer; // the acknowledgement the garbage comes ahead of
        int occurrence;  // which of them (0 = first)
    };
    // Each answer chosen would normally draw another request: a third erase, a third data block
    // or, after the closing one, the reboot request. A transfer that went on after the error would
    // thus show up as an extra host frame.
    const Case cases[] = {
        {"an erase acknowledgement", EDisplay::None, IT::CAckErase::kId, 1},
        {"a data acknowledgement", EDisplay::None, IT::CAckXfrData::kId, 1},
        {"a data acknowledgement, the display in use", EDisplay::WithText, IT::CAckXfrData::kId, 1},
        {"the closing acknowledgement", EDisplay::WithText, IT::CAckXfrEnd::kId, 0},
    };
    const std::string itError = "message CITProtocol::OnError 3 (Buffer size error)";
    const std::string ctrlError = "message CtrlProtocol::OnError 3 (Buffer size error)";
    for (const auto& c : cases) {
        CRig rig(InUpdateMode(c.display));
        int seen = 0;
        size_t hostFrames = 0, framesBeforeError = 0;
        rig.link.SetHook([&](TestSupport::CLoopbackFrame& frame) {
            if (frame.from == TestSupport::ESide::Host) {
                // The count moves only for the awaited answer, because seen++ is evaluated last in
                // the condition. It compares the value before the increment, so occurrence 1 picks
                // the second such answer.
                ++hostFrames;
            } else if (frame.ProtocolId() == IT::CITBase::kProtocolId && frame.MessageId() == c.answer &&
                       seen++ == c.occurrence) {
                // Queued now, the error reaches the host ahead of this answer.
                rig.link.QueueError(TestSupport::ESide::Host, {Holt::Port::PORT_BUFFER_SIZE_ERROR, 0});
                framesBeforeError = hostFrames;
            }
            return TestSupport::EFrameAction::Deliver;
        });
        rig.Connect();
        rig.Update();
        // Without this a case whose answer never came would have injected no error and tested
        // nothing.
        ASSERT_GT(seen, c.occurrence) << c.what;

        const auto& calls = rig.progress.calls;
        const auto error = std::find(calls.begin(), calls.end(), itError);
        ASSERT_NE(error, calls.end()) << c.what;
        // Compares everything from the transfer's error to the end, so any text, progress value or
        // "done" caused by the late answer would break the match.
        EXPECT_EQ(Strings(error, calls.end()), (Strings{itError, ctrlError})) << c.what;
        EXPECT_EQ(hostFrames, framesBeforeError) << c.what;
        EXPECT_EQ(rig.engine->GetState(), CUpdateEngine::Stopped) << c.what;
        EXPECT_EQ(rig.engine->GetTransfer()->GetState(), CITProtocol::Failed) << c.what;
        EXPECT_FALSE(rig.engine->GetTransfer()->IsRunning()) << c.what;
        EXPECT_EQ(rig.progress.done, 0) << c.what;
    }
}

// The fault hits only the first erase the instrument is asked for, so the first update fails and
// the second, against the same script, runs through.
TEST(ITProtocol, ANewUpdateReplacesTheOldTransfer)
{
    auto script = UpdateModeWithoutDisplay();
    script.faults = {{"ReqErase", 0, 2}};
    CRig rig(script);
    rig.Connect();
    rig.Update();
    // The engine owns this object and replaces it when the next transfer starts, so the pointer
    // must not be used after the second Update; the last check asks the engine again.
    CITProtocol* first = rig.engine->GetTransfer();
    ASSERT_EQ(first->GetState(), CITProtocol::Failed);
    // The engine stays busy until the instrument goes away and comes back twice.
    rig.link.Disconnect();
    rig.Connect();
    rig.link.Disconnect();
    rig.Connect();
    ASSERT_EQ(rig.engine->GetState(), CUpdateEngine::Idle);
    ASSERT_TRUE(rig.Update());
    EXPECT_EQ(rig.progress.done, 1);
    // The new transfer must be the one the port knows, or the instrument's replies would not reach
    // it.
    EXPECT_TRUE(rig.link.Host().IsRegistered(rig.engine->GetTransfer()));
}

} // namespace

namespace {

// An instrument whose send buffer is smaller than the display's text frame (41 bytes) takes
// the update without its display, and no frame above its buffer reaches it.
TEST(ITProtocol, DisplayIsLeftOutWhenTheInstrumentCannotTakeItsFrames)
{
    // One byte below the 41 of the text frame, the largest buffer that still rules the display
    // out. The script does give the instrument a display, so its absence from the log comes from
    // the size alone.
    constexpr uint32_t kBuffer = 40;
    CInstrumentScript script;
    script.runningKind = Holt::Protocol::Ctrl::IMAGE_KIND_UPDATE;
    script.display = CInstrumentScript::EDisplay::WithText;
    CRig rig(script, kBuffer);
    size_t largest = 0;
    // Set before Connect, so the largest frame is taken over all the host sends, the engine's
    // control queries included.
    rig.link.SetHook([&](TestSupport::CLoopbackFrame& frame) {
        if (frame.from == TestSupport::ESide::Host)
            largest = std::max(largest, frame.bytes.size());
        return TestSupport::EFrameAction::Deliver;
    });
    rig.Connect();
    ASSERT_TRUE(rig.Update());
    EXPECT_LE(largest, kBuffer);
    EXPECT_TRUE(rig.instrument.Requests("UI.").empty());
    EXPECT_TRUE(rig.instrument.TransferVerified());
    EXPECT_EQ(rig.progress.done, 1);
}

} // namespace
