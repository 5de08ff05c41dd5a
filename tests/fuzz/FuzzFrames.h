#pragma once
// Frames of the control (7), image-transfer (2) and display (6) protocols made from a fuzz
// input, in either direction: well-formed messages with any fields, and frames that a port
// must reject. Shared by the fuzzers that play one side of a conversation.

#include <cstdint>
#include <vector>

#include "holt/protocol/ctrl/CtrlBase.h"
#include "holt/protocol/it/ITBase.h"
#include "holt/protocol/ui/UIBase.h"
#include "tests/fuzz/FuzzInput.h"

namespace FuzzSupport {

using Bytes = std::vector<uint8_t>;

inline constexpr uint32_t kCtrl = Holt::Protocol::Ctrl::CCtrlBase::kProtocolId;
inline constexpr uint32_t kIT = Holt::Protocol::IT::CITBase::kProtocolId;
inline constexpr uint32_t kUI = Holt::Protocol::UI::CUIBase::kProtocolId;

void Put16(Bytes& b, uint32_t v);
void Put32(Bytes& b, uint32_t v);

// The protocol's own version in the frame header, and its number of message ids.
uint32_t ProtocolVersion(uint32_t protocolId);
uint32_t MessageCount(uint32_t protocolId);

// A body of the message's own layout with every field from the input; counts and lengths
// mostly agree with what follows them.
Bytes AnyBody(uint32_t protocolId, uint32_t messageId, CFuzzInput& in);
// A whole frame of any message of the three protocols; now and then of another protocol
// version, or with a body cut short or running on.
Bytes AnyFrame(CFuzzInput& in);
// A frame a port must reject: bad CRC, a length field that is not its size, a protocol
// nobody speaks, shorter than a frame, or raw bytes.
Bytes BrokenFrame(CFuzzInput& in);

} // namespace FuzzSupport
