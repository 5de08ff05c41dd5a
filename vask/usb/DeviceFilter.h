#pragma once

#include <cstdint>
#include <vector>

#include "vask/usb/DeviceInfo.h"

inline constexpr int32_t kAnyProduct = -2;
inline constexpr int32_t kAnyProcessor = -2;

// Which devices a user of the transport accepts: any of `productIds` (never empty;
// kAnyProduct stands for every product) on `processor` (kAnyProcessor for every one).
struct CDeviceFilter
{
    std::vector<int32_t> productIds;
    int32_t processor;
};

// True when the record's product is among the filter's and its processor is the filter's.
bool Matches(const CDeviceInfo& info, const CDeviceFilter& filter);
