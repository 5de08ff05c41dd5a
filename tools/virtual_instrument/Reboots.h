#pragma once
// Reboots and cable pulls: what the instrument becomes when it leaves the bus, and whether,
// when and under which name it comes back. The instrument forgets what was in flight first
// and carries out the leave itself (its outbox and its node).

#include <cstdint>
#include <string>

#include "tools/virtual_instrument/InstrumentConfig.h"
#include "tools/virtual_instrument/InstrumentState.h"

namespace VirtualOrbit {

// How the instrument leaves (and maybe comes back to) the bus.
struct CLeave
{
    bool comeBack = true;
    Milliseconds absence{0};
    std::string instance; // the node's name when it comes back
};

// A reboot into image kind `rebootMode` (0 or 4): the display goes dark, a restart installs
// what was received (Installer.h), and the faults decide whether it comes back; says so in an
// event. `leaves` counts the instrument's departures so far (a fresh name for a short one).
// Under the instrument's lock.
CLeave Reboot(CInstrumentState& state, const CInstrumentConfig& config, uint8_t rebootMode, uint64_t leaves);

// The cable pulled for `absenceMs`, or for good with 0; the mode stays. Under the lock.
CLeave CablePull(CInstrumentState& state, const CInstrumentConfig& config, uint32_t absenceMs,
                 uint64_t leaves);

} // namespace VirtualOrbit
