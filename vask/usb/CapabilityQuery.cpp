/*
 * Finds out what one USB device is by opening its path and questioning it through the driver, then
 * hands the answers back in a device record. QueryDeviceCapabilities starts a local record with
 * defaults, adds what the driver class table gives, and lets the device's own answers overwrite
 * both. The caller's record is assigned only at the end, so a failed query leaves it as it was.
 * Control transfers of one query share a CQuery, whose time-out flag turns the later ones into
 * immediate failures. Identification must come before the reads, and the flag must be checked
 * before the record is accepted.
 */
#include "vask/usb/CapabilityQuery.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <wx/translation.h>

#include "platform/DriverInterface.h"
#include "vask/usb/DeviceRequests.h"
#include "vask/usb/DriverClasses.h"

namespace Vask::USB {

std::optional<DWORD> ControlTransferIn(HANDLE h, uint8_t type, uint8_t request, uint16_t value,
                                       uint16_t index, uint16_t length, uint8_t* out)
{
    // A USB setup packet, its 16-bit fields low byte first: a length of 255 goes out as FF 00. It
    // is the input buffer; the device's data arrives in the output buffer.
    uint8_t setup[8] = {type,
                        request,
                        uint8_t(value),
                        uint8_t(value >> 8),
                        uint8_t(index),
                        uint8_t(index >> 8),
                        uint8_t(length),
                        uint8_t(length >> 8)};
    DWORD n = 0;
    if (!DeviceIoControl(h, Driver::IOCTL_CONTROL_TRANSFER, setup, sizeof setup, out, length, &n, nullptr))
        return std::nullopt;
    // Capped so that callers can use the count as a bound on their buffer.
    return std::min<DWORD>(n, length);
}

namespace {

// A descriptor request carries the descriptor type in the high byte of its value and the index in
// the low byte, here 0.
constexpr uint16_t kDeviceDescriptor = uint16_t(kDescriptorDevice << 8);
constexpr uint16_t kDeviceDescriptorLength = 18;
constexpr uint16_t kStringDescriptor = uint16_t(kDescriptorString << 8);
constexpr uint16_t kTextLength = 255;

constexpr uint16_t kUnknown16 = 0xFFFF;
const char* const kDefaultManufacturer = "Quelta Works";

// ISO 8859-1 gives each byte the code point of the same number, so bytes above 0x7F convert too.
// The length is explicit, so no terminator is needed.
wxString Text8(const uint8_t* bytes, size_t n)
{
    return wxString(reinterpret_cast<const char*>(bytes), wxConvISO8859_1, n);
}

// Borrows the handle and never closes it. The time-out flag is never reset, so each query needs a
// new object.
class CQuery
{
public:
    explicit CQuery(HANDLE h) : m_h(h) { }

    // After the first request that timed out none is asked: a device that holds its requests
    // would otherwise hold the GUI thread for the driver's answer time once per request.
    std::optional<DWORD> Control(uint8_t type, uint8_t request, uint16_t value, uint16_t index,
                                 uint16_t length, uint8_t* out)
    {
        // Leaves the same last error as a real time-out, so callers need no separate case for a
        // skipped transfer.
        if (m_timedOut) {
            SetLastError(ERROR_SEM_TIMEOUT);
            return std::nullopt;
        }
        const auto n = ControlTransferIn(m_h, type, request, value, index, length, out);
        if (!n && GetLastError() == ERROR_SEM_TIMEOUT)
            m_timedOut = true;
        return n;
    }
    bool TimedOut() const { return m_timedOut; }

    // A little-endian value of exactly `size` bytes (2 or 4).
    std::optional<uint32_t> Value(uint8_t type, uint8_t request, uint16_t index, uint16_t size)
    {
        // Zeroed so that a 2-byte answer leaves the upper half 0: bytes 34 12 give 0x1234.
        uint8_t out[4] = {};
        const auto n = Control(type, request, 0, index, size, out);
        // A short answer is refused, as its missing bytes would otherwise read as zeros.
        if (!n || *n != size)
            return std::nullopt;
        return uint32_t(out[0]) | uint32_t(out[1]) << 8 | uint32_t(out[2]) << 16 | uint32_t(out[3]) << 24;
    }

    std::optional<uint16_t> Vendor16(uint8_t request)
    {
        const auto v = Value(REQUEST_TYPE_VENDOR_DEVICE, request, 0, 2);
        return v ? std::optional<uint16_t>(uint16_t(*v)) : std::nullopt;
    }

    // The string descriptor whose index the I/O control gives: its length first, then the
    // descriptor, taking the low byte of each UTF-16 character. Index 0 names no string.
    std::optional<wxString> String(DWORD code)
    {
        uint8_t index = 0;
        DWORD n = 0;
        if (!DeviceIoControl(m_h, code, nullptr, 0, &index, 1, &n, nullptr) || n != 1 || index == 0)
            return std::nullopt;
        // The low byte of kStringDescriptor is 0, so adding an index of up to 255 cannot carry
        // into the type.
        const uint16_t value = uint16_t(kStringDescriptor + index);
        uint8_t head[2] = {};
        const auto first = Control(REQUEST_TYPE_STANDARD, kGetDescriptor, value, kLanguageUsEnglish, 2, head);
        // One byte is enough, because only the length in head[0] is used.
        if (!first || *first < 1)
            return std::nullopt;
        uint8_t buffer[kTextLength] = {};
        const auto got = Control(REQUEST_TYPE_STANDARD, kGetDescriptor, value, kLanguageUsEnglish,
                                 std::min<uint16_t>(head[0], kTextLength), buffer);
        if (!got || *got == 0)
            return std::nullopt;
        wxString text;
        // Skips the length and type bytes, then takes every second byte: an answer of 6 bytes
        // gives two characters, from buffer[2] and buffer[4].
        for (DWORD i = 2; i < *got; i += 2)
            text += Text8(&buffer[i], 1);
        return text;
    }

    bool Identified()
    {
        char id[kTextLength] = {};
        DWORD n = 0;
        if (!DeviceIoControl(m_h, Driver::IOCTL_GET_IDENTIFICATION, nullptr, 0, id, sizeof id, &n, nullptr))
            return false;
        n = std::min<DWORD>(n, sizeof id);
        // The lengths must match exactly, so neither a prefix nor an answer with a counted
        // terminator passes.
        return n == std::strlen(Driver::kIdentification) && std::memcmp(id, Driver::kIdentification, n) == 0;
    }

    std::optional<uint16_t> InterfaceNumber()
    {
        uint8_t number[2] = {};
        DWORD n = 0;
        if (!DeviceIoControl(m_h, Driver::IOCTL_GET_INTERFACE_NUMBER, nullptr, 0, number, 2, &n, nullptr) ||
            n != 2)
            return std::nullopt;
        return uint16_t(number[0] | number[1] << 8);
    }

private:
    HANDLE m_h;
    bool m_timedOut = false;
};

// An open that failed because the device has just gone is no news: its removal follows.
bool DeviceGone(DWORD error)
{
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_DEVICE_NOT_CONNECTED;
}

// Everything the query fills, in the record's terms.
void ReadIdentified(CQuery& q, CDeviceInfo& r)
{
    uint8_t descriptor[kDeviceDescriptorLength] = {};
    constexpr DWORD kIdProductEnd = 12; // idVendor at 8, idProduct at 10
    // An answer cut short after the product is still used; below 12 bytes both identifiers keep
    // their defaults.
    if (const auto n = q.Control(REQUEST_TYPE_STANDARD, kGetDescriptor, kDeviceDescriptor, 0,
                                 kDeviceDescriptorLength, descriptor);
        n && *n >= kIdProductEnd) {
        r.vendorId = uint16_t(descriptor[8] | descriptor[9] << 8);
        r.productId = descriptor[10] | descriptor[11] << 8;
    }
    if (auto s = q.String(Driver::IOCTL_GET_MANUFACTURER_INDEX))
        r.manufacturer = *s;
    if (auto s = q.String(Driver::IOCTL_GET_PRODUCT_INDEX))
        r.productName = *s;
    if (auto s = q.String(Driver::IOCTL_GET_KIND_INDEX))
        r.kindText = *s;
    // Both requests below address the interface by this number, so without it their fields keep
    // the defaults.
    if (const auto number = q.InterfaceNumber()) {
        r.interfaceNumber = *number;
        if (const auto v = q.Value(REQUEST_TYPE_VENDOR_INTERFACE, INTERFACE_REQUEST_PROCESSOR, *number, 2))
            r.processor = int32_t(*v);
        uint8_t text[kTextLength] = {};
        // The count is capped at 254, so a full answer of 255 bytes loses its last one.
        if (const auto n = q.Control(REQUEST_TYPE_VENDOR_INTERFACE, INTERFACE_REQUEST_TEXT, 0, *number,
                                     kTextLength, text))
            r.interfaceText = Text8(text, std::min<DWORD>(*n, kTextLength - 1));
    }
    if (const auto v = q.Value(REQUEST_TYPE_VENDOR_DEVICE, VENDOR_REQUEST_BUFFER_SIZE, 0, 4))
        r.vendorValue8 = *v;
    if (const auto v = q.Vendor16(VENDOR_REQUEST_OS_VERSION))
        r.osVersion = *v;
    if (const auto v = q.Vendor16(VENDOR_REQUEST_OS_BUILD))
        r.osBuild = *v;
    if (auto s = q.String(Driver::IOCTL_GET_THIRD_STRING_INDEX))
        r.extraText = *s;
    if (const auto v = q.Vendor16(VENDOR_REQUEST_IMAGE_KIND))
        r.imageKind = *v;
    if (const auto v = q.Vendor16(VENDOR_REQUEST_BUILD_KIND))
        r.buildKind = *v;
    if (const auto v = q.Vendor16(VENDOR_REQUEST_VALUE_1))
        r.vendorValue1 = *v;
    if (const auto v = q.Vendor16(VENDOR_REQUEST_VALUE_0))
        r.vendorValue0 = *v;
}

bool ProductWithoutInterruptEvents(int32_t product)
{
    return product == 3 || product == 4 || product == 5;
}

} // namespace

ECapabilityQuery QueryDeviceCapabilities(const std::string& path, const GUID& interfaceClass,
                                         CDeviceInfo& info, IFactoryCallback& owner)
{
    CDeviceInfo r(info.slotIndex);
    r.manufacturer = kDefaultManufacturer;
    // The product name may stand in a message to the user.
    r.productName = r.extraText = r.kindText = r.interfaceText = _("(unknown)");
    r.vendorId = kMakerVendorId;
    r.interfaceNumber = kUnknown16;
    r.processor = -1;
    r.vendorValue0 = r.vendorValue1 = r.imageKind = r.buildKind = r.osVersion = r.osBuild = kUnknown16;
    r.vendorValue8 = 0;

    const CDriverClass* driverClass = FindDriverClass(interfaceClass);
    // Decided before the open, so a device of an unknown class is never touched.
    if (!driverClass) {
        owner.OnGeneralError({ResultUndefinedProductType, 0});
        return QueryFailed;
    }
    r.productName = driverClass->productName;
    r.productId = driverClass->productType;
    r.kindText = driverClass->kindText;
    r.usesInterruptEvents = driverClass->usesInterruptEvents;

    // Share mode 0 asks for exclusive use, so the open fails while another handle is open.
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        // Saved at once and set again before returning, since the callback may change the last
        // error.
        const DWORD error = GetLastError();
        if (error == ERROR_ACCESS_DENIED)
            return QueryInUse;
        if (!DeviceGone(error))
            owner.OnDeviceError(info.slotIndex, {ResultOpenFailed, error});
        SetLastError(error);
        return QueryFailed;
    }
    CQuery query(h);
    r.notIdentified = !query.Identified();
    // An unidentified device is sent no control transfers; the query still succeeds, with the
    // defaults and notIdentified set.
    if (!r.notIdentified)
        ReadIdentified(query, r);
    // The reads ignore their own failures, so a time-out shows only here, and the partly filled
    // record is dropped. The handle is closed before the owner is called.
    if (query.TimedOut()) {
        CloseHandle(h);
        owner.OnDeviceError(info.slotIndex, {ResultOpenFailed, ERROR_SEM_TIMEOUT});
        SetLastError(ERROR_SEM_TIMEOUT);
        return QueryFailed;
    }
    // Must follow the reads, because the descriptor's product may have replaced the one from the
    // class table.
    if (ProductWithoutInterruptEvents(r.productId))
        r.usesInterruptEvents = false;
    CloseHandle(h);

    r.slotIndex = info.slotIndex;
    // The local record starts with inUse false, so the caller's value is carried over before the
    // assignment replaces it.
    r.inUse = info.inUse;
    info = r;
    return QueryFilled;
}

} // namespace Vask::USB
