#pragma once
// The installed OS, kept in a small text file across runs of the virtual instrument:
//
//   os_installed=1
//   os_version=134
//   os_build=358

#include <cstdint>
#include <string>

namespace VirtualOrbit {

struct COsState
{
    bool installed = true; // false: the OS memory was erased and nothing valid was installed since
    uint16_t version = 0;
    uint16_t build = 0;

    bool operator==(const COsState&) const = default;
};

struct CStateLoad
{
    enum class EStatus
    {
        Loaded,
        Missing,
        Invalid
    };
    EStatus status = EStatus::Missing;
    COsState state;
    std::string error; // for Invalid: which line and why
};

// Reads the file; a file that does not exist is Missing, not an error.
CStateLoad LoadState(const std::string& path);
// Replaces the file as a whole (a temporary beside it, then a rename). False with a reason.
bool SaveState(const std::string& path, const COsState& state, std::string* error);

} // namespace VirtualOrbit
