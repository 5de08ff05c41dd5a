#pragma once

#include <cstdint>
#include <vector>

#include "holt/port/Checksum.h"

namespace TestSupport {

// One USB frame as it travels: length, protocol id, version, message id (each
// 32-bit big-endian), the payload and the CRC-16/IBM-3740 of all that.
inline std::vector<uint8_t> MakeFrame(uint32_t protocolId, uint32_t version, uint32_t messageId,
                                      const std::vector<uint8_t>& payload)
{
    std::vector<uint8_t> f;
    auto put32 = [&](uint32_t v) {
        for (int s = 24; s >= 0; s -= 8)
            f.push_back(uint8_t(v >> s));
    };
    put32(uint32_t(payload.size() + 18));
    put32(protocolId);
    put32(version);
    put32(messageId);
    f.insert(f.end(), payload.begin(), payload.end());
    const uint16_t crc = Crc16(f.data(), f.size(), 0xFFFF);
    f.push_back(uint8_t(crc >> 8));
    f.push_back(uint8_t(crc));
    return f;
}

// The payload of a frame (between header and CRC); empty for anything shorter than 18 bytes.
inline std::vector<uint8_t> PayloadOf(const std::vector<uint8_t>& frame)
{
    if (frame.size() < 18)
        return {};
    return std::vector<uint8_t>(frame.begin() + 16, frame.end() - 2);
}

// The message id of a frame; ~0u for anything shorter than a header.
inline uint32_t MessageIdOf(const std::vector<uint8_t>& frame)
{
    if (frame.size() < 16)
        return ~0u;
    return uint32_t(frame[12]) << 24 | uint32_t(frame[13]) << 16 | uint32_t(frame[14]) << 8 | frame[15];
}

} // namespace TestSupport
