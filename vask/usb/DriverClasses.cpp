/*
 * Scans the driver's class table in order; a result points into that static table.
 */
#include "vask/usb/DriverClasses.h"

namespace Vask::USB {

const CDriverClass* FindDriverClass(const GUID& guid)
{
    for (const auto& c : kDriverClasses)
        if (c.guid == guid)
            return &c;
    return nullptr;
}

} // namespace Vask::USB
