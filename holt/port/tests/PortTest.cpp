/*
 * Tests the port's framing, checking and dispatch through CRecordingPort, which keeps the frames
 * sent, and protocols that record what reaches them. Outgoing frames run from a message's Encode
 * through its protocol to the port; incoming ones enter by ReceiveFrame, pass the length, CRC and
 * protocol id checks in that order and end in the Receive of the slot's protocol. A frame is a
 * 16-byte header, the body and a 2-byte CRC, so the smallest has 18 bytes. Where a test registers
 * protocols they are declared after the port, so they are destroyed before it, while still in
 * their slots.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "holt/port/Checksum.h"
#include "holt/port/MsgBase.h"
#include "holt/port/PortUSBBase.h"
#include "holt/port/ProtocolBase.h"
#include "holt/port/UsbFrame.h"
#include "tests/support/RecordingPort.h"

using namespace Holt::Port;

namespace {

using TestSupport::CRecordingPort;

struct Received
{
    CMsgHeader header;
    std::vector<uint8_t> body;
};

// Records frames and notifications for later checks. The id is a constructor argument, so one
// class can fill any slot, or ask for one that does not exist.
class CRecordingProtocol : public CProtocolBase
{
public:
    CRecordingProtocol(CPortBase* port, uint32_t id, uint32_t version = 0)
        : CProtocolBase(port, version), m_id(id)
    { }
    void Receive(CBitBuffer& buffer, const CMsgHeader& header) override
    {
        Received r{header, {}};
        // Copies the body out, because the bytes belong to the caller's frame and are gone after
        // ReceiveFrame. Reading starts at the first body byte and stops short of the CRC.
        for (uint32_t i = 0; i < header.bodyLength; ++i)
            r.body.push_back(buffer.Read8());
        received.push_back(r);
    }
    void OnConnect() override { events.push_back("connect"); }
    void OnDisconnect() override { events.push_back("disconnect"); }
    void OnError(const CPortError* error) override
    {
        events.push_back("error " + std::to_string(error->code));
    }
    uint32_t GetProtocolId() const override { return m_id; }

    std::vector<Received> received;
    std::vector<std::string> events;

private:
    uint32_t m_id;
};

// A message without fields: the control protocol's version query.
class CEmptyMsg : public CMsgBase
{
public:
    using CMsgBase::CMsgBase;
    uint32_t Encode(CBitBuffer& buffer) override
    {
        // Starts as true so that the check below proves the port cleared it; a flag left untouched
        // would fail.
        bool septet = true;
        WriteHeader(buffer, 0, &septet);
        EXPECT_FALSE(septet);
        WriteTrailer(buffer);
        // After the trailer the position marks the end of the frame, and Send takes its length
        // from there.
        return buffer.GetPos() / 8;
    }
    uint32_t Decode(CBitBuffer& buffer) override
    {
        ReadHeader(buffer, 0, nullptr);
        ReadTrailer(buffer);
        return buffer.GetPos() / 8;
    }
};

// A message with a 16- and a 32-bit field.
class CPairMsg : public CMsgBase
{
public:
    using CMsgBase::CMsgBase;
    uint32_t Encode(CBitBuffer& buffer) override
    {
        // No septet flag is asked for, so both fields go out as plain big-endian bytes. Decode
        // must read them in this same order and width.
        WriteHeader(buffer, 5, nullptr);
        buffer.Write16(a);
        buffer.Write32(b);
        WriteTrailer(buffer);
        return buffer.GetPos() / 8;
    }
    uint32_t Decode(CBitBuffer& buffer) override
    {
        ReadHeader(buffer, 5, &header);
        a = buffer.Read16();
        b = buffer.Read32();
        ReadTrailer(buffer);
        return buffer.GetPos() / 8;
    }
    uint16_t a = 0;
    uint32_t b = 0;
    CMsgHeader header;
};

// Four 32-bit fields, namely length 0x12 = 18, protocol id 7, version 0 and message id 0, then no
// body and the CRC 0x47D3.
const std::vector<uint8_t> kVersionQuery = {0x00, 0x00, 0x00, 0x12, 0x00, 0x00, 0x00, 0x07, 0x00,
                                            0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x47, 0xD3};

// Takes the frame by value: the buffer works on a private copy that lives until ReceiveFrame
// returns, and shared constants such as kVersionQuery stay as they are.
uint32_t Receive(CPortBase& port, std::vector<uint8_t> frame)
{
    CBitBuffer buffer(frame.data(), uint32_t(frame.size() * 8));
    return port.ReceiveFrame(buffer);
}

TEST(Port, EncodesTheVersionQueryFrame)
{
    CRecordingPort port;
    CRecordingProtocol control(&port, 7);
    uint8_t buffer[64];
    CBitBuffer b(buffer, sizeof buffer * 8);
    CEmptyMsg msg(&control);
    EXPECT_EQ(msg.Encode(b), 18u);
    EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 18), kVersionQuery);
    // Relies on b still standing at byte 18, where Encode left it; rewinding it first would send
    // nothing of the frame.
    EXPECT_GE(control.Send(b), 1);
    ASSERT_EQ(port.sent.size(), 1u);
    EXPECT_EQ(port.sent[0], kVersionQuery);
}

// Frames built and read outside a protocol (UsbFrame.h) go through the same framing.
TEST(Port, FramesBuiltOutsideAProtocolAreTheFramingsOwn)
{
    EXPECT_EQ(BuildUsbFrame(7, 0, 0, {}), kVersionQuery);

    CRecordingPort port;
    CRecordingProtocol slot(&port, 5);
    port.Register(&slot);
    std::vector<uint8_t> frame = BuildUsbFrame(5, 2, 9, {1, 2, 3});
    const auto header = ReadUsbFrameHeader(frame);
    ASSERT_TRUE(header);
    // 16 header bytes + 3 body bytes + 2 CRC bytes.
    EXPECT_EQ(header->length, 21u);
    EXPECT_EQ(header->protocolId, 5u);
    EXPECT_EQ(header->version, 2u);
    EXPECT_EQ(header->messageId, 9u);
    const auto body = UsbFrameBody(frame);
    EXPECT_EQ(std::vector<uint8_t>(body.begin(), body.end()), (std::vector<uint8_t>{1, 2, 3}));

    // Byte 17 is the second body byte, so 0x02 becomes 0xFD while the CRC still belongs to the old
    // value.
    frame[17] ^= 0xFF;
    EXPECT_EQ(Receive(port, frame), uint32_t(PORT_CRC_ERROR));
    // The size did not change, so the length field still holds and a new CRC is enough to get the
    // frame accepted.
    ResealUsbFrame(frame);
    EXPECT_EQ(Receive(port, frame), uint32_t(PORT_OK));
    ASSERT_EQ(slot.received.size(), 1u);
    EXPECT_EQ(slot.received[0].body, (std::vector<uint8_t>{1, 0xFD, 3}));

    // Pieces too short for a header or a frame, each exactly as long as it is.
    EXPECT_FALSE(ReadUsbFrameHeader(std::vector<uint8_t>(frame.begin(), frame.begin() + 15)));
    // 15 bytes are one short of a header, 17 one short of the smallest frame.
    EXPECT_TRUE(UsbFrameBody(std::vector<uint8_t>(frame.begin(), frame.begin() + 17)).empty());
}

TEST(Port, EncodingOverAnEarlierLongerFrameGivesTheSameBytes)
{
    CRecordingPort port;
    CRecordingProtocol proto(&port, 3, 2);
    uint8_t clean[64] = {};
    uint8_t dirty[64];
    std::fill(std::begin(dirty), std::end(dirty), 0xFF);
    // The buffers start as all zeros and all ones, so a bit that Encode failed to set or clear
    // would differ between them.
    for (uint8_t* buffer : {clean, dirty}) {
        CBitBuffer b(buffer, 64 * 8);
        CPairMsg msg(&proto);
        msg.a = 0x0102;
        msg.b = 0xA0B0C0D0;
        EXPECT_EQ(msg.Encode(b), 24u);
    }
    // Compares the 24 frame bytes and no more; behind them the two buffers still hold their
    // different fill.
    EXPECT_TRUE(std::equal(clean, clean + 24, dirty));
}

TEST(Port, DispatchesACheckedFrameToItsSlot)
{
    CRecordingPort port;
    CRecordingProtocol control(&port, 7);
    port.Register(&control);
    EXPECT_EQ(Receive(port, kVersionQuery), 0u);
    ASSERT_EQ(control.received.size(), 1u);
    EXPECT_EQ(control.received[0].header.protocolId, 7u);
    EXPECT_EQ(control.received[0].header.bodyLength, 0u);
    EXPECT_FALSE(control.received[0].header.septet);
}

TEST(Port, DecodeRoundTripsAndReturnsTheFrameLength)
{
    CRecordingPort port;
    CRecordingProtocol sender(&port, 4, 9);
    uint8_t buffer[64];
    CBitBuffer b(buffer, 64 * 8);
    CPairMsg out(&sender);
    out.a = 0xBEEF;
    out.b = 0x01020304;
    const uint32_t n = out.Encode(b);

    // The receiving side decodes inside Receive, as a protocol does.
    struct CDecoder : CRecordingProtocol
    {
        using CRecordingProtocol::CRecordingProtocol;
        // Receive is entered at the first body byte, yet Decode starts with ReadHeader like any
        // decoder. Its result counts from the start of the frame, which is why it can be compared
        // with the encoded length.
        void Receive(CBitBuffer& buffer, const CMsgHeader&) override
        {
            CPairMsg msg(this);
            length = msg.Decode(buffer);
            a = msg.a;
            b = msg.b;
            header = msg.header;
        }
        uint32_t length = 0, b = 0;
        uint16_t a = 0;
        CMsgHeader header;
    } decoder(&port, 4);
    port.Register(&decoder);
    EXPECT_EQ(Receive(port, std::vector<uint8_t>(buffer, buffer + n)), 0u);
    EXPECT_EQ(decoder.length, n);
    EXPECT_EQ(decoder.a, 0xBEEF);
    EXPECT_EQ(decoder.b, 0x01020304u);
    // The sender's version, taken from the frame; the decoder's own is 0.
    EXPECT_EQ(decoder.header.version, 9u);
    EXPECT_EQ(decoder.header.messageId, 5u);
    EXPECT_EQ(decoder.header.bodyLength, 6u);
}

TEST(Port, EveryOneByteCorruptionOfAFrameIsRejected)
{
    CRecordingPort port;
    CRecordingProtocol control(&port, 7);
    port.Register(&control);
    for (size_t i = 0; i < kVersionQuery.size(); ++i) {
        for (int flip : {0x01, 0x80, 0xFF}) {
            auto frame = kVersionQuery;
            frame[i] ^= uint8_t(flip);
            // Bytes 0 to 3 are the length field, which is checked first. Damage from byte 4 on,
            // even in the protocol id, shows as a CRC error because the CRC is checked before the
            // id is used. A 16-bit CRC catches any change confined to one byte.
            const uint32_t expected = i < 4 ? PORT_BUFFER_SIZE_ERROR : PORT_CRC_ERROR;
            EXPECT_EQ(Receive(port, frame), expected) << "byte " << i << " flip " << flip;
        }
    }
    EXPECT_TRUE(control.received.empty());
}

TEST(Port, ChecksLengthThenCrcThenProtocolId)
{
    struct Case
    {
        const char* what;
        std::vector<uint8_t> frame;
        uint32_t code;
    };
    // Wrong in two ways, an id without a slot and a damaged CRC, so the code returned tells which
    // check comes first.
    auto badCrc = BuildUsbFrame(15, 0, 0, {});
    badCrc[17] ^= 1;
    auto twoFrames = kVersionQuery;
    // 36 bytes whose length field says 18: a transfer must hold exactly one frame, and the first
    // is not delivered either.
    twoFrames.insert(twoFrames.end(), kVersionQuery.begin(), kVersionQuery.end());
    // Ids up to 14 have a slot, 15 is the first without. A frame for a slot nobody registered is
    // still PORT_OK, since the placeholder takes it.
    const Case cases[] = {
        {"length field smaller than the transfer", twoFrames, PORT_BUFFER_SIZE_ERROR},
        {"truncated frame", std::vector<uint8_t>(kVersionQuery.begin(), kVersionQuery.end() - 1),
         PORT_BUFFER_SIZE_ERROR},
        {"transfer of 3 bytes", {0x00, 0x00, 0x00}, PORT_BUFFER_SIZE_ERROR},
        {"transfer of 0 bytes", {}, PORT_BUFFER_SIZE_ERROR},
        {"length field 4 in a 4-byte transfer", {0x00, 0x00, 0x00, 0x04}, PORT_BUFFER_SIZE_ERROR},
        {"CRC tested before protocol id", badCrc, PORT_CRC_ERROR},
        {"protocol id 15", BuildUsbFrame(15, 0, 0, {}), PORT_UNKNOWN_PROTOCOL},
        {"protocol id 0xFFFFFFFF", BuildUsbFrame(0xFFFFFFFF, 0, 0, {}), PORT_UNKNOWN_PROTOCOL},
        {"protocol id 14, nobody registered", BuildUsbFrame(14, 0, 0, {}), PORT_OK},
        {"a body", BuildUsbFrame(7, 0, 3, {1, 2, 3}), PORT_OK},
    };
    for (const auto& c : cases) {
        // A new port and protocol for each case, so that a frame accepted earlier cannot be
        // mistaken for this one's.
        CRecordingPort port;
        CRecordingProtocol control(&port, 7);
        port.Register(&control);
        EXPECT_EQ(Receive(port, c.frame), c.code) << c.what;
        if (c.code != PORT_OK) {
            EXPECT_TRUE(control.received.empty()) << c.what;
        }
    }
}

TEST(Port, RegisterReplacesAndUnregisterEmptiesTheSlot)
{
    CRecordingPort port;
    CRecordingProtocol first(&port, 7), second(&port, 7);
    // Register returns the slot taken, which equals the protocol id, or -1 when the id has no
    // slot, as for 15 below.
    EXPECT_EQ(port.Register(&first), 7);
    EXPECT_EQ(port.Register(&second), 7);
    EXPECT_FALSE(port.IsRegistered(&first));
    EXPECT_TRUE(port.IsRegistered(&second));
    Receive(port, kVersionQuery);
    EXPECT_TRUE(first.received.empty());
    EXPECT_EQ(second.received.size(), 1u);

    // Unregister goes by protocol id, not by object: naming the replaced protocol empties the slot
    // its successor holds. When swapping protocols, unregister the old one before registering the
    // new.
    EXPECT_EQ(port.Unregister(&first), 7);
    EXPECT_FALSE(port.IsRegistered(&second));
    // Now goes to the placeholder, so the count stays at 1.
    Receive(port, kVersionQuery);
    EXPECT_EQ(second.received.size(), 1u);

    CRecordingProtocol bad(&port, 15);
    EXPECT_EQ(port.Register(&bad), -1);
    EXPECT_FALSE(port.IsRegistered(&bad));
}

TEST(Port, NotifiesEverySlotInOrder)
{
    // One log for all slots, so that the order across them shows.
    struct CLogging : CRecordingProtocol
    {
        CLogging(CPortBase* port, uint32_t id, std::vector<std::string>& log)
            : CRecordingProtocol(port, id), log(log)
        { }
        void OnConnect() override { Add("connect"); }
        void OnDisconnect() override { Add("disconnect"); }
        void OnError(const CPortError* error) override { Add("error " + std::to_string(error->code)); }
        void Add(const std::string& event) { log.push_back(std::to_string(GetProtocolId()) + " " + event); }
        // A reference to the test's log, which is therefore declared before the protocols and
        // outlives them.
        std::vector<std::string>& log;
    };
    CRecordingPort port;
    std::vector<std::string> log;
    CLogging control(&port, 7, log), display(&port, 6, log), transfer(&port, 2, log), last(&port, 14, log);
    // Registered out of order: the slots, not the registrations, set the order.
    for (CLogging* p : {&last, &display, &control, &transfer})
        port.Register(p);
    port.NotifyConnect();
    // The 5 does not show in the log, which takes just the code; PORT_CRC_ERROR appears there as
    // 2.
    port.NotifyError({PORT_CRC_ERROR, 5});
    port.NotifyDisconnect();
    // Slots are visited by ascending id, and one notification reaches all four protocols before
    // the next begins.
    EXPECT_EQ(log, (std::vector<std::string>{"2 connect", "6 connect", "7 connect", "14 connect", "2 error 2",
                                             "6 error 2", "7 error 2", "14 error 2", "2 disconnect",
                                             "6 disconnect", "7 disconnect", "14 disconnect"}));
}

TEST(Port, ErrorTexts)
{
    CRecordingPort port;
    // The named codes have fixed texts; 8 and 44 show what comes back for codes outside that set,
    // a text carrying the number.
    const std::pair<uint32_t, const char*> texts[] = {
        {PORT_FAILURE, "Port failure"},
        {PORT_CRC_ERROR, "Message CRC error"},
        {PORT_BUFFER_SIZE_ERROR, "Buffer size error"},
        {PORT_UNKNOWN_PROTOCOL, "Unknown protocol"},
        {PORT_UNREGISTERED_PROTOCOL, "Unregistered protocol"},
        {PORT_SEND_FAILED, "Send failed"},
        {PORT_UNKNOWN_MESSAGE, "Unknown message"},
        {8, "port text 8"},
        {44, "port text 44"},
    };
    for (const auto& [code, text] : texts)
        EXPECT_EQ(port.GetErrorText({code, 0}), text);
    CRecordingProtocol p(&port, 1);
    // The same text through the protocol, which passes the request on to its port.
    EXPECT_EQ(p.GetErrorText({PORT_BUFFER_SIZE_ERROR, 0}), "Buffer size error");
}

TEST(Port, PlaceholderIgnoresEverything)
{
    auto& dummy = CProtocolDummy::Instance();
    EXPECT_EQ(&dummy, &CProtocolDummy::Instance());
    EXPECT_EQ(dummy.GetProtocolId(), 0u);
    // Without a port its Send and framing calls have no effect, so one instance can serve any
    // number of ports.
    EXPECT_EQ(dummy.GetPort(), nullptr);
    EXPECT_EQ(dummy.GetVersion(), 0u);
    CRecordingPort port;
    // True on a new port without any Register call, so this answer does not mean that a real
    // protocol is present.
    EXPECT_TRUE(port.IsRegistered(&dummy)); // every empty slot holds it
    EXPECT_EQ(Receive(port, BuildUsbFrame(0, 0, 0, {})), 0u);
}

TEST(Port, AFrameTooBigForItsBufferIsFlagged)
{
    CRecordingPort port;
    CRecordingProtocol proto(&port, 1);
    // Room for the header and four of the six body bytes; the rest of b and the CRC fall outside.
    uint8_t small[20] = {};
    CBitBuffer b(small, sizeof small * 8);
    CPairMsg msg(&proto); // 24 bytes
    msg.Encode(b);
    EXPECT_TRUE(b.Overrun());
}

} // namespace
