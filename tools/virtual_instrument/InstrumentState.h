#pragma once
// What the instrument is at a moment: the firmware it runs, its OS, its display, its memory
// and the faults it shows, with the lines it has to say about what changed.
//
// Not thread-safe: every member is used under the instrument's lock. The events and the
// display change collected here reach the callbacks once the lock is released.

#include <string>
#include <utility>
#include <vector>

#include "tools/virtual_instrument/FlashMemory.h"
#include "tools/virtual_instrument/InstrumentConfig.h"
#include "tools/virtual_instrument/StateFile.h"
#include "tools/virtual_instrument/VirtualInstrument.h"

namespace VirtualOrbit {

struct CInstrumentState
{
    // A fresh OS, or the one `config` names; in update mode when `config` says so.
    explicit CInstrumentState(const CInstrumentConfig& config);

    // "in update mode", or "running its OS v1.34, build 358".
    std::string RunningText() const;

    void Event(std::string text, EEvent kind = EEvent::Notice) { events.emplace_back(kind, std::move(text)); }
    void DisplayChanged() { displayChanged = true; }

    EMode mode = EMode::Os;
    COsState os;
    int restarts = 0;         // reboots carried out so far
    bool stayingAway = false; // left for good (a no-return fault, or stopped)
    CDisplayState display;
    CFlashMemory flash;
    CFaults faults;

    std::vector<std::pair<EEvent, std::string>> events; // not yet handed to the callbacks
    bool displayChanged = false;
};

} // namespace VirtualOrbit
