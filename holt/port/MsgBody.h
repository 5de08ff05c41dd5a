#pragma once

// What every protocol's messages share when they read and write their fields:
// the bounds of a received body, the end of an encoding and data fields.

#include <cstdint>

#include "holt/port/BitBuffer.h"
#include "holt/port/MsgBase.h"
#include "holt/port/PortTypes.h"

namespace Holt::Port {

// The body of one received frame, from the buffer's position to the length the
// header gives, never beyond the buffer. A decoder asks Holds (or TakeData)
// before it reads, so a short payload or an over-long data length is refused
// without a byte past the body being touched. Lives on the stack for one
// Decode; the buffer must outlive it. GUI thread, like every decoder.
class CMsgBody
{
public:
    CMsgBody(CBitBuffer& buffer, const CMsgHeader& header);

    // Whether `bytes` more bytes lie in the body at the current position.
    // Inline: a decoder asks it once a field.
    bool Holds(uint64_t bytes) const
    {
        const uint32_t pos = m_buffer.GetPos();
        return pos <= m_end && bytes * 8 <= uint64_t(m_end - pos);
    }

    // Points `data` at the next `length` bytes inside the receive buffer (not
    // copied) and steps over them. False, with nothing changed, when they are
    // not all in the body or the position is not on a byte boundary.
    bool TakeData(uint32_t length, const uint8_t*& data);

    // Skips any bytes after the fields and steps over the trailer. Returns the
    // frame length, or 0 when the trailer is not inside the buffer.
    uint32_t Finish(CMsgBase& msg);

private:
    CBitBuffer& m_buffer;
    uint32_t m_end;
};

// Ends an encoding with the trailer: the frame length, or 0 when the frame did
// not fit the buffer.
uint32_t FinishEncode(CMsgBase& msg, CBitBuffer& buffer);

// Writes `length` bytes from `data`. False, with nothing written, when they do
// not fit the buffer or there is no data to take them from.
bool WriteData(CBitBuffer& buffer, const uint8_t* data, uint32_t length);

} // namespace Holt::Port
