#pragma once
// What the program and the vendor USB driver agree on: the driver's I/O-control codes and its
// four device-interface classes. The program's transport, the stand-in driver, the device side
// of the virtual bus and their tests all take them from here.

#include "platform/Windows.h"

#include <cstdint>

namespace Driver {

// All buffered, device type 0x22, any access.
constexpr DWORD DriverIoControl(DWORD function)
{
    return CTL_CODE(FILE_DEVICE_UNKNOWN, function, METHOD_BUFFERED, FILE_ANY_ACCESS);
}

inline constexpr DWORD IOCTL_REGISTER_EVENT = DriverIoControl(0x800);     // 0x222000: in an event handle
inline constexpr DWORD IOCTL_UNREGISTER_EVENT = DriverIoControl(0x801);   // 0x222004: in an event handle
inline constexpr DWORD IOCTL_READ_INTERRUPT = DriverIoControl(0x803);     // 0x22200C: out one 16-byte record
inline constexpr DWORD IOCTL_GET_IDENTIFICATION = DriverIoControl(0x820); // 0x222080: out up to 255 bytes
inline constexpr DWORD IOCTL_GET_MANUFACTURER_INDEX = DriverIoControl(0x830); // 0x2220C0: out 1 byte
inline constexpr DWORD IOCTL_GET_PRODUCT_INDEX = DriverIoControl(0x831);      // 0x2220C4: out 1 byte
inline constexpr DWORD IOCTL_GET_THIRD_STRING_INDEX = DriverIoControl(0x832); // 0x2220C8: out 1 byte
inline constexpr DWORD IOCTL_GET_KIND_INDEX = DriverIoControl(0x833);         // 0x2220CC: out 1 byte
inline constexpr DWORD IOCTL_GET_INTERFACE_NUMBER = DriverIoControl(0x834);   // 0x2220D0: out 2 bytes
inline constexpr DWORD IOCTL_CONTROL_TRANSFER = DriverIoControl(0x840);       // 0x222100: in setup, out data

static_assert(IOCTL_REGISTER_EVENT == 0x222000 && IOCTL_UNREGISTER_EVENT == 0x222004);
static_assert(IOCTL_READ_INTERRUPT == 0x22200C && IOCTL_GET_IDENTIFICATION == 0x222080);
static_assert(IOCTL_GET_MANUFACTURER_INDEX == 0x2220C0 && IOCTL_GET_KIND_INDEX == 0x2220CC);
static_assert(IOCTL_GET_INTERFACE_NUMBER == 0x2220D0 && IOCTL_CONTROL_TRANSFER == 0x222100);

// The maker's USB vendor identifier: the driver serves the maker's devices only.
inline constexpr uint16_t kMakerVendorId = 0xF0A7;
// The text the driver identifies itself with.
inline constexpr char kIdentification[] = "QUELTUSB";
// Size of one interrupt record, and of the buffers of both bulk pipes.
inline constexpr DWORD kInterruptRecordSize = 16;
inline constexpr DWORD kMaxTransferSize = 0xC000;

// The four device-interface classes, in the order the program looks for them.
inline constexpr GUID kGuidGenericControl = {
    0x5E1F0A27, 0x93C4, 0x4B6D, {0x8E, 0x21, 0x7A, 0x3C, 0x9D, 0x5B, 0x0F, 0x14}};
inline constexpr GUID kGuidGenericTrace = {
    0xA0D4E3B8, 0x1F62, 0x4C97, {0x9B, 0x3E, 0x64, 0xC2, 0xF8, 0x10, 0x7D, 0x5A}};
inline constexpr GUID kGuidLattice = {
    0x3B9E7C15, 0xD0A8, 0x4F23, {0xA6, 0xE4, 0x19, 0xF5, 0xB2, 0xC8, 0xE3, 0x70}};
inline constexpr GUID kGuidEmber = {
    0x00873FDF, 0x61A8, 0x11D1, {0xAA, 0x5E, 0x00, 0xC0, 0x4F, 0xB1, 0x72, 0x8B}};

} // namespace Driver
