#include "holt/port/Crc16Tables.h"

#include <array>
#include <utility>

namespace {

constexpr size_t kSliceBytes = 16;

// Slice k maps a byte to the CRC of that byte followed by k zero bytes, from 0;
// slice 0 is the one-lookup-per-byte table.
using Crc16Slices = std::array<std::array<uint16_t, 256>, kSliceBytes>;

Crc16Slices BuildSlices()
{
    Crc16Slices slices{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t r = i * 256;
        for (int k = 0; k < 8; ++k)
            r = (r & 0x8000u) ? ((r << 1) ^ kCrc16Polynomial) & 0xFFFFu : (r << 1) & 0xFFFFu;
        slices[0][i] = uint16_t(r);
    }
    for (size_t k = 1; k < kSliceBytes; ++k)
        for (uint32_t i = 0; i < 256; ++i) {
            const uint32_t r = slices[k - 1][i];
            slices[k][i] = uint16_t(((r << 8) & 0xFFFFu) ^ slices[0][r >> 8]);
        }
    return slices;
}

// Built once, thread-safely, and read-only afterwards.
inline const Crc16Slices& Slices()
{
    static const Crc16Slices slices = BuildSlices();
    return slices;
}

uint32_t BytewiseSteps(const Crc16Slices& slices, const uint8_t* data, size_t length, uint32_t c)
{
    for (size_t k = 0; k < length; ++k)
        c = ((c << 8) & 0xFFFFu) ^ slices[0][((c >> 8) ^ data[k]) & 0xFFu];
    return c;
}

// A step of n bytes (2 to 16) at once: the register counts as XORed into the
// first two bytes, and byte j's share, from slice n - 1 - j, is looked up
// independently of the others.
uint32_t FirstTwoBytes(const Crc16Slices& slices, const uint8_t* data, size_t n, uint32_t c)
{
    return slices[n - 1][data[0] ^ (c >> 8)] ^ slices[n - 2][data[1] ^ (c & 0xFFu)];
}

// The shares of bytes 2 to n - 1 for a fixed n = sizeof...(j) + 2, unrolled.
template <size_t... j>
uint32_t LaterBytes(const Crc16Slices& slices, const uint8_t* data, std::index_sequence<j...>)
{
    constexpr size_t n = sizeof...(j) + 2;
    return (0u ^ ... ^ uint32_t(slices[n - 3 - j][data[j + 2]]));
}

uint32_t WholeStep(const Crc16Slices& slices, const uint8_t* data, uint32_t c)
{
    return FirstTwoBytes(slices, data, kSliceBytes, c) ^
           LaterBytes(slices, data, std::make_index_sequence<kSliceBytes - 2>());
}

uint32_t ShortStep(const Crc16Slices& slices, const uint8_t* data, size_t n, uint32_t c)
{
    uint32_t r = FirstTwoBytes(slices, data, n, c);
    for (size_t j = 2; j < n; ++j)
        r ^= slices[n - 1 - j][data[j]];
    return r;
}

uint16_t Sliced(const Crc16Slices& slices, const uint8_t* data, size_t length, uint32_t c)
{
    for (; length >= kSliceBytes; data += kSliceBytes, length -= kSliceBytes)
        c = WholeStep(slices, data, c);
    c = length >= 2 ? ShortStep(slices, data, length, c) : BytewiseSteps(slices, data, length, c);
    return uint16_t(c);
}

} // namespace

void BuildCrc16Tables()
{
    (void)Slices();
}

uint16_t Crc16Bytewise(const uint8_t* data, size_t length, uint16_t initial)
{
    return uint16_t(BytewiseSteps(Slices(), data, length, initial));
}

uint16_t Crc16Sliced(const uint8_t* data, size_t length, uint16_t initial)
{
    return Sliced(Slices(), data, length, initial);
}
