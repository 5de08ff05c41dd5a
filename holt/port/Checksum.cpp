#include "holt/port/Checksum.h"

#include <array>
#include <cstring>

namespace {

using Crc16Table = std::array<uint16_t, 256>;

Crc16Table BuildTable()
{
    Crc16Table table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t r = i * 256;
        for (int k = 0; k < 8; ++k)
            r = (r & 0x8000u) ? ((r << 1) ^ 0x1021u) & 0xFFFFu : (r << 1) & 0xFFFFu;
        table[i] = uint16_t(r);
    }
    return table;
}

// Built once, thread-safely, and read-only afterwards.
const Crc16Table& Table()
{
    static const Crc16Table table = BuildTable();
    return table;
}

} // namespace

void InitCrc16Table()
{
    (void)Table();
}

uint16_t Crc16(const uint8_t* data, size_t length, uint16_t initial)
{
    const Crc16Table& table = Table();
    uint32_t c = initial;
    for (size_t k = 0; k < length; ++k)
        c = ((c << 8) & 0xFFFFu) ^ table[((c >> 8) ^ data[k]) & 0xFFu];
    return uint16_t(c);
}

uint16_t Checksum16(const uint8_t* data, size_t length, uint16_t initial)
{
    // One pass, eight bytes at a time: the bytes go into four 16-bit lanes,
    // which are folded into the total before any of them can overflow.
    constexpr uint64_t kLowBytes = 0x00FF00FF00FF00FFull;
    constexpr size_t kWordsPerFold = 128; // 128 * 2 * 255 < 65536
    uint32_t s = initial;
    size_t k = 0;
    while (length - k >= 8) {
        uint64_t lanes = 0;
        for (size_t w = 0; w < kWordsPerFold && length - k >= 8; ++w, k += 8) {
            uint64_t word;
            std::memcpy(&word, data + k, 8);
            lanes += (word & kLowBytes) + ((word >> 8) & kLowBytes);
        }
        s += uint32_t(lanes & 0xFFFF) + uint32_t((lanes >> 16) & 0xFFFF) + uint32_t((lanes >> 32) & 0xFFFF) +
             uint32_t(lanes >> 48);
    }
    for (; k < length; ++k)
        s += data[k];
    return uint16_t(s);
}
