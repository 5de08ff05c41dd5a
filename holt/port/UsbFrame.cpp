/*
 * Builds, takes apart and reseals USB frames held as plain bytes. The two readers test the frame's
 * size but not its length field or CRC, so a deliberately damaged frame can still be inspected.
 */
#include "holt/port/UsbFrame.h"

#include "holt/port/Checksum.h"
#include "holt/port/PortUSBBase.h"

namespace Holt::Port {

std::vector<uint8_t> BuildUsbFrame(uint32_t protocolId, uint32_t version, uint32_t messageId,
                                   const std::vector<uint8_t>& body)
{
    // Sized exactly: three body bytes give a 21-byte frame.
    std::vector<uint8_t> frame(CPortUSBBase::kMinFrameSize + body.size());
    CBitBuffer bits(frame.data(), uint32_t(frame.size() * 8));
    CPortUSBBase::WriteFrameHeader(bits, protocolId, version, messageId);
    for (const uint8_t b : body)
        bits.Write8(b);
    CPortUSBBase::WriteFrameTrailer(bits);
    return frame;
}

std::optional<CUsbFrameHeader> ReadUsbFrameHeader(std::span<const uint8_t> frame)
{
    if (frame.size() < CPortUSBBase::kHeaderSize)
        return std::nullopt;
    CBitBuffer bits(frame.data(), CPortUSBBase::kHeaderSize * 8);
    CUsbFrameHeader header;
    header.length = bits.Read32();
    header.protocolId = bits.Read32();
    header.version = bits.Read32();
    header.messageId = bits.Read32();
    return header;
}

std::span<const uint8_t> UsbFrameBody(std::span<const uint8_t> frame)
{
    if (frame.size() < CPortUSBBase::kMinFrameSize)
        return {};
    // For 21 bytes this is the 3 from offset 16. The span points into the caller's bytes and must
    // not outlive them.
    return frame.subspan(CPortUSBBase::kHeaderSize, frame.size() - CPortUSBBase::kMinFrameSize);
}

void ResealUsbFrame(std::span<uint8_t> frame)
{
    if (frame.size() < CPortUSBBase::kMinFrameSize)
        return;
    const std::size_t covered = frame.size() - CPortUSBBase::kTrailerSize;
    // Start value and byte order, high byte first, must match the frame trailer, or the port
    // rejects the resealed frame.
    const uint16_t crc = Crc16(frame.data(), covered, 0xFFFF);
    frame[covered] = uint8_t(crc >> 8);
    frame[covered + 1] = uint8_t(crc);
}

} // namespace Holt::Port
