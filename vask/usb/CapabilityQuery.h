#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/DriverInterface.h"
#include "platform/Windows.h"
#include "vask/usb/DeviceInfo.h"
#include "vask/usb/FactoryCallback.h"

namespace Vask::USB {

// The maker's USB vendor identifier (the driver's): a device's vendorId until its descriptor
// says otherwise.
inline constexpr uint16_t kMakerVendorId = Driver::kMakerVendorId;

enum ECapabilityQuery
{
    QueryFilled = 0, // the record was filled
    QueryInUse = 1,  // another application holds the device (last error ERROR_ACCESS_DENIED)
    QueryFailed = 2, // any other failure; the record is untouched
};

// Reads what the device at `path`, found under `interfaceClass`, is into `info` (all but its
// slotIndex and inUse). Every step after the open that fails leaves that field's default. A
// class outside the driver's table is reported to `owner` (code 12); so is, as code 1 for the
// slot, an open that fails for another reason than the device having gone, and a device that
// lets a request time out: it is asked nothing more and fails. Never throws; GUI thread.
ECapabilityQuery QueryDeviceCapabilities(const std::string& path, const GUID& interfaceClass,
                                         CDeviceInfo& info, IFactoryCallback& owner);

// One device-to-host control transfer on the open device `h`, through the driver: the number
// of data bytes placed in `out` (at most `length`), or nothing when it failed (last error set).
std::optional<DWORD> ControlTransferIn(HANDLE h, uint8_t type, uint8_t request, uint16_t value,
                                       uint16_t index, uint16_t length, uint8_t* out);

} // namespace Vask::USB
