/*
 * Allocates a slot's two transfer buffers once, at full transfer size, and clears its state for
 * reuse; Reset only forgets the handle, so it must be closed first.
 */
#include "vask/usb/DeviceSlot.h"

namespace Vask::USB {

CDeviceSlot::CDeviceSlot(uint8_t slotIndex)
    : index(slotIndex), readBuffer(std::make_unique<uint8_t[]>(Driver::kMaxTransferSize)),
      writeBuffer(std::make_unique<uint8_t[]>(Driver::kMaxTransferSize))
{ }

void CDeviceSlot::Reset()
{
    path.clear();
    handle = INVALID_HANDLE_VALUE;
    open = starting = readPending = writePending = syncWritePending = completesOnPort = closing = suspended = false;
    failedReadError = 0;
    writeContext = 0;
    writeId = -1;
    info.reset();
}

} // namespace Vask::USB
