/*
 * Works out what leaving the bus does to the instrument's state and returns a CLeave for the
 * caller to act on. Both entry points end in one of two ways: stayingAway set and comeBack false,
 * or an absence with a name for the return. A reboot also settles the display, the restart count
 * and the mode, and it does so before the faults are consulted, so the state is complete even when
 * the instrument stays away.
 */
#include "tools/virtual_instrument/Reboots.h"

#include "holt/protocol/ctrl/ImageKind.h"
#include "tools/virtual_instrument/Installer.h"

namespace VirtualOrbit {

namespace Ctrl = Holt::Protocol::Ctrl;

namespace {

// Back under the same name only after an absence the host is sure to notice.
std::string InstanceFor(const CInstrumentState& state, const CInstrumentConfig& config, Milliseconds absence,
                        uint64_t leaves)
{
    // With serial "A1", 2 restarts and 3 leaves, a short absence gives "A1.5", while one of
    // kSameNameAbsence or longer gives plain "A1".
    if (absence >= kSameNameAbsence)
        return config.serial;
    return config.serial + "." + std::to_string(state.restarts + int(leaves));
}

bool StaysAway(ENoReturn noReturn, uint8_t rebootMode)
{
    return noReturn == ENoReturn::AfterAnyReboot ||
           (noReturn == ENoReturn::AfterUpdateReboot && rebootMode == Ctrl::IMAGE_KIND_UPDATE) ||
           (noReturn == ENoReturn::AfterRestart && rebootMode == Ctrl::IMAGE_KIND_OS);
}

} // namespace

CLeave Reboot(CInstrumentState& state, const CInstrumentConfig& config, uint8_t rebootMode, uint64_t leaves)
{
    if (state.display != CDisplayState{}) {
        state.display = CDisplayState{};
        state.DisplayChanged();
    }
    // Counted before InstanceFor runs, because the count is part of the name used after a short
    // absence.
    ++state.restarts;
    const bool intoUpdate = rebootMode == Ctrl::IMAGE_KIND_UPDATE;
    if (intoUpdate) {
        // The fault counts only with an OS installed; without one there is nothing to stay in, and
        // update mode follows anyway.
        state.mode = state.faults.stayInOsAfterUpdateReboot && state.os.installed ? EMode::Os : EMode::Update;
    } else {
        // Must come before the mode is chosen, since the choice reads os.installed, which the
        // installation settles.
        InstallReceived(state, config.stateFile);
        state.mode = state.os.installed ? EMode::Os : EMode::Update;
    }
    CLeave leave;
    if (StaysAway(state.faults.noReturn, rebootMode)) {
        leave.comeBack = false;
        state.stayingAway = true;
        state.Event(intoUpdate ? "rebooting into update mode, and not coming back"
                               : "restarting, and not coming back");
        return leave;
    }
    leave.absence = config.rebootDelay;
    leave.instance = InstanceFor(state, config, leave.absence, leaves);
    state.Event(std::string(intoUpdate ? "rebooting into update mode" : "restarting") + ": back in " +
                std::to_string(leave.absence.count()) + " ms as " + leave.instance + ", " +
                state.RunningText());
    return leave;
}

CLeave CablePull(CInstrumentState& state, const CInstrumentConfig& config, uint32_t absenceMs,
                 uint64_t leaves)
{
    CLeave leave;
    // Zero is tested first because it means no return at all, not a return after 0 ms; the
    // instance stays empty.
    if (absenceMs == 0) {
        leave.comeBack = false;
        state.stayingAway = true;
        state.Event("off the bus until plugged in again");
        return leave;
    }
    leave.absence = Milliseconds(absenceMs);
    leave.instance = InstanceFor(state, config, leave.absence, leaves);
    state.Event("plugged in again in " + std::to_string(absenceMs) + " ms as " + leave.instance);
    return leave;
}

} // namespace VirtualOrbit
