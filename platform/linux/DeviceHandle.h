#pragma once
// What a device handle of the stand-in USB driver does, whichever way it reaches the device:
// a connection to a node of the virtual USB bus (CDevice, UsbDevice.h) or a USB device through
// libusb (CLibusbDevice, LibusbDevice.h). The Win32 file calls (UsbDriver.cpp) dispatch here
// and know nothing else of the backend.
//
// Every call runs on the caller's thread and follows the contract of its Win32 call
// (platform/Windows.h): an overlapped handle completes through CompleteOverlapped, from the
// backend's own thread or at once; a blocking one waits in FinishSync. After the device has
// gone, every transfer and every later call fails with ERROR_DEVICE_NOT_CONNECTED until the
// handle is closed. OnHandleClosed (any thread, no lock held) ends what is still in flight
// with ERROR_OPERATION_ABORTED.

#include "platform/linux/BusProtocol.h"
#include "platform/linux/Kernel.h"

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Platform::Usb {

// How long a blocking transfer and a control request wait for the device's answer.
constexpr auto kAnswerLimit = std::chrono::seconds(5);

// A transfer or I/O control in flight: its OVERLAPPED says so until it completes.
inline void StorePending(OVERLAPPED* o)
{
    std::atomic_ref<ULONG_PTR>(o->InternalHigh).store(0, std::memory_order_relaxed);
    std::atomic_ref<ULONG_PTR>(o->Internal).store(STATUS_PENDING, std::memory_order_release);
}

// What the driver's identity I/O controls tell of a device interface.
struct CIdentity
{
    uint16_t interfaceNumber = 0;
    uint8_t manufacturerIndex = 0;
    uint8_t productIndex = 0;
    uint8_t thirdIndex = 0;
    uint8_t kindIndex = 0;
    std::string identification; // empty: the driver's own, "QUELTUSB"
};

// The answer to one of the identity I/O controls (0x222080, 0x2220C0 to 0x2220D0); nothing for
// any other code.
std::optional<std::vector<uint8_t>> IdentityAnswer(DWORD code, const CIdentity& identity);

class CDeviceHandle : public CFileObject
{
public:
    CDeviceHandle(bool overlapped, DWORD access) : CFileObject(overlapped), m_access(access) { }

    // ReadFile: one bulk-in transfer. WriteFile: one bulk-out transfer. Errors through
    // SetLastError, as the Win32 calls give them.
    virtual BOOL Read(LPVOID buffer, DWORD size, LPDWORD read, LPOVERLAPPED o) = 0;
    virtual BOOL Write(LPCVOID buffer, DWORD size, LPDWORD written, LPOVERLAPPED o) = 0;
    // DeviceIoControl with the driver's codes (platform/DriverInterface.h).
    virtual BOOL Control(DWORD code, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize, LPDWORD returned,
                         LPOVERLAPPED o) = 0;
    // CancelIo: the calling thread's transfers end with ERROR_OPERATION_ABORTED.
    virtual BOOL Cancel() = 0;

protected:
    // What ReadFile and WriteFile check before anything else: the handle's access, an
    // OVERLAPPED on an overlapped handle, a buffer for a length, at most 0xC000 bytes for a
    // write. False with the error set.
    bool CheckTransfer(bool write, LPCVOID buffer, DWORD size, LPOVERLAPPED o) const;
    // Completion of a call that blocks its caller: waits on the internal OVERLAPPED.
    BOOL FinishSync(OVERLAPPED& o, LPDWORD transferred);
    // The end of a call whose transfer went out: a blocking call waits for it on `local`; an
    // overlapped one returns FALSE with ERROR_IO_PENDING.
    BOOL FinishStarted(bool blocking, OVERLAPPED& local, LPDWORD transferred);
    // A call answered at once.
    BOOL FinishNow(OVERLAPPED* o, bool queuePacket, DWORD error, DWORD bytes, LPDWORD transferred);

    // What DeviceIoControl checks before anything else: a buffer for each length. 0 or the error.
    static DWORD CheckControlBuffers(LPCVOID in, DWORD inSize, LPCVOID out, DWORD outSize);
    // An identity I/O control answered at once from `identity`, as DeviceIoControl returns
    // (ERROR_INVALID_FUNCTION for a code that is none of them).
    BOOL AnswerIdentity(DWORD code, const CIdentity& identity, LPVOID out, DWORD outSize, OVERLAPPED* o,
                        bool queuePacket, LPDWORD returned);
    // The setup packet of IOCTL_CONTROL_TRANSFER: eight bytes, device-to-host when it has a data
    // stage (no host-to-device data is taken), whose data fits `outSize`. 0 or the error.
    static DWORD CheckControlSetup(LPCVOID in, DWORD inSize, DWORD outSize, VUsb::SetupPacket& setup);

    const DWORD m_access;
};

} // namespace Platform::Usb
