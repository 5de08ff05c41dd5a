#pragma once
// Names of the messages the instrument receives, as faults and the request log use them:
// the control and image-transfer messages by class name without the C ("QryVersion",
// "ReqErase"), the display's with "UI." in front ("UI.ReqBegin").

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace VirtualOrbit {

// The name of message `messageId` of protocol `protocolId`; "protocol 3 message 1" for
// what no protocol of the instrument defines.
std::string RequestName(uint32_t protocolId, uint32_t messageId);
// The messages a computer sends, in protocol order.
const std::vector<std::string_view>& ComputerRequests();
bool IsComputerRequest(std::string_view name);
// Requests whose answer can carry a refusal (a result, an unknown version, no memory table).
bool CanBeRefused(std::string_view name);

} // namespace VirtualOrbit
