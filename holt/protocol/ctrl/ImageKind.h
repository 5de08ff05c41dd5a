#pragma once

#include <cstdint>

namespace Holt::Protocol::Ctrl {

// The kind of firmware an instrument runs or is asked about: an 8-bit code on
// the wire, held as a 32-bit value. The device-capabilities record uses the
// same codes. Other values have no name.
enum EImageKind : uint32_t
{
    IMAGE_KIND_OS = 0,     // the instrument's normal operating system
    IMAGE_KIND_TEST = 1,   // test firmware
    IMAGE_KIND_UPDATE = 4, // the update-mode firmware that accepts a new OS image
};

} // namespace Holt::Protocol::Ctrl
