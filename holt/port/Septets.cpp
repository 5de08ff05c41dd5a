/*
 * Splits 16- and 32-bit fields into 7-bit groups and joins them again, moving the buffer on by
 * three or five bytes a call.
 */
#include "holt/port/Septets.h"

namespace Holt::Port {

void WriteSeptets16(CBitBuffer& buffer, uint16_t value)
{
    // 0xBEEF goes out as 0x02, 0x7D, 0x6F.
    buffer.Write8(uint8_t((value >> 14) & 0x03));
    buffer.Write8(uint8_t((value >> 7) & 0x7F));
    buffer.Write8(uint8_t(value & 0x7F));
}

void WriteSeptets32(CBitBuffer& buffer, uint32_t value)
{
    buffer.Write8(uint8_t((value >> 28) & 0x0F));
    for (int shift = 21; shift >= 0; shift -= 7)
        buffer.Write8(uint8_t((value >> shift) & 0x7F));
}

uint16_t ReadSeptets16Masked(CBitBuffer& buffer)
{
    uint32_t v = uint32_t(buffer.Read8()) << 14;
    v |= uint32_t(buffer.Read8() & 0x7F) << 7;
    v |= uint32_t(buffer.Read8() & 0x7F);
    // The cast drops bits 16 and up, so a first byte of 0x07 counts as 0x03.
    return uint16_t(v);
}

uint32_t ReadSeptets32Masked(CBitBuffer& buffer)
{
    uint32_t v = uint32_t(buffer.Read8()) << 28;
    for (int shift = 21; shift >= 0; shift -= 7)
        v |= uint32_t(buffer.Read8() & 0x7F) << shift;
    return v;
}

uint32_t ReadSeptets32AsSent(CBitBuffer& buffer)
{
    uint32_t v = uint32_t(buffer.Read8()) << 28;
    for (int shift = 21; shift >= 0; shift -= 7)
        v |= uint32_t(buffer.Read8()) << shift;
    return v;
}

} // namespace Holt::Port
