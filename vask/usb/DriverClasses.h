#pragma once

#include <cstdint>

#include "platform/DriverInterface.h"

namespace Vask::USB {

// What a device found under one of the driver's interface classes is, until its own
// descriptors say more.
struct CDriverClass
{
    GUID guid;
    const char* productName;
    int32_t productType; // kNoProductType when the class names no product
    const char* kindText;
    bool usesInterruptEvents;
};

inline constexpr int32_t kNoProductType = 0xFFFF;

// The driver's classes, in the order discovery visits them.
inline constexpr CDriverClass kDriverClasses[] = {
    {Driver::kGuidGenericControl, "Quelta Generic USB Driver", 3, "Control", true},
    {Driver::kGuidGenericTrace, "Quelta Generic Trace USB Driver", kNoProductType, "Trace", true},
    {Driver::kGuidLattice, "Kelo Lattice", 2, "Control", true},
    {Driver::kGuidEmber, "Kelo Ember", 1, "Control", false},
};

// The table's entry for the class, or null for a class outside it.
const CDriverClass* FindDriverClass(const GUID& guid);

} // namespace Vask::USB
