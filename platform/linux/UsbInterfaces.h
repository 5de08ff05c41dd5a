#pragma once
// The maker's device interfaces on USB, as the driver lists and opens them: every interface of
// vendor-specific class of a device with the maker's vendor identifier, named
// "usb:<bus>-<port path>:<configuration>.<interface>" (its sysfs name), which stays the same
// while the device stays in the same port, across its own restarts.

#include "platform/Windows.h"

#include <cstdint>
#include <string>
#include <vector>

struct libusb_device;

namespace Platform::Usb {

inline constexpr char kUsbPathPrefix[] = "usb:";

struct CUsbInterface
{
    std::string path;
    GUID interfaceClass; // by bInterfaceSubClass: 0x01 the trace class, anything else the generic
    uint8_t interfaceNumber = 0;
    libusb_device* device = nullptr; // referenced while the list that holds it lives
};

// The interfaces present now, in path order; empty when libusb cannot start. Any thread.
// Reads what the system already knows of each device: nothing is opened.
class CUsbInterfaceList
{
public:
    CUsbInterfaceList();
    ~CUsbInterfaceList();
    CUsbInterfaceList(const CUsbInterfaceList&) = delete;
    CUsbInterfaceList& operator=(const CUsbInterfaceList&) = delete;

    const std::vector<CUsbInterface>& Interfaces() const { return m_interfaces; }
    const CUsbInterface* Find(const std::string& path) const;

private:
    std::vector<CUsbInterface> m_interfaces;
};

bool IsUsbPath(const char* path);

} // namespace Platform::Usb
