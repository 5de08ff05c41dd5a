#pragma once

#include <cstdint>

namespace Holt::Port {

// The header of the most recently received frame, valid for the Receive call
// that follows its check.
struct CMsgHeader
{
    uint32_t protocolId = 0;
    uint32_t version = 0;
    uint32_t messageId = 0;
    bool septet = false;
    uint32_t bodyLength = 0;
};

// An error a port reports to its protocols: a port error code and, where the
// code has one, the operating system's error number (otherwise 0).
struct CPortError
{
    uint32_t code = 0;
    uint32_t systemError = 0;
};

// Port error codes named by the base port. Other codes are named by the
// concrete port's GetPortErrorText.
enum EPortErrorCode : uint32_t
{
    PORT_OK = 0,
    PORT_FAILURE = 1,
    PORT_CRC_ERROR = 2,
    PORT_BUFFER_SIZE_ERROR = 3,
    PORT_UNKNOWN_PROTOCOL = 4,
    PORT_UNREGISTERED_PROTOCOL = 5,
    PORT_SEND_FAILED = 6,
    PORT_UNKNOWN_MESSAGE = 7,
};

constexpr uint32_t kPortSlotCount = 15;

} // namespace Holt::Port
