#pragma once
// Resources linked into the executable. An assembler file of the program includes
// "platform/linux/Resources.inc" (through orbit_embed_resources) and lists them with its macros; each becomes one record in the
// section "orbit_resources", which FindResourceA searches.

#include <cstdint>
#include <span>

namespace Platform {

// `type` and `name` are either small integers (as MAKEINTRESOURCEA gives) or strings.
struct ResourceRecord
{
    const char* type;
    const char* name;
    const uint8_t* begin;
    const uint8_t* end;
};

// The records of the executable (empty when it links none).
std::span<const ResourceRecord> LinkedResources();

} // namespace Platform
