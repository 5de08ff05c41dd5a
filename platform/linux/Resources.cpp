#include "platform/linux/Resources.h"

// Bounds of the section, made by the linker when the executable has one; null otherwise.
extern "C" {
extern const Platform::ResourceRecord __start_orbit_resources[] __attribute__((weak));
extern const Platform::ResourceRecord __stop_orbit_resources[] __attribute__((weak));
}

namespace Platform {

std::span<const ResourceRecord> LinkedResources()
{
    if (!__start_orbit_resources || !__stop_orbit_resources)
        return {};
    return {__start_orbit_resources, __stop_orbit_resources};
}

} // namespace Platform
