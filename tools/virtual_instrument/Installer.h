#pragma once
// Installing the OS the instrument received, and keeping the installed OS in the state file
// across runs (StateFile.h has the file's form).

#include <string>

#include "tools/virtual_instrument/InstrumentConfig.h"
#include "tools/virtual_instrument/InstrumentState.h"
#include "tools/virtual_instrument/StateFile.h"

namespace VirtualOrbit {

// The OS a starting instrument runs: the state file's (the file is created for a fresh
// instrument), else the fresh OS, with the settings' version and build over either. False
// with a reason when the state file is broken or cannot be written.
bool StartingOs(const CInstrumentConfig& config, COsState& os, std::string* error);

// After a request: an OS memory erased since the last install holds no OS any more, and the
// state file says so at once. Under the instrument's lock.
void ForgetErasedOs(CInstrumentState& state, const std::string& stateFile);

// On a restart: installs OS image 0 of the container that the last verified transfer left in
// the OS memory, when container and image validate; an OS memory erased since the last install
// with nothing valid in it leaves no OS to run. A change is kept in `stateFile` (none when
// empty); each outcome is said in an event. Under the instrument's lock.
void InstallReceived(CInstrumentState& state, const std::string& stateFile);

} // namespace VirtualOrbit
