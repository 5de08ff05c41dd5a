/*
 * Decides which OS the instrument has at start, after erases and after a restart, and writes each
 * change to the state file. The functions that change a running instrument copy the OS first,
 * alter the state, then let KeepChange compare the two. The flash memory's erased flags and
 * verified image drive the outcome: a valid image replaces the OS, while an erase without one
 * removes it.
 */
#include "tools/virtual_instrument/Installer.h"

#include "image/BinFile.h"
#include "image/CabFile.h"

namespace VirtualOrbit {

bool StartingOs(const CInstrumentConfig& config, COsState& os, std::string* error)
{
    auto fail = [&](const std::string& why) {
        if (error)
            *error = why;
        return false;
    };
    // Later sources override earlier ones: fresh OS, state file, then settings. A file with
    // version 134 and build 358 plus a configured build of 400 gives version 134, build 400.
    os = COsState{true, kFreshOsVersion, kFreshOsBuild};
    if (!config.stateFile.empty()) {
        const CStateLoad load = LoadState(config.stateFile);
        if (load.status == CStateLoad::EStatus::Invalid)
            return fail("state file " + load.error);
        if (load.status == CStateLoad::EStatus::Loaded)
            os = load.state;
    }
    if (config.osVersion || config.osBuild) {
        // Naming a version or build implies an OS, even where the state file says none is
        // installed.
        os.installed = true;
        os.version = config.osVersion.value_or(os.version);
        os.build = config.osBuild.value_or(os.build);
    }
    std::string saveError;
    // Saved even when nothing was overridden, which creates a file that did not exist yet.
    if (!config.stateFile.empty() && !SaveState(config.stateFile, os, &saveError))
        return fail(saveError);
    return true;
}

namespace {

// The OS lives in the memory the update erases: from the first erase on there is none to run,
// to report or to come back to after a loss of power, until an image is installed.
void LoseErasedOs(CInstrumentState& state)
{
    // The installed check makes this take effect once per loss, so calling it after every request
    // does not repeat the event.
    if (!state.os.installed || !state.flash.ErasedSinceInstall())
        return;
    state.os.installed = false;
    state.Event("the OS memory is erased: no OS to run until an image is installed");
}

void KeepChange(CInstrumentState& state, const COsState& before, const std::string& stateFile)
{
    std::string error;
    // A failed save becomes an event only; the change in memory stands.
    if (!(state.os == before) && !stateFile.empty() && !SaveState(stateFile, state.os, &error))
        state.Event("cannot keep the state: " + error);
}

} // namespace

void ForgetErasedOs(CInstrumentState& state, const std::string& stateFile)
{
    const COsState before = state.os;
    LoseErasedOs(state);
    KeepChange(state, before, stateFile);
}

void InstallReceived(CInstrumentState& state, const std::string& stateFile)
{
    const COsState before = state.os;
    bool installed = false;
    if (const auto image = state.flash.VerifiedImage()) {
        const CCabFile cab(image->data(), uint32_t(image->size()));
        // IsValid comes first, so the entry table is consulted only in a container that validates.
        if (!cab.IsValid() || !cab.IsOccupied(0) || cab.GetEntryOffset(0) == 0) {
            state.Event("the received container does not validate; nothing installed");
        } else {
            const CBinFile bin(image->data() + cab.GetEntryOffset(0), cab.GetEntryLength(0));
            if (!bin.Validate()) {
                state.Event("the received OS image does not validate; nothing installed");
            } else {
                // The cast keeps the build in 16 bits: with the fault set, 300 is reported as 301
                // and 65535 as 0.
                const uint16_t build =
                    uint16_t(bin.GetBuild() + (state.faults.wrongBuildAfterRestart ? 1 : 0));
                state.os = COsState{true, bin.GetVersion(), build};
                // Clears the erased flags and the verified image, so the next restart neither
                // installs this again nor takes the OS for erased.
                state.flash.MarkInstalled();
                installed = true;
                state.Event("installed OS " + FormatOsVersion(state.os.version, state.os.build));
            }
        }
    }
    if (!installed)
        LoseErasedOs(state);
    KeepChange(state, before, stateFile);
}

} // namespace VirtualOrbit
