#include "holt/port/Checksum.h"

#include <cstring>

#include "holt/port/Crc16Clmul.h"
#include "holt/port/Crc16Tables.h"

namespace {

// Whether Crc16 may fold with carry-less multiplies: asked of the processor once.
bool UseClmul()
{
#if HOLT_CRC16_CLMUL
    static const bool supported = Crc16ClmulSupported();
    return supported;
#else
    return false;
#endif
}

} // namespace

void InitCrc16Table()
{
    BuildCrc16Tables();
    (void)UseClmul();
}

uint16_t Crc16(const uint8_t* data, size_t length, uint16_t initial)
{
#if HOLT_CRC16_CLMUL
    if (length >= kCrc16ClmulShortest && UseClmul())
        return Crc16Clmul(data, length, initial);
#endif
    return Crc16Sliced(data, length, initial);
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
