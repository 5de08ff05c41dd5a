/*
 * Checks the septet helpers, which carry a 16-bit value in three bytes and a 32-bit value in five.
 * Written and ReadFrom wrap one call in a bit buffer, and the tests compare exact bytes, round
 * trips and the two readers. The readers agree while each byte keeps to seven bits and differ once
 * a high bit is set.
 */
#include <gtest/gtest.h>

#include <vector>

#include "holt/port/Septets.h"

using namespace Holt::Port;

namespace {

using Bytes = std::vector<uint8_t>;

template <typename Write> Bytes Written(Write write)
{
    // Eight bytes leave room beyond the longest form, five bytes.
    Bytes bytes(8, 0xEE);
    CBitBuffer buffer(bytes.data(), uint32_t(bytes.size() * 8));
    write(buffer);
    // GetPos counts bits, so this cuts off the untouched 0xEE fill.
    bytes.resize(buffer.GetPos() / 8);
    return bytes;
}

template <typename Read> auto ReadFrom(Bytes bytes, Read read)
{
    CBitBuffer buffer(bytes.data(), uint32_t(bytes.size() * 8));
    const auto value = read(buffer);
    EXPECT_EQ(buffer.GetPos(), bytes.size() * 8);
    return value;
}

TEST(Septets, WritersPutSevenBitsInEachByteMostSignificantFirst)
{
    EXPECT_EQ(Written([](CBitBuffer& b) { WriteSeptets16(b, 0xFFFF); }), (Bytes{0x03, 0x7F, 0x7F}));
    EXPECT_EQ(Written([](CBitBuffer& b) { WriteSeptets32(b, 0x12345678); }),
              (Bytes{0x01, 0x11, 0x51, 0x2C, 0x78}));
}

TEST(Septets, BothReadersAgreeOnWhatASevenBitLinkCarries)
{
    for (uint32_t value : {0u, 1u, 0x12345678u, 0x80000000u, 0xFFFFFFFFu}) {
        const Bytes sent = Written([&](CBitBuffer& b) { WriteSeptets32(b, value); });
        EXPECT_EQ(ReadFrom(sent, ReadSeptets32Masked), value) << std::hex << value;
        EXPECT_EQ(ReadFrom(sent, ReadSeptets32AsSent), value) << std::hex << value;
    }
    // 0x4000 is the lowest bit of the first group and travels as 01 00 00.
    for (uint16_t value : {uint16_t(0), uint16_t(0x4000), uint16_t(0xFFFF)}) {
        const Bytes sent = Written([&](CBitBuffer& b) { WriteSeptets16(b, value); });
        EXPECT_EQ(ReadFrom(sent, ReadSeptets16Masked), value) << std::hex << value;
    }
}

// The same five bytes, each with its high bit set, read both ways.
const Bytes kHighBits = {0xF1, 0x91, 0xD1, 0xAC, 0xF8};

TEST(Septets, MaskedReaderKeepsOnlyTheSevenBitsOfEachLaterGroup)
{
    // The first group counts with the bits that fit above bit 27 (of 16: above 13).
    EXPECT_EQ(ReadFrom(kHighBits, ReadSeptets32Masked), 0x12345678u);
    EXPECT_EQ(ReadFrom({0xFF, 0x80, 0x80}, ReadSeptets16Masked), 0xC000);
    EXPECT_EQ(ReadFrom({0x03, 0xFF, 0xFF}, ReadSeptets16Masked), 0xFFFF);
}

TEST(Septets, AsSentReaderLetsAHighBitReachTheGroupAbove)
{
    // 0x91 << 21 sets bit 28, 0xD1 << 14 bit 21, 0xAC << 7 bit 14, 0xF8 bit 7.
    EXPECT_EQ(ReadFrom(kHighBits, ReadSeptets32AsSent), 0x123456F8u);
    // In kHighBits the groups above already hold bits 28, 21 and 14, so only bit 7 alters that
    // result. A lone 0x80 shows the carry by itself.
    EXPECT_EQ(ReadFrom({0x00, 0x80, 0x00, 0x00, 0x00}, ReadSeptets32AsSent), 0x10000000u);
    EXPECT_EQ(ReadFrom({0x00, 0x80, 0x00, 0x00, 0x00}, ReadSeptets32Masked), 0u);
}

} // namespace
