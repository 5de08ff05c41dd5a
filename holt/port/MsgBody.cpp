/*
 * Bounds message decoding and encoding by the buffer. The constructor fixes where the body ends,
 * TakeData steps within that end, and Finish jumps to it to read the trailer; FinishEncode and
 * WriteData serve the sending side.
 */
#include "holt/port/MsgBody.h"

#include <algorithm>
#include <cstring>

namespace Holt::Port {

CMsgBody::CMsgBody(CBitBuffer& buffer, const CMsgHeader& header) : m_buffer(buffer)
{
    // Summed in 64 bits: a bodyLength of 0x20000000 times 8 would wrap to 0 in 32.
    const uint64_t end = uint64_t(buffer.GetPos()) + uint64_t(header.bodyLength) * 8;
    m_end = uint32_t(std::min<uint64_t>(end, buffer.GetSize()));
}

bool CMsgBody::TakeData(uint32_t length, const uint8_t*& data)
{
    const uint32_t pos = m_buffer.GetPos();
    if (pos % 8 != 0 || !Holds(length))
        return false;
    data = m_buffer.GetData() + pos / 8;
    // Holds has kept length * 8 within m_end - pos, so this 32-bit sum cannot wrap.
    m_buffer.SetPos(pos + length * 8);
    return true;
}

uint32_t CMsgBody::Finish(CMsgBase& msg)
{
    m_buffer.SetPos(m_end);
    msg.ReadTrailer(m_buffer);
    return m_buffer.Overrun() ? 0 : m_buffer.GetPos() / 8;
}

uint32_t FinishEncode(CMsgBase& msg, CBitBuffer& buffer)
{
    msg.WriteTrailer(buffer);
    return buffer.Overrun() ? 0 : buffer.GetPos() / 8;
}

bool WriteData(CBitBuffer& buffer, const uint8_t* data, uint32_t length)
{
    const uint32_t pos = buffer.GetPos();
    if (length == 0)
        return true;
    // The position is compared first because GetSize() - pos is unsigned and would wrap if the
    // position were past the end.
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

} // namespace Holt::Port
