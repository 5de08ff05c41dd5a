/*
 * Checks that CMsgBody keeps a decoder inside both the claimed body length and the real buffer,
 * and that WriteData writes whole blocks or none. Each case places the buffer at the body's start,
 * offset 16, and wraps it with a header carrying a chosen length. Holds and TakeData then count
 * from the current position, and Finish steps over what is left of the body and the trailer.
 */
#include <gtest/gtest.h>

#include <vector>

#include "holt/port/MsgBody.h"
#include "holt/port/ProtocolBase.h"
#include "tests/support/RecordingPort.h"

using namespace Holt::Port;

namespace {

class CSilentProtocol : public CProtocolBase
{
public:
    using CProtocolBase::CProtocolBase;
    void Receive(CBitBuffer&, const CMsgHeader&) override { }
    uint32_t GetProtocolId() const override { return 1; }
};

class CNoFields : public CMsgBase
{
public:
    using CMsgBase::CMsgBase;
    uint32_t Encode(CBitBuffer&) override { return 0; }
    uint32_t Decode(CBitBuffer&) override { return 0; }
};

// The length is set by hand, independent of the frame's bytes, so that a header can claim more or
// less than is there.
CMsgHeader WithBody(uint32_t bodyLength)
{
    CMsgHeader header;
    header.bodyLength = bodyLength;
    return header;
}

TEST(MsgBody, ReadsNothingPastTheBodyOrTheBuffer)
{
    TestSupport::CRecordingPort port;
    CSilentProtocol protocol(&port, 0);
    CNoFields msg(&protocol);
    // A 24-byte frame: header, six body bytes, CRC.
    std::vector<uint8_t> frame(24, 0);
    for (uint8_t i = 0; i < 6; ++i)
        frame[16 + i] = uint8_t(0xA0 + i);

    struct Case
    {
        const char* what;
        uint32_t bodyLength; // as the header claims
        uint64_t holds;      // the most Holds accepts at the body's start
        uint32_t finish;     // what Finish returns
    };
    // Finish gives 16 + 6 + 2 = 24 and 16 + 2 + 2 = 20. For the claim of 1000, the 24 - 16 = 8
    // bytes left are the limit, and 0 reports the missing trailer.
    const Case cases[] = {
        {"body as long as the frame says", 6, 6, 24},
        {"body claimed shorter: the rest is skipped", 2, 2, 20},
        {"body claimed past the buffer: cut at its end, no trailer", 1000, 8, 0},
    };
    for (const auto& c : cases) {
        CBitBuffer buffer(frame.data(), uint32_t(frame.size() * 8));
        buffer.SetPos(16 * 8);
        CMsgBody body(buffer, WithBody(c.bodyLength));
        EXPECT_TRUE(body.Holds(c.holds)) << c.what;
        EXPECT_FALSE(body.Holds(c.holds + 1)) << c.what;
        EXPECT_EQ(body.Finish(msg), c.finish) << c.what;
    }

    CBitBuffer buffer(frame.data(), uint32_t(frame.size() * 8));
    buffer.SetPos(16 * 8);
    CMsgBody body(buffer, WithBody(6));
    const uint8_t* data = nullptr;
    // A refused take must change neither the pointer nor the position.
    EXPECT_FALSE(body.TakeData(7, data));
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(buffer.GetPos(), 16u * 8);
    ASSERT_TRUE(body.TakeData(4, data));
    EXPECT_EQ(data, frame.data() + 16); // in place, not copied
    EXPECT_EQ(buffer.GetPos(), 20u * 8);
    // Two body bytes are left; the two CRC bytes behind them do not count.
    EXPECT_FALSE(body.TakeData(3, data));
    EXPECT_TRUE(body.TakeData(2, data));
}

TEST(MsgBody, WriteDataWritesAllOrNothing)
{
    const uint8_t data[] = {1, 2, 3, 4, 5};
    std::vector<uint8_t> bytes(6, 0xEE);
    CBitBuffer buffer(bytes.data(), uint32_t(bytes.size() * 8));
    buffer.SetPos(8);
    EXPECT_TRUE(WriteData(buffer, data, 5));
    EXPECT_EQ(bytes, (std::vector<uint8_t>{0xEE, 1, 2, 3, 4, 5}));
    // The room is tested before writing, which is why Overrun is still false below.
    EXPECT_FALSE(WriteData(buffer, data, 1)); // full
    EXPECT_TRUE(WriteData(buffer, nullptr, 0));
    EXPECT_EQ(buffer.GetPos(), 48u);
    EXPECT_FALSE(buffer.Overrun());

    buffer.SetPos(4); // off a byte boundary: byte by byte
    EXPECT_FALSE(WriteData(buffer, nullptr, 1));
    EXPECT_TRUE(WriteData(buffer, data, 2));
    // The bytes 01 02 land shifted by a nibble: 0xE is kept, then 0, 1, 0, 2 follow, and the last
    // nibble is cleared.
    EXPECT_EQ(bytes[0], 0xE0);
    EXPECT_EQ(bytes[1], 0x10);
    EXPECT_EQ(bytes[2], 0x20);
}

} // namespace
