/*
 * Decides whether a device record satisfies a filter on product and processor.
 */
#include "vask/usb/DeviceFilter.h"

#include <algorithm>

bool Matches(const CDeviceInfo& info, const CDeviceFilter& filter)
{
    // The wildcard counts at any position; an empty list matches nothing.
    const auto& ids = filter.productIds;
    const bool product = std::find(ids.begin(), ids.end(), kAnyProduct) != ids.end() ||
                         std::find(ids.begin(), ids.end(), info.productId) != ids.end();
    return product && (filter.processor == kAnyProcessor || filter.processor == info.processor);
}
