#pragma once
// USB frames as bytes, for code that handles them outside a protocol: the virtual instrument's
// filler frames, test doubles and fuzzers. Built with CPortUSBBase's own header and trailer
// writers; PortUSBBase.h gives the layout. Nothing here reads outside the given bytes.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace Holt::Port {

// A whole frame around `body`: header, body, CRC.
std::vector<uint8_t> BuildUsbFrame(uint32_t protocolId, uint32_t version, uint32_t messageId,
                                   const std::vector<uint8_t>& body);

struct CUsbFrameHeader
{
    uint32_t length = 0; // as the frame says, not checked
    uint32_t protocolId = 0;
    uint32_t version = 0;
    uint32_t messageId = 0;
};

// The header fields of `frame`; nothing when it is shorter than a header.
std::optional<CUsbFrameHeader> ReadUsbFrameHeader(std::span<const uint8_t> frame);

// The bytes between header and CRC; empty for anything shorter than the smallest frame.
std::span<const uint8_t> UsbFrameBody(std::span<const uint8_t> frame);

// Writes the CRC of everything before the last two bytes into them, for a frame that was
// changed on purpose; the length field stays as it is. Nothing for anything shorter than the
// smallest frame.
void ResealUsbFrame(std::span<uint8_t> frame);

} // namespace Holt::Port
