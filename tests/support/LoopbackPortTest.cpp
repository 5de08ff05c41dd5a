/*
 * Exercises the loopback link with a recording protocol on either side, both writing to one log,
 * so that the expected strings fix the order of events across the link and not only per port. A
 * typical test builds a Bench, sends through a probe, drains the event loop and compares the log.
 * An entry such as "host recv 107" gives the side, the callback and its message id, write id or
 * error code.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "holt/port/ProtocolBase.h"
#include "tests/support/LoopbackPort.h"
#include "tests/support/WxTestSupport.h"

using namespace std::chrono_literals;
using namespace TestSupport;
using Holt::Port::CMsgHeader;
using Holt::Port::CPortBase;
using Holt::Port::CPortError;
using Holt::Port::CProtocolBase;
using Log = std::vector<std::string>;

namespace {

// A protocol that writes down everything the port does to it into a log shared
// by both sides, so that the order across the link shows.
class CProbe : public CProtocolBase
{
public:
    // The id is also the slot the port dispatches by, so two probes on one port need different
    // ids, as in the registration test.
    CProbe(CPortBase* port, std::string name, Log& log, uint32_t id = 3)
        : CProtocolBase(port, 1), m_name(std::move(name)), m_log(log), m_id(id)
    { }

    void Receive(CBitBuffer& buffer, const CMsgHeader& header) override
    {
        // Set while onReceive runs, so that another probe can tell whether it was called from
        // within this handler.
        inside = true;
        payload.clear();
        // The body is read before onReceive is called, so a callback can look at payload; the next
        // frame replaces it.
        for (uint32_t i = 0; i < header.bodyLength; ++i)
            payload.push_back(buffer.Read8());
        Add("recv " + std::to_string(header.messageId));
        if (onReceive)
            onReceive(header.messageId);
        inside = false;
    }
    void OnSent(int32_t writeId) override { Add("sent " + std::to_string(writeId)); }
    void OnConnect() override { Add("connect"); }
    void OnDisconnect() override { Add("disconnect"); }
    void OnError(const CPortError* error) override { Add("error " + std::to_string(error->code)); }
    uint32_t GetProtocolId() const override { return m_id; }

    // Encodes a frame with `messageId` and `body` into a buffer of the port's size and sends it.
    int32_t SendMsg(uint32_t messageId, const std::vector<uint8_t>& body = {})
    {
        // Send copies the frame, so this storage can be reused by the next SendMsg while the
        // earlier frame is still queued.
        m_buffer.assign(GetPort()->GetBufferSize(), 0);
        CBitBuffer buffer(m_buffer.data(), uint32_t(m_buffer.size() * 8));
        WriteHeader(buffer, messageId, nullptr);
        for (uint8_t b : body)
            buffer.Write8(b);
        WriteTrailer(buffer);
        return Send(buffer);
    }

    std::vector<uint8_t> payload;
    std::function<void(uint32_t)> onReceive;
    bool inside = false;

private:
    void Add(const std::string& what) { m_log.push_back(m_name + " " + what); }

    std::string m_name;
    Log& m_log;
    uint32_t m_id;
    std::vector<uint8_t> m_buffer;
};

// A connected link with one probe on each side, both in slot 3.
struct Bench
{
    // Declared in order of need: the probes take the log and the link's ports when built, and are
    // destroyed before both.
    Log log;
    CLoopbackLink link;
    CProbe host{&link.Host(), "host", log};
    CProbe instrument{&link.Instrument(), "instr", log};

    explicit Bench(uint32_t bufferSize = 4096) : link(bufferSize)
    {
        link.Host().Register(&host);
        link.Instrument().Register(&instrument);
        link.Connect();
        // Drops the two connect entries, so that a test's log starts empty.
        log.clear();
    }
    ~Bench()
    {
        // The link's destructor tells registered protocols OnDisconnect, and by then the probes
        // are gone, so they leave here.
        link.Host().Unregister(&host);
        link.Instrument().Unregister(&instrument);
    }
    bool Drain()
    {
        // Held frames are not pending events, so this returns while they still wait.
        return RunUntil([&] { return link.Pending() == 0; });
    }
};

TEST(LoopbackPort, DeliversOnlyFromTheEventLoop)
{
    Bench b;
    EXPECT_EQ(b.host.SendMsg(9, {1, 2, 3}), 0);
    EXPECT_TRUE(b.log.empty()); // nothing inside Send
    EXPECT_EQ(b.link.Pending(), 2u);
    ASSERT_TRUE(b.Drain());
    EXPECT_EQ(b.log, (Log{"host sent 0", "instr recv 9"}));
    EXPECT_EQ(b.instrument.payload, (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(b.link.Instrument().FramesReceived(), 1u);
}

TEST(LoopbackPort, RunsOneQueuedEventAtATimeWhenStepped)
{
    Bench b;
    b.host.SendMsg(9);
    // Set after the send and still in time, since nothing has been delivered yet.
    b.instrument.onReceive = [&](uint32_t) { b.instrument.SendMsg(4); };
    ASSERT_TRUE(b.link.RunOne());
    EXPECT_EQ(b.log, (Log{"host sent 0"}));
    ASSERT_TRUE(b.link.RunOne()); // the reply it sends is queued, not run
    EXPECT_EQ(b.log, (Log{"host sent 0", "instr recv 9"}));
    EXPECT_EQ(b.link.Pending(), 2u);
    while (b.link.RunOne()) { }
    EXPECT_EQ(b.log, (Log{"host sent 0", "instr recv 9", "instr sent 0", "host recv 4"}));
    EXPECT_FALSE(b.link.RunOne());
}

TEST(LoopbackPort, KeepsOneOrderForBothDirectionsAndCountsWriteIdsPerPort)
{
    Bench b;
    // Each port numbers its own writes, so both first sends return 0; the log interleaves them in
    // the order of the calls, completion before delivery.
    EXPECT_EQ(b.host.SendMsg(1), 0);
    EXPECT_EQ(b.instrument.SendMsg(100), 0);
    EXPECT_EQ(b.host.SendMsg(2), 1);
    EXPECT_EQ(b.host.SendMsg(3), 2);
    ASSERT_TRUE(b.Drain());
    EXPECT_EQ(b.log, (Log{"host sent 0", "instr recv 1", "instr sent 0", "host recv 100", "host sent 1",
                          "instr recv 2", "host sent 2", "instr recv 3"}));
}

TEST(LoopbackPort, ReplySentFromAHandlerArrivesLaterNotNested)
{
    Bench b;
    bool nested = false;
    b.instrument.onReceive = [&](uint32_t id) { b.instrument.SendMsg(id + 100); };
    // A nested delivery would reach the host while the instrument is still in its Receive, where
    // inside is true.
    b.host.onReceive = [&](uint32_t) { nested = nested || b.instrument.inside; };
    b.host.SendMsg(7);
    ASSERT_TRUE(b.Drain());
    EXPECT_FALSE(nested);
    EXPECT_EQ(b.log, (Log{"host sent 0", "instr recv 7", "instr sent 0", "host recv 107"}));
}

TEST(LoopbackPort, HookDecidesWhatHappensToEachFrame)
{
    struct Case
    {
        const char* what;
        EFrameAction action;
        bool corrupt;
        Log expected;
    };
    const Case cases[] = {
        {"delivered", EFrameAction::Deliver, false, {"host sent 0", "instr recv 5"}},
        {"dropped on the way: the write still completes", EFrameAction::Drop, false, {"host sent 0"}},
        {"held back: the write completes, the frame waits", EFrameAction::Hold, false, {"host sent 0"}},
        {"failed write: the sender's side hears the error",
         EFrameAction::FailWrite,
         false,
         {"host error 20"}},
        {"corrupted: the receiver's side rejects it with a CRC error",
         EFrameAction::Deliver,
         true,
         {"host sent 0", "instr error 2"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bench b;
        std::vector<CLoopbackFrame> seen;
        b.link.SetHook([&](CLoopbackFrame& f) {
            // Copied before the corruption, so the payload checked below is the sent one in each
            // case.
            seen.push_back(f);
            // Byte 17 is the second payload byte, after the 16-byte header: 0xCD becomes 0xCC
            // while the CRC stays that of the original.
            if (c.corrupt)
                f.bytes[17] ^= 0x01;
            return c.action;
        });
        b.host.SendMsg(5, {0xAB, 0xCD});
        ASSERT_TRUE(b.Drain());
        EXPECT_EQ(b.log, c.expected);
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].from, ESide::Host);
        EXPECT_EQ(seen[0].writeId, 0);
        EXPECT_EQ(seen[0].sender, &b.host);
        EXPECT_EQ(seen[0].ProtocolId(), 3u);
        EXPECT_EQ(seen[0].Version(), 1u);
        EXPECT_EQ(seen[0].MessageId(), 5u);
        EXPECT_EQ(seen[0].Payload(), (std::vector<uint8_t>{0xAB, 0xCD}));
    }
}

TEST(LoopbackPort, HeldFramesArriveWhenReleasedInTheirOrder)
{
    Bench b;
    // Messages 1 and 2 are held, so 3 overtakes them, though all three writes complete in order.
    b.link.SetHook(
        [](CLoopbackFrame& f) { return f.MessageId() < 3 ? EFrameAction::Hold : EFrameAction::Deliver; });
    b.host.SendMsg(1);
    b.host.SendMsg(2);
    b.host.SendMsg(3);
    ASSERT_TRUE(b.Drain());
    EXPECT_EQ(b.link.HeldCount(), 2u);
    EXPECT_EQ(b.log, (Log{"host sent 0", "host sent 1", "host sent 2", "instr recv 3"}));
    b.log.clear();
    b.link.ReleaseHeld();
    EXPECT_EQ(b.link.HeldCount(), 0u);
    ASSERT_TRUE(b.Drain());
    EXPECT_EQ(b.log, (Log{"instr recv 1", "instr recv 2"}));
}

TEST(LoopbackPort, DisconnectLosesWhatWasInFlight)
{
    Bench b;
    b.host.SendMsg(1);
    b.link.Disconnect();
    EXPECT_EQ(b.host.SendMsg(2), -1); // no device
    b.link.Connect();
    ASSERT_TRUE(b.Drain());
    // There is no "host sent 0", since the completion belonged to the ended connection as well.
    // Only the frame counts as lost, and the refused second send posted nothing.
    EXPECT_EQ(b.log, (Log{"host disconnect", "instr disconnect", "instr connect", "host connect"}));
    EXPECT_EQ(b.link.LostFrames(), 1u);
}

TEST(LoopbackPort, RegisteringWhileConnectedHearsOnConnectAtOnce)
{
    Log log;
    CLoopbackLink link;
    CProbe early(&link.Host(), "early", log, 2);
    link.Host().Register(&early);
    EXPECT_TRUE(log.empty());
    link.Connect();
    CProbe late(&link.Host(), "late", log, 6);
    link.Host().Register(&late);
    EXPECT_EQ(log, (Log{"early connect", "late connect"}));
    link.Host().Unregister(&early);
    link.Host().Unregister(&late);
}

TEST(LoopbackPort, QueuedNotificationsRunBehindTheFramesBeforeThem)
{
    Bench b;
    b.instrument.onReceive = [&](uint32_t) {
        b.instrument.SendMsg(50); // the last word before a reboot
        // These run after the reply's two events, so message 50 still arrives on the old
        // connection, and the error lands on the new one.
        b.link.QueueDisconnect();
        b.link.QueueConnect();
        b.link.QueueError(ESide::Host, {19, 1167});
    };
    b.host.SendMsg(1);
    ASSERT_TRUE(b.Drain());
    EXPECT_EQ(b.log, (Log{"host sent 0", "instr recv 1", "instr sent 0", "host recv 50", "host disconnect",
                          "instr disconnect", "instr connect", "host connect", "host error 19"}));
}

TEST(LoopbackPort, WriteThatCannotStartReportsBeforeReturning)
{
    Bench b;
    b.link.Host().FailSends(true);
    EXPECT_EQ(b.host.SendMsg(1), -1);
    EXPECT_EQ(b.log, (Log{"host error 20"}));
    b.link.Host().FailSends(true, false);
    EXPECT_EQ(b.host.SendMsg(1), -1);
    EXPECT_EQ(b.log.size(), 1u);

    b.link.Host().FailSends(false);
    // The limit is inclusive: 16 header bytes, 2 of body and 2 of CRC make 20. The write id is 0
    // because the two failed sends used none.
    b.link.Host().SetMaxTransfer(20);
    EXPECT_EQ(b.host.SendMsg(1, {1, 2}), 0);     // 20 bytes
    EXPECT_EQ(b.host.SendMsg(1, {1, 2, 3}), -1); // 21 bytes
    ASSERT_TRUE(b.Drain());
    EXPECT_EQ(b.link.Instrument().FramesReceived(), 1u);
}

TEST(LoopbackPort, RefusesAFrameThatOverranItsBuffer)
{
    Bench b(24);
    // 16 header bytes, 10 of body and 2 of CRC need 28, more than the 24 available.
    EXPECT_EQ(b.host.SendMsg(1, std::vector<uint8_t>(10, 0)), -1);
    EXPECT_EQ(b.link.Host().BadSends(), 1u);
    ASSERT_TRUE(b.Drain());
    // A bad send is counted without telling the protocols.
    EXPECT_TRUE(b.log.empty());
}

TEST(LoopbackPort, CarriesFramesAsLargeAsTheBuffer)
{
    Bench b(70000);
    // With 16 header and 2 CRC bytes the frame fills the buffer exactly, and its length does not
    // fit in 16 bits.
    const std::vector<uint8_t> body(70000 - 18, 0x5A);
    EXPECT_EQ(b.host.SendMsg(4, body), 0);
    ASSERT_TRUE(b.Drain());
    EXPECT_EQ(b.instrument.payload, body);
}

TEST(LoopbackPort, BufferSizeAndDeviceRecordFollowTheConnection)
{
    CLoopbackLink link(4118);
    EXPECT_EQ(link.Host().GetBufferSize(), 4118u);
    link.Host().SetBufferSize(100);
    EXPECT_EQ(link.Host().GetBufferSize(), 100u);
    EXPECT_EQ(link.Instrument().GetBufferSize(), 4118u);

    CDeviceInfo info;
    info.osVersion = 0x0203;
    // Non-zero, so Connect will put it in place of the 100 set above.
    info.vendorValue8 = 70000;
    link.Host().SetDeviceInfo(info);
    EXPECT_EQ(link.Host().GetDeviceInfo(), nullptr); // no device yet
    EXPECT_FALSE(link.Host().IsOpen());
    link.Connect();
    EXPECT_TRUE(link.Host().IsOpen());
    ASSERT_NE(link.Host().GetDeviceInfo(), nullptr);
    EXPECT_EQ(link.Host().GetDeviceInfo()->osVersion, 0x0203);
    EXPECT_EQ(link.Host().GetBufferSize(), 70000u);
    link.Disconnect();
    EXPECT_EQ(link.Host().GetDeviceInfo(), nullptr);
    EXPECT_EQ(link.Host().GetBufferSize(), 70000u); // kept after removal
}

TEST(LoopbackPort, WriteCompletionSkipsAProtocolUnregisteredMeanwhile)
{
    Bench b;
    b.host.SendMsg(1);
    // The frame was copied when sent, so it is delivered without its sender; only the completion
    // is skipped.
    b.link.Host().Unregister(&b.host);
    ASSERT_TRUE(b.Drain());
    EXPECT_EQ(b.log, (Log{"instr recv 1"}));
}

TEST(LoopbackPort, NothingRunsAfterTheLinkIsGone)
{
    // Outlives the link, so that a stray event could still write to it and be noticed.
    Log log;
    {
        CLoopbackLink link;
        CProbe sender(&link.Host(), "sender", log);
        CProbe receiver(&link.Instrument(), "receiver", log);
        link.Host().Register(&sender);
        link.Instrument().Register(&receiver);
        link.Connect();
        sender.SendMsg(1);
        link.QueueCall([&] { log.push_back("queued call"); });
        log.clear();
        // Leaving first keeps the disconnect entries of the link's destructor out of the log.
        link.Host().Unregister(&sender);
        link.Instrument().Unregister(&receiver);
    }
    // Time for anything left in the event loop to show itself.
    RunFor(50ms);
    EXPECT_TRUE(log.empty());
}

} // namespace
