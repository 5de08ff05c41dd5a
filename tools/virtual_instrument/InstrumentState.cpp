/*
 * Sets up the instrument's state from its configuration alone, without reading the state file, and
 * puts the running firmware into words.
 */
#include "tools/virtual_instrument/InstrumentState.h"

#include <cstdio>

namespace VirtualOrbit {

CInstrumentState::CInstrumentState(const CInstrumentConfig& config)
    : mode(config.startInUpdateMode ? EMode::Update : EMode::Os),
      os{true, config.osVersion.value_or(kFreshOsVersion), config.osBuild.value_or(kFreshOsBuild)},
      flash(kOsMemoryStart, kOsMemorySpan, kEraseBlockSize), faults(config.faults)
{ }

std::string CInstrumentState::RunningText() const
{
    return mode == EMode::Update ? std::string("in update mode")
                                 : "running its OS " + FormatOsVersion(os.version, os.build);
}

std::string FormatOsVersion(uint16_t version, uint16_t build)
{
    char text[48];
    // The version holds hundredths: 205 with build 7 gives "v2.05, build 7". The longest text,
    // "v655.35, build 65535", fits easily.
    std::snprintf(text, sizeof text, "v%u.%02u, build %u", version / 100u, version % 100u, unsigned(build));
    return text;
}

} // namespace VirtualOrbit
