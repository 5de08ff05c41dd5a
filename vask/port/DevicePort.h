#pragma once

#include "holt/port/PortUSBBase.h"
#include "vask/usb/DeviceInfo.h"

namespace Vask::Port {

// A USB-framed port with a device behind it: what the protocol clients ask of
// the port beyond framing. The USB port is one; tests join two back to back.
// GUI thread only.
class CDevicePort : public Holt::Port::CPortUSBBase
{
public:
    // True while a device is open.
    virtual bool IsOpen() const = 0;
    // The open device's record; null when there is no device (the caller must
    // cope with null). Owned by the port, valid until the next event.
    virtual const CDeviceInfo* GetDeviceInfo() const = 0;
};

} // namespace Vask::Port
