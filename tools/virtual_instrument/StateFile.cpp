/*
 * Loads and saves the installed OS as lines of key=value text. LoadState checks each line as it
 * reads and stops at the first problem, then checks that the keys it needs were all present.
 * SaveState writes a complete temporary file and renames it over the old one, so a failed write
 * leaves the previous state in place.
 */
#include "tools/virtual_instrument/StateFile.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>

namespace VirtualOrbit {

namespace {

bool ParseNumber(const std::string& text, uint32_t limit, uint32_t& out)
{
    uint32_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars accepts no sign or leading space for an unsigned value and stops at the first
    // other character, so the end check rejects "12x". A value past 32 bits sets ec, and 70000
    // fails a limit of 65535. `out` is left untouched on failure.
    if (ec != std::errc() || end != text.data() + text.size() || text.empty() || value > limit)
        return false;
    out = value;
    return true;
}

} // namespace

CStateLoad LoadState(const std::string& path)
{
    CStateLoad result;
    std::ifstream in(path);
    if (!in) {
        // Only a file that is not there counts as Missing; one that exists but cannot be opened is
        // Invalid, so it is not mistaken for a first run.
        if (errno == ENOENT) {
            result.status = CStateLoad::EStatus::Missing;
        } else {
            result.status = CStateLoad::EStatus::Invalid;
            result.error = path + ": " + std::strerror(errno);
        }
        return result;
    }
    auto fail = [&](int line, const std::string& why) {
        result.status = CStateLoad::EStatus::Invalid;
        result.error = path + ":" + std::to_string(line) + ": " + why;
        return result;
    };
    bool haveInstalled = false, haveVersion = false, haveBuild = false;
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        // getline removes only the newline, so a file with CRLF line endings would otherwise fail
        // on every number.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty() || line[0] == '#')
            continue;
        const auto eq = line.find('=');
        if (eq == std::string::npos)
            return fail(number, "expected key=value");
        // Split at the first '=' without trimming: "os_build = 358" gives the key "os_build " with
        // a trailing space and is refused as unknown. When a key is repeated, the last value wins.
        const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        uint32_t n = 0;
        if (key == "os_installed") {
            if (!ParseNumber(value, 1, n))
                return fail(number, "os_installed must be 0 or 1");
            result.state.installed = n == 1;
            haveInstalled = true;
        } else if (key == "os_version" || key == "os_build") {
            if (!ParseNumber(value, 0xFFFF, n))
                return fail(number, key + " must be a number from 0 to 65535");
            (key == "os_version" ? result.state.version : result.state.build) = uint16_t(n);
            (key == "os_version" ? haveVersion : haveBuild) = true;
        } else {
            return fail(number, "unknown key " + key);
        }
    }
    // The loop ends in the same way at the end of the file and on a read error; bad() tells them
    // apart, so a partly read file is not accepted.
    if (in.bad())
        return fail(0, "read error");
    // os_installed=0 is enough by itself and leaves version and build at 0 unless they are given;
    // os_installed=1 needs both.
    if (!haveInstalled || (result.state.installed && (!haveVersion || !haveBuild)))
        return fail(0, "os_installed, os_version and os_build are needed");
    result.status = CStateLoad::EStatus::Loaded;
    return result;
}

bool SaveState(const std::string& path, const COsState& state, std::string* error)
{
    const std::string temporary = path + ".tmp";
    {
        std::ofstream out(temporary, std::ios::trunc);
        out << "# Kelo Orbit 3 virtual instrument: the installed OS\n"
            << "os_installed=" << (state.installed ? 1 : 0) << "\n"
            << "os_version=" << state.version << "\n"
            << "os_build=" << state.build << "\n";
        // Closed before the check because buffered text may reach the disk only now, and a full
        // disk would show up here.
        out.close();
        if (!out) {
            if (error)
                *error = "cannot write " + temporary + ": " + std::strerror(errno);
            std::remove(temporary.c_str());
            return false;
        }
    }
    if (std::rename(temporary.c_str(), path.c_str()) != 0) {
        if (error)
            *error = "cannot replace " + path + ": " + std::strerror(errno);
        std::remove(temporary.c_str());
        return false;
    }
    return true;
}

} // namespace VirtualOrbit
