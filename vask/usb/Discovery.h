#pragma once

#include "vask/usb/DeviceList.h"
#include "vask/usb/FactoryCallback.h"

namespace Vask::USB {

// Replaces the list's contents by the present device interfaces of the driver's classes, in
// class order. A class or member that cannot be enumerated is reported to `owner` (code 16,
// with the system error) and skipped. GUI thread (the manager's refresh).
void BuildDeviceList(CUSBDeviceDriverList& list, IFactoryCallback& owner);

} // namespace Vask::USB
