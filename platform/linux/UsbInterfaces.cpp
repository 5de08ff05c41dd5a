// Listing the maker's USB interfaces from libusb's device list.
#include "platform/linux/UsbInterfaces.h"

#include "platform/DriverInterface.h"
#include "platform/linux/LibusbContext.h"

#include <algorithm>
#include <cstring>
#include <libusb.h>

namespace Platform::Usb {

namespace {

// Lists the vendor-specific interfaces of the maker's USB devices and finds them by path. The
// constructor walks libusb's device list once and fills m_interfaces, which does not change
// afterwards. An entry carries a device reference of its own, taken there and given back in the
// destructor.
constexpr uint8_t kVendorSpecificClass = 0xFF;
constexpr uint8_t kTraceSubClass = 0x01;
// USB allows at most 7 tiers of hubs below the root.
constexpr int kMaxPortDepth = 7;

// Joins bus, ports, configuration and interface: bus 3, ports 1 and 4, configuration 1, interface
// 0 give "usb:3-1.4:1.0". A depth of 0 or a negative error code leaves the port part empty.
std::string PathOf(libusb_device* device, uint8_t configuration, uint8_t interface)
{
    uint8_t ports[kMaxPortDepth];
    const int depth = libusb_get_port_numbers(device, ports, kMaxPortDepth);
    std::string path = kUsbPathPrefix + std::to_string(libusb_get_bus_number(device)) + "-";
    for (int i = 0; i < depth; ++i)
        path += (i ? "." : "") + std::to_string(ports[i]);
    return path + ":" + std::to_string(configuration) + "." + std::to_string(interface);
}

} // namespace

bool IsUsbPath(const char* path)
{
    // sizeof counts the closing zero, so 4 characters are compared.
    return std::strncmp(path, kUsbPathPrefix, sizeof kUsbPathPrefix - 1) == 0;
}

CUsbInterfaceList::CUsbInterfaceList()
{
    libusb_context* context = LibusbContext();
    if (!context)
        return;
    libusb_device** devices = nullptr;
    // Negative on failure: the loop is then skipped, and there is no list to free.
    const ssize_t count = libusb_get_device_list(context, &devices);
    for (ssize_t i = 0; i < count; ++i) {
        libusb_device* device = devices[i];
        libusb_device_descriptor descriptor{};
        if (libusb_get_device_descriptor(device, &descriptor) != 0 || descriptor.idVendor != Driver::kMakerVendorId)
            continue;
        libusb_config_descriptor* config = nullptr;
        // Fails for a device that is not configured, for example; nothing has been allocated yet,
        // so moving on leaks nothing.
        if (libusb_get_active_config_descriptor(device, &config) != 0)
            continue;
        for (int n = 0; n < config->bNumInterfaces; ++n) {
            const libusb_interface& interface = config->interface[n];
            if (interface.num_altsetting < 1)
                continue;
            // The first alternate setting alone decides the class and subclass.
            const libusb_interface_descriptor& setting = interface.altsetting[0];
            if (setting.bInterfaceClass != kVendorSpecificClass)
                continue;
            CUsbInterface entry;
            entry.path = PathOf(device, config->bConfigurationValue, setting.bInterfaceNumber);
            entry.interfaceClass =
                setting.bInterfaceSubClass == kTraceSubClass ? Driver::kGuidGenericTrace : Driver::kGuidGenericControl;
            entry.interfaceNumber = setting.bInterfaceNumber;
            // Freeing the list below drops its references; this one keeps the device alive for the
            // entry.
            entry.device = libusb_ref_device(device);
            m_interfaces.push_back(std::move(entry));
        }
        libusb_free_config_descriptor(config);
    }
    if (count >= 0)
        libusb_free_device_list(devices, 1);
    // Text order, not number order: "usb:10-1:1.0" comes before "usb:2-1:1.0".
    std::sort(m_interfaces.begin(), m_interfaces.end(),
              [](const CUsbInterface& a, const CUsbInterface& b) { return a.path < b.path; });
}

CUsbInterfaceList::~CUsbInterfaceList()
{
    for (auto& entry : m_interfaces)
        libusb_unref_device(entry.device);
}

// The pointer leads into m_interfaces and is good as long as the list lives; nullptr when no path
// matches exactly.
const CUsbInterface* CUsbInterfaceList::Find(const std::string& path) const
{
    for (const auto& entry : m_interfaces)
        if (entry.path == path)
            return &entry;
    return nullptr;
}

} // namespace Platform::Usb
