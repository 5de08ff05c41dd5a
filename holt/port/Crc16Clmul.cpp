#include "holt/port/Crc16Clmul.h"

#if HOLT_CRC16_CLMUL

#include <cpuid.h>
#include <immintrin.h>

#include "holt/port/Crc16Tables.h"

// The message is a polynomial over GF(2), first byte's top bit highest, and
// its CRC is (message * x^16) mod P, so any part may be replaced by another
// congruent to it mod P. A 128-bit block B that stands D bits before a later
// block contributes B * x^D, congruent to hi(B) * (x^(D+64) mod P) +
// lo(B) * (x^D mod P): two carry-less multiplies give a value under 80 bits
// that is XORed into the later block. Four blocks are folded side by side to
// hide the multiply's latency; the last 16 bytes and the tail go through the
// sliced tables.

#define HOLT_TARGET_CLMUL __attribute__((target("pclmul,ssse3")))

namespace {

constexpr size_t kBlockBytes = 16;
constexpr size_t kLanes = 4;
constexpr size_t kStrideBytes = kBlockBytes * kLanes;
static_assert(kCrc16ClmulShortest >= kStrideBytes, "the lanes start from whole blocks");

// x^n mod P.
constexpr uint32_t XPowModP(unsigned n)
{
    uint32_t r = 1;
    for (unsigned i = 0; i < n; ++i) {
        r <<= 1;
        if (r & 0x10000u)
            r ^= 0x10000u | kCrc16Polynomial;
    }
    return r;
}

// The multipliers that move a block `bits` further on: high half, low half.
struct FoldDistance
{
    uint32_t high;
    uint32_t low;
};
constexpr FoldDistance Distance(unsigned bits)
{
    return {XPowModP(bits + 64), XPowModP(bits)};
}
constexpr FoldDistance kNextBlock = Distance(kBlockBytes * 8);
constexpr FoldDistance kNextStride = Distance(kStrideBytes * 8);

HOLT_TARGET_CLMUL __m128i Multipliers(FoldDistance d)
{
    return _mm_set_epi32(0, int(d.high), 0, int(d.low));
}

// Memory order is big-endian for the polynomial: byte 0 holds bits 127..120.
HOLT_TARGET_CLMUL __m128i ByteReverse(__m128i v)
{
    return _mm_shuffle_epi8(v, _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
}

HOLT_TARGET_CLMUL __m128i LoadBlock(const uint8_t* p)
{
    return ByteReverse(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

HOLT_TARGET_CLMUL __m128i Fold(__m128i block, __m128i multipliers, __m128i next)
{
    const __m128i high = _mm_clmulepi64_si128(block, multipliers, 0x11);
    const __m128i low = _mm_clmulepi64_si128(block, multipliers, 0x00);
    return _mm_xor_si128(_mm_xor_si128(high, low), next);
}

// Folds the whole blocks of data (at least kLanes of them) into 16 bytes whose
// CRC from 0 is the CRC of those blocks from `initial`; returns the bytes used.
HOLT_TARGET_CLMUL size_t FoldBlocks(const uint8_t* data, size_t length, uint16_t initial, uint8_t* folded)
{
    __m128i lane[kLanes];
    for (size_t i = 0; i < kLanes; ++i)
        lane[i] = LoadBlock(data + i * kBlockBytes);
    // The initial value counts as XORed into the first two bytes.
    lane[0] = _mm_xor_si128(lane[0], _mm_set_epi32(int(uint32_t(initial) << 16), 0, 0, 0));
    size_t used = kStrideBytes;

    const __m128i nextStride = Multipliers(kNextStride);
    for (; length - used >= kStrideBytes; used += kStrideBytes)
        for (size_t i = 0; i < kLanes; ++i)
            lane[i] = Fold(lane[i], nextStride, LoadBlock(data + used + i * kBlockBytes));

    const __m128i nextBlock = Multipliers(kNextBlock);
    __m128i acc = lane[0];
    for (size_t i = 1; i < kLanes; ++i)
        acc = Fold(acc, nextBlock, lane[i]);
    for (; length - used >= kBlockBytes; used += kBlockBytes)
        acc = Fold(acc, nextBlock, LoadBlock(data + used));

    _mm_storeu_si128(reinterpret_cast<__m128i*>(folded), ByteReverse(acc));
    return used;
}

} // namespace

bool Crc16ClmulSupported()
{
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx))
        return false;
    return (ecx & bit_PCLMUL) && (ecx & bit_SSSE3);
}

uint16_t Crc16Clmul(const uint8_t* data, size_t length, uint16_t initial)
{
    if (length < kCrc16ClmulShortest)
        return Crc16Sliced(data, length, initial);
    uint8_t folded[kBlockBytes];
    const size_t used = FoldBlocks(data, length, initial, folded);
    const uint16_t c = Crc16Sliced(folded, kBlockBytes, 0);
    return Crc16Sliced(data + used, length - used, c);
}

#endif
