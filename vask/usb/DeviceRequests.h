#pragma once
// The USB requests of the capability query, as the program sends them through the driver's
// control transfer and the instrument answers them: the setup packet's fields by name.
// Every request reads from the device (direction in); numbers are little-endian.

#include <cstdint>

namespace Vask::USB {

// bmRequestType: a standard request, a vendor request to the device, one to an interface.
enum ERequestType : uint8_t
{
    REQUEST_TYPE_STANDARD = 0x80,
    REQUEST_TYPE_VENDOR_DEVICE = 0xC0,
    REQUEST_TYPE_VENDOR_INTERFACE = 0xC1,
};

// The standard request the query uses, and the descriptor types it asks for (wValue's high
// byte; the low byte is the descriptor's index). Strings are asked for in US English.
inline constexpr uint8_t kGetDescriptor = 6;
inline constexpr uint8_t kDescriptorDevice = 1;
inline constexpr uint8_t kDescriptorString = 3;
inline constexpr uint16_t kLanguageUsEnglish = 0x0409;

// Vendor requests to the device (wValue and wIndex 0), named after the device record's field
// each fills: two bytes each, four for the send-buffer size.
enum EVendorRequest : uint8_t
{
    VENDOR_REQUEST_VALUE_0 = 0,
    VENDOR_REQUEST_VALUE_1 = 1,
    VENDOR_REQUEST_IMAGE_KIND = 2,
    VENDOR_REQUEST_BUILD_KIND = 3,
    VENDOR_REQUEST_OS_VERSION = 4,
    VENDOR_REQUEST_OS_BUILD = 5,
    VENDOR_REQUEST_BUFFER_SIZE = 8, // vendorValue8: the size of the clients' send buffers
};

// Vendor requests to an interface (wIndex the interface number).
enum EInterfaceRequest : uint8_t
{
    INTERFACE_REQUEST_TEXT = 6,      // the interface's text, at most 254 bytes
    INTERFACE_REQUEST_PROCESSOR = 9, // two bytes: 0 "Main", 1 "Trace", 2 "DSP Monitor"
};

} // namespace Vask::USB
