#pragma once

#include <cstdint>

namespace Vask::Port {

// Port error codes of the USB port: the USB result code plus 12, so that they
// follow the codes the base port names. Their texts are the USB results' texts.
enum EUSBPortErrorCode : uint32_t
{
    PORT_USB_FIRST = 13,
    PORT_USB_BULK_READ_FAILED = 19,      // a bulk-pipe read did not complete
    PORT_USB_INTERRUPT_READ_FAILED = 21, // an interrupt-pipe read did not complete
    PORT_USB_LAST = 44,
    PORT_USB_UNKNOWN_RESULT = 45, // a USB result without a code of its own
};

} // namespace Vask::Port
