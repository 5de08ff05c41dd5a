#pragma once

// Private to the image-transfer protocol: bounds of a received body, data
// fields and the septet form of the checksum messages.

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "holt/port/BitBuffer.h"
#include "holt/port/MsgBase.h"
#include "holt/port/PortTypes.h"

namespace Holt::Protocol::IT::Wire {

// The body of one received frame, from the buffer's position to the length the
// header gives (never beyond the buffer). A decoder asks Holds before it reads,
// so a short payload or an over-long data length is refused without a byte past
// the body being touched.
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

    // Points `data` at the next `length` bytes inside the receive buffer and
    // steps over them. False (nothing changed) when they are not all in the body.
    bool TakeData(uint32_t length, const uint8_t*& data)
    {
        const uint32_t pos = m_buffer.GetPos();
        if (pos % 8 != 0 || !Holds(length))
            return false;
        data = m_buffer.GetData() + pos / 8;
        m_buffer.SetPos(pos + length * 8);
        return true;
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

// Writes `length` bytes from `data`. False, with nothing written, when they do
// not fit the buffer or there is no data to take them from.
inline bool WriteData(CBitBuffer& buffer, const uint8_t* data, uint32_t length)
{
    const uint32_t pos = buffer.GetPos();
    if (length == 0)
        return true;
    if (!data || pos > buffer.GetSize() || uint64_t(length) * 8 > uint64_t(buffer.GetSize() - pos))
        return false;
    if (pos % 8 == 0) {
        std::memcpy(buffer.GetData() + pos / 8, data, length);
        buffer.SetPos(pos + length * 8);
    } else {
        for (uint32_t k = 0; k < length; ++k)
            buffer.Write8(data[k]);
    }
    return true;
}

// Ends an encoding: the frame length, or 0 when the frame did not fit the buffer.
inline uint32_t FinishEncode(Port::CMsgBase& msg, CBitBuffer& buffer)
{
    msg.WriteTrailer(buffer);
    return buffer.Overrun() ? 0 : buffer.GetPos() / 8;
}

// Septet form of a 32-bit field: bits 31..28, 27..21, 20..14, 13..7, 6..0, each
// group in the low bits of its own byte.
inline void WriteSeptet32(CBitBuffer& buffer, uint32_t value)
{
    buffer.Write8(uint8_t((value >> 28) & 0x0F));
    for (int shift = 21; shift >= 0; shift -= 7)
        buffer.Write8(uint8_t((value >> shift) & 0x7F));
}

// The groups are combined without masking them to 7 bits, as the instrument
// does; a port that asks for septets never carries a high bit.
inline uint32_t ReadSeptet32(CBitBuffer& buffer)
{
    uint32_t v = uint32_t(buffer.Read8()) << 28;
    for (int shift = 21; shift >= 0; shift -= 7)
        v |= uint32_t(buffer.Read8()) << shift;
    return v;
}

} // namespace Holt::Protocol::IT::Wire
