#pragma once

#include <cstdint>

#include "vask/usb/USBResult.h"

namespace Vask::USB {

// How the manager reports to its owner, the device factory. All on the GUI thread except
// OnGeneralError, which the interrupt listener also calls (code 15).
class IFactoryCallback
{
public:
    // A device was found and queried into the slot.
    virtual void OnArrival(uint8_t slot) = 0;
    // The slot's device is gone and the slot is free.
    virtual void OnRemoval(uint8_t slot) = 0;
    // A failure concerning the slot's device; code 2 when another application holds it.
    virtual void OnDeviceError(uint8_t slot, const CUSBResult& result) = 0;
    // A failure tied to no device (codes 12, 15, 16).
    virtual void OnGeneralError(const CUSBResult& result) = 0;

protected:
    ~IFactoryCallback() = default;
};

} // namespace Vask::USB
