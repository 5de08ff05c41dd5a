#include "holt/port/Checksum.h"

#include <array>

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
    // Sum in 32 bits and cut once; the low 16 bits are the same as summing mod 65536.
    uint32_t s = initial;
    for (size_t k = 0; k < length; ++k)
        s += data[k];
    return uint16_t(s);
}
