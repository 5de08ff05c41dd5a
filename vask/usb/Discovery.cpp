/*
 * Walks the driver's interface classes with SetupAPI and refills the device list with the paths of
 * the interfaces present. Each class gets its own device information set, whose members are
 * enumerated by index until the enumeration returns false. ReadPath fetches a member's path
 * through a buffer shared by the members of that class. A failure goes to the owner and costs only
 * that class or member.
 */
#include "vask/usb/Discovery.h"

#include <cstddef>

#include "vask/usb/DriverClasses.h"

namespace Vask::USB {

namespace {

// The record header of a 32-bit process, which the detail's size field must give.
constexpr DWORD kDetailHeaderSize = 5;

// Owns one detail record. Pointer and size change together, so a failed Allocate leaves a null
// record of size 0, from which the next member can start afresh.
class CDetailBuffer
{
public:
    ~CDetailBuffer() { Free(); }
    void Free()
    {
        if (m_detail)
            LocalFree(m_detail);
        m_detail = nullptr;
        m_size = 0;
    }
    bool Allocate(DWORD size)
    {
        Free();
        m_detail = static_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_A>(LocalAlloc(LPTR, size));
        if (!m_detail)
            return false;
        m_size = size;
        m_detail->cbSize = kDetailHeaderSize;
        return true;
    }
    PSP_DEVICE_INTERFACE_DETAIL_DATA_A Get() const { return m_detail; }
    DWORD Size() const { return m_size; }

private:
    PSP_DEVICE_INTERFACE_DETAIL_DATA_A m_detail = nullptr;
    DWORD m_size = 0;
};

// The device path of one member, or false with the failure reported.
bool ReadPath(HDEVINFO set, SP_DEVICE_INTERFACE_DATA& data, CDetailBuffer& buffer, std::string& path,
              IFactoryCallback& owner)
{
    for (;;) {
        DWORD required = 0;
        if (SetupDiGetDeviceInterfaceDetailA(set, &data, buffer.Get(), buffer.Size(), &required, nullptr)) {
            // The path ends at its terminator or at the buffer's end, whichever comes first.
            const char* begin = buffer.Get()->DevicePath;
            // The path follows the 4-byte size field: a 120-byte buffer leaves room for 116
            // characters.
            const size_t room = buffer.Size() - offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath);
            size_t length = 0;
            while (length < room && begin[length] != '\0')
                ++length;
            path.assign(begin, length);
            return true;
        }
        // Saved before Allocate, whose own system calls may change the last error.
        const DWORD error = GetLastError();
        // The first call has no buffer and fails, but tells the size: with 120 required against 0,
        // 120 bytes are allocated and the call is repeated. Insisting on growth keeps the loop
        // from repeating at the same size.
        if (error != ERROR_INSUFFICIENT_BUFFER || required <= buffer.Size() || !buffer.Allocate(required)) {
            owner.OnGeneralError({ResultBuildDeviceListFailed, error});
            return false;
        }
    }
}

} // namespace

void BuildDeviceList(CUSBDeviceDriverList& list, IFactoryCallback& owner)
{
    list.Clear();
    for (const auto& driverClass : kDriverClasses) {
        HDEVINFO set =
            SetupDiGetClassDevsA(&driverClass.guid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
        if (set == INVALID_HANDLE_VALUE) {
            owner.OnGeneralError({ResultBuildDeviceListFailed, GetLastError()});
            continue;
        }
        CDetailBuffer buffer;
        SP_DEVICE_INTERFACE_DATA data{};
        data.cbSize = sizeof data;
        for (DWORD member = 0; SetupDiEnumDeviceInterfaces(set, nullptr, &driverClass.guid, member, &data);
             ++member) {
            std::string path;
            if (!ReadPath(set, data, buffer, path, owner))
                continue;
            list.Add(path);
            list.SetInterfaceClass(list.Count() - 1, driverClass.guid);
        }
        SetupDiDestroyDeviceInfoList(set);
    }
}

} // namespace Vask::USB
