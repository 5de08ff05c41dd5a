#pragma once
// The fault plan: what the faults do to the n-th request of a name, and how they spoil the
// answers that go out for it.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tools/virtual_device/VirtualDevice.h"
#include "tools/virtual_instrument/InstrumentConfig.h"

namespace VirtualOrbit {

// Everything the faults aimed at one request make of it.
struct CRequestPlan
{
    uint32_t occurrence = 0;         // of its name since the instrument started, from 1
    std::optional<uint32_t> refusal; // answered with this result instead of being done
    bool noReply = false, badCrc = false, badLength = false, garbage = false;
    uint32_t flood = 0;
    Milliseconds delay{0};
    std::optional<uint32_t> unplugFor; // ms; 0 = for good
    VUsb::BulkOutReply bulk = VUsb::BulkOutReply::Accept();
    std::optional<EFaultAction> usb; // one of the faults only USB carries
};

// Counts the requests by name and gathers the faults aimed at each. Not thread-safe: the
// instrument uses it under its lock.
class CFaultPlan
{
public:
    // The plan for the next request named `name` (a computer request, RequestNames.h).
    CRequestPlan Next(const std::string& name, const std::vector<CRequestFault>& faults);

private:
    std::map<std::string, uint32_t> m_seen;
};

// The transfers that answer a request under its plan, in the order they go out: the flood's
// filler frames, the garbage, then the replies (spoiled as planned) unless they are withheld.
std::vector<std::vector<uint8_t>> AnswerTransfers(const CRequestPlan& plan,
                                                  std::vector<std::vector<uint8_t>> replies);

} // namespace VirtualOrbit
