/*
 * Pins down how CBitBuffer numbers, moves over and guards bits: numbers are big-endian, bit 0 is
 * the top bit of the first byte, and sizes and positions count bits. Sequential reads and writes
 * advance the position, while peeks and pokes take their own and leave it alone. A sequential
 * write clears the rest of the byte it ends in, a poke preserves it, and going past the size sets
 * Overrun.
 */
#include <gtest/gtest.h>

#include <array>

#include "holt/port/BitBuffer.h"

namespace {

TEST(BitBuffer, ReadsBigEndianNumbers)
{
    uint8_t bytes[] = {0x12, 0x34, 0x56, 0x78, 0x12, 0x34};
    CBitBuffer b(bytes, sizeof bytes * 8);
    EXPECT_EQ(b.Read32(), 0x12345678u);
    EXPECT_EQ(b.Read16(), 0x1234u);
    EXPECT_EQ(b.GetPos(), 48u);
    EXPECT_FALSE(b.Overrun());
}

TEST(BitBuffer, ReadsFieldsAcrossAndWithinBytes)
{
    uint8_t bytes[] = {0xAB, 0xCD};
    CBitBuffer b(bytes, 16);
    // Bits 4 to 11 of 0xABCD are the nibbles B and C.
    EXPECT_EQ(b.PeekBits(4, 8), 0xBC);
    EXPECT_EQ(b.GetPos(), 0u);
    b.SetPos(4);
    EXPECT_EQ(b.ReadBits(4), 0x0B);
    EXPECT_EQ(b.GetPos(), 8u);

    // 4 bits at position 4 of a one-byte array read no second byte.
    uint8_t one[] = {0xAB};
    CBitBuffer c(one, 8);
    EXPECT_EQ(c.PeekBits(4, 4), 0x0B);
    EXPECT_FALSE(c.Overrun());
}

TEST(BitBuffer, PeekBitsWideMatchesSequentialReads)
{
    uint8_t bytes[] = {0x9A, 0xBC, 0xDE, 0xF0, 0x12};
    CBitBuffer b(bytes, sizeof bytes * 8);
    EXPECT_EQ(b.PeekBitsWide(3, 0), 0u);
    // 24 + 16 = 40, the last start at which the field still lies inside the five bytes.
    for (uint32_t p = 0; p <= 24; ++p) {
        b.SetPos(p);
        const uint32_t wide = b.PeekBitsWide(p, 16);
        EXPECT_EQ(b.GetPos(), p);
        EXPECT_EQ(wide, b.Read16()) << "at " << p;
    }
    // Starting off a byte boundary, 32 bits draw on five bytes: the low nibble of 0x9A through the
    // high nibble of 0x12.
    EXPECT_EQ(b.PeekBitsWide(4, 32), 0xABCDEF01u);
}

TEST(BitBuffer, SequentialWriteClearsTheRestOfItsLastByte)
{
    uint8_t bytes[2] = {0, 0};
    CBitBuffer b(bytes, 16);
    b.SetPos(4);
    b.WriteBits(0xBC, 8);
    EXPECT_EQ(bytes[0], 0x0B);
    EXPECT_EQ(bytes[1], 0xC0);
    EXPECT_EQ(b.GetPos(), 12u);

    // Over dirty bytes the field is exact and the bits before it are kept.
    uint8_t dirty[2] = {0xFF, 0xFF};
    CBitBuffer d(dirty, 16);
    d.SetPos(4);
    d.WriteBits(0xBC, 8);
    // The high nibble before the field stays F; the low nibble after it goes from F to 0.
    EXPECT_EQ(dirty[0], 0xFB);
    EXPECT_EQ(dirty[1], 0xC0);
}

TEST(BitBuffer, AlignedWriteReplacesTheWholeByte)
{
    uint8_t bytes[] = {0xFF, 0x00, 0x5A};
    CBitBuffer b(bytes, 24);
    b.Write8(0x12);
    b.Write16(0x3456);
    EXPECT_EQ(bytes[0], 0x12);
    EXPECT_EQ(bytes[1], 0x34);
    EXPECT_EQ(bytes[2], 0x56);
}

TEST(BitBuffer, PokeKeepsEveryOtherBitAndThePosition)
{
    std::array<uint8_t, 6> bytes{0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
    CBitBuffer b(bytes.data(), 48);
    b.SetPos(40);
    b.PokeBits(0, 0x12345678, 32);
    EXPECT_EQ(b.GetPos(), 40u);
    EXPECT_EQ(bytes, (std::array<uint8_t, 6>{0x12, 0x34, 0x56, 0x78, 0xEE, 0xEE}));

    uint8_t one[] = {0x00, 0xFF};
    CBitBuffer c(one, 16);
    c.PokeBits(2, 0x7, 3); // bits 2 to 4 of the first byte
    // Counted from the top, bits 2 to 4 are the mask 0x38; clearing them in 0xFF below leaves
    // 0xC7.
    EXPECT_EQ(one[0], 0x38);
    EXPECT_EQ(one[1], 0xFF);
    uint8_t ones[] = {0xFF};
    CBitBuffer d(ones, 8);
    d.PokeBits(2, 0x0, 3);
    EXPECT_EQ(ones[0], 0xC7);

    // A poke straddling a byte boundary keeps the neighbours.
    uint8_t two[] = {0xFF, 0xFF};
    CBitBuffer e(two, 16);
    e.PokeBits(6, 0x0, 4);
    EXPECT_EQ(two[0], 0xFC);
    EXPECT_EQ(two[1], 0x3F);
}

TEST(BitBuffer, RoundTripsFieldsOfEveryWidthAtEveryOffset)
{
    for (uint32_t start = 0; start < 8; ++start) {
        uint8_t bytes[8] = {};
        CBitBuffer w(bytes, 64);
        w.SetPos(start);
        // Takes the top n bits of 0xA5, for example 101 for n = 3. Widths 1 to 8 add up to 36
        // bits, so even from start 7 they end at bit 43 of 64.
        for (uint32_t n = 1; n <= 8; ++n)
            w.WriteBits(0xA5u >> (8 - n), n);
        CBitBuffer r(bytes, 64);
        r.SetPos(start);
        for (uint32_t n = 1; n <= 8; ++n)
            EXPECT_EQ(r.ReadBits(n), 0xA5u >> (8 - n)) << "start " << start << " width " << n;
    }
}

// The guard: nothing past the size is read or written, and the buffer says so.
TEST(BitBuffer, NeverTouchesBitsPastItsSize)
{
    uint8_t bytes[4] = {0x12, 0x34, 0xAA, 0xBB};
    CBitBuffer r(bytes, 16); // the last two bytes are not the buffer's
    // Bits outside read as zero, and the position still advances by the full 32.
    EXPECT_EQ(r.Read32(), 0x12340000u);
    EXPECT_TRUE(r.Overrun());
    EXPECT_EQ(r.GetPos(), 32u);

    CBitBuffer partial(bytes, 12); // 12 bits: the low nibble of byte 1 is outside
    partial.SetPos(8);
    EXPECT_EQ(partial.Read8(), 0x30);
    EXPECT_TRUE(partial.Overrun());

    CBitBuffer w(bytes, 16);
    w.SetPos(8);
    w.Write32(0xFFFFFFFF);
    EXPECT_TRUE(w.Overrun());
    EXPECT_EQ(bytes[1], 0xFF);
    EXPECT_EQ(bytes[2], 0xAA);
    EXPECT_EQ(bytes[3], 0xBB);

    // Bits 12 to 15 are inside the size and get cleared; the other 12 bits of the field are
    // dropped.
    w.PokeBits(12, 0, 16);
    EXPECT_EQ(bytes[1], 0xF0);
    EXPECT_EQ(bytes[2], 0xAA);

    CBitBuffer empty(static_cast<uint8_t*>(nullptr), 0);
    EXPECT_EQ(empty.Read8(), 0);
    empty.Write8(1);
    EXPECT_TRUE(empty.Overrun());
}

} // namespace
