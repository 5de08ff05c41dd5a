#pragma once

// Private to the control protocol: bounds of a received body and the septet form.

#include <algorithm>
#include <cstdint>

#include "holt/port/BitBuffer.h"
#include "holt/port/MsgBase.h"
#include "holt/port/PortTypes.h"

namespace Holt::Protocol::Ctrl::Wire {

// The body of one received frame, from the buffer's position to the length the
// header gives (never beyond the buffer). A decoder asks Holds before it reads,
// so a short payload is refused without a byte past the body being touched.
class CBody
{
public:
    CBody(CBitBuffer& buffer, const Port::CMsgHeader& header) : m_buffer(buffer)
    {
        const uint64_t end = uint64_t(buffer.GetPos()) + uint64_t(header.bodyLength) * 8;
        m_end = uint32_t(std::min<uint64_t>(end, buffer.GetSize()));
    }

    // Whether `bytes` more bytes lie in the body at the current position.
    bool Holds(uint64_t bytes) const
    {
        const uint32_t pos = m_buffer.GetPos();
        return pos <= m_end && bytes * 8 <= uint64_t(m_end - pos);
    }

    // Skips any bytes after the fields and steps over the trailer. Returns the
    // frame length, or 0 when the trailer is not inside the buffer.
    uint32_t Finish(Port::CMsgBase& msg)
    {
        m_buffer.SetPos(m_end);
        msg.ReadTrailer(m_buffer);
        return m_buffer.Overrun() ? 0 : m_buffer.GetPos() / 8;
    }

private:
    CBitBuffer& m_buffer;
    uint32_t m_end;
};

// Ends an encoding: the frame length, or 0 when the frame did not fit the buffer.
inline uint32_t FinishEncode(Port::CMsgBase& msg, CBitBuffer& buffer)
{
    msg.WriteTrailer(buffer);
    return buffer.Overrun() ? 0 : buffer.GetPos() / 8;
}

// Septet form: 7-bit groups, most significant first, each in the low bits of a byte.
inline void WriteSeptet16(CBitBuffer& buffer, uint16_t value)
{
    buffer.Write8(uint8_t((value >> 14) & 0x03));
    buffer.Write8(uint8_t((value >> 7) & 0x7F));
    buffer.Write8(uint8_t(value & 0x7F));
}

inline void WriteSeptet32(CBitBuffer& buffer, uint32_t value)
{
    buffer.Write8(uint8_t((value >> 28) & 0x0F));
    buffer.Write8(uint8_t((value >> 21) & 0x7F));
    buffer.Write8(uint8_t((value >> 14) & 0x7F));
    buffer.Write8(uint8_t((value >> 7) & 0x7F));
    buffer.Write8(uint8_t(value & 0x7F));
}

inline uint16_t ReadSeptet16(CBitBuffer& buffer)
{
    uint32_t v = uint32_t(buffer.Read8()) << 14;
    v |= uint32_t(buffer.Read8() & 0x7F) << 7;
    v |= uint32_t(buffer.Read8() & 0x7F);
    return uint16_t(v);
}

inline uint32_t ReadSeptet32(CBitBuffer& buffer)
{
    uint32_t v = uint32_t(buffer.Read8()) << 28;
    for (int shift = 21; shift >= 0; shift -= 7)
        v |= uint32_t(buffer.Read8() & 0x7F) << shift;
    return v;
}

} // namespace Holt::Protocol::Ctrl::Wire
