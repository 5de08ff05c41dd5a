/*
 * Frames messages for USB and checks received ones. ReceiveFrame tests length, CRC and protocol id
 * in that order, stores the header in m_header and dispatches; ReadHeader later hands out that
 * stored copy, so it is only meaningful after a frame was accepted. When sending, WriteFrameHeader
 * must run before the body is written and WriteFrameTrailer after it.
 */
#include "holt/port/PortUSBBase.h"

#include "holt/port/Checksum.h"
#include "holt/port/ProtocolBase.h"

namespace Holt::Port {

uint32_t CPortUSBBase::ReceiveFrame(CBitBuffer& buffer)
{
    const uint32_t received = buffer.GetSize() / 8;
    // Must precede the arithmetic below: with n at least 18, neither n - kTrailerSize nor n -
    // kMinFrameSize can wrap.
    if (received < kMinFrameSize)
        return PORT_BUFFER_SIZE_ERROR;
    const uint32_t n = buffer.Read32();
    if (n != received)
        return PORT_BUFFER_SIZE_ERROR;

    // Peeked so that the position stays at byte 4 for the id. For n = 20 the CRC covers bytes 0 to
    // 17, is stored at bit 144, and the body is 2 bytes.
    const uint16_t stored = uint16_t(buffer.PeekBitsWide((n - kTrailerSize) * 8, 16));
    if (Crc16(buffer.GetData(), n - kTrailerSize, 0xFFFF) != stored)
        return PORT_CRC_ERROR;

    const uint32_t id = buffer.Read32();
    if (id >= kPortSlotCount)
        return PORT_UNKNOWN_PROTOCOL;

    m_header.protocolId = id;
    m_header.version = buffer.Read32();
    m_header.messageId = buffer.Read32();
    m_header.septet = false;
    m_header.bodyLength = n - kMinFrameSize;

    // Copy the record: a protocol may register or unregister others while it runs.
    const CMsgHeader header = m_header;
    // The four reads have left the buffer at byte 16, the first body byte. An empty slot passes
    // the frame to the placeholder, and the result is still PORT_OK.
    Slot(id)->Receive(buffer, header);
    return PORT_OK;
}

void CPortUSBBase::ReadHeader(CProtocolBase*, CBitBuffer&, uint32_t, CMsgHeader* header)
{
    // ReceiveFrame has consumed the header already.
    if (header)
        *header = m_header;
}

void CPortUSBBase::WriteHeader(CProtocolBase* protocol, CBitBuffer& buffer, uint32_t messageId, bool* septet)
{
    WriteFrameHeader(buffer, protocol->GetProtocolId(), protocol->GetVersion(), messageId);
    if (septet)
        *septet = false;
}

void CPortUSBBase::WriteFrameHeader(CBitBuffer& buffer, uint32_t protocolId, uint32_t version,
                                    uint32_t messageId)
{
    // Skips the length field, which is unknown until the body is written.
    buffer.SetPos(32);
    buffer.Write32(protocolId);
    buffer.Write32(version);
    buffer.Write32(messageId);
}

uint16_t CPortUSBBase::ReadTrailer(CProtocolBase*, CBitBuffer& buffer)
{
    return buffer.Read16();
}

void CPortUSBBase::WriteTrailer(CProtocolBase*, CBitBuffer& buffer)
{
    WriteFrameTrailer(buffer);
}

void CPortUSBBase::WriteFrameTrailer(CBitBuffer& buffer)
{
    const uint32_t n = buffer.GetPos() / 8;
    // The length goes in before the CRC is taken, since the CRC covers it. A 4-byte body gives n =
    // 20 and a length field of 22.
    buffer.PokeBits(0, n + kTrailerSize, 32);
    // Never CRC past the array: an overrun frame is unusable anyway, but must not be read.
    const uint32_t available = buffer.GetSize() / 8;
    const uint16_t c = Crc16(buffer.GetData(), n <= available ? n : available, 0xFFFF);
    buffer.Write16(c);
}

} // namespace Holt::Port
