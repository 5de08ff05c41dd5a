// The stand-in for the vendor USB driver: the file calls on device handles, each either a node
// of the virtual USB bus (UsbDevice.h) or a USB device through libusb (LibusbDevice.h), by its
// path (UsbInterfaces.h names USB interfaces).
#include "platform/linux/LibusbDevice.h"
#include "platform/linux/UsbDevice.h"
#include "platform/linux/UsbInterfaces.h"

#include <cerrno>

namespace Platform::Usb {

namespace {

std::shared_ptr<CDeviceHandle> DeviceOf(HANDLE h)
{
    auto device = LookupAs<CDeviceHandle>(h, CObject::Kind::Device);
    if (!device)
        SetLastError(ERROR_INVALID_HANDLE);
    return device;
}

DWORD OpenError(int error)
{
    switch (error) {
    case EACCES:
    case EPERM:
        return ERROR_ACCESS_DENIED;
    case ENAMETOOLONG:
        return ERROR_FILENAME_EXCED_RANGE;
    case ENOMEM:
    case ENOBUFS:
    case EMFILE:
    case ENFILE:
        return ERROR_NOT_ENOUGH_MEMORY;
    default:
        return ERROR_FILE_NOT_FOUND; // no node, or nobody listening on it
    }
}

// Connects to a node; a device that takes no connections (its backlog is full) is tried again
// until `deadline`. The socket, or -1 with the open's error set.
int Connect(const char* path, Clock::time_point deadline)
{
    for (;;) {
        const int fd = VUsb::ConnectNode(path);
        if (fd >= 0)
            return fd;
        if (errno != EAGAIN) {
            SetLastError(OpenError(errno));
            return -1;
        }
        const auto now = Clock::now();
        if (now >= deadline) {
            SetLastError(ERROR_SEM_TIMEOUT);
            return -1;
        }
        std::unique_lock lock(KernelLock());
        WaitLocked(lock, {}, std::min(now + kConnectRetry, deadline), [] { return false; });
    }
}

} // namespace

} // namespace Platform::Usb

using namespace Platform;
using namespace Platform::Usb;

HANDLE CreateFileA(LPCSTR path, DWORD access, DWORD, LPSECURITY_ATTRIBUTES, DWORD creationDisposition,
                   DWORD flags, HANDLE)
{
    Platform::TerminationPoint();
    if (!path || creationDisposition != OPEN_EXISTING) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    if (!*path) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    if (IsUsbPath(path)) {
        auto device = CLibusbDevice::Open(path, access, (flags & FILE_FLAG_OVERLAPPED) != 0);
        return device ? InsertHandle(device) : INVALID_HANDLE_VALUE;
    }
    // Taking the connection and greeting share one limit.
    const auto deadline = Clock::now() + kAnswerLimit;
    const int fd = Connect(path, deadline);
    if (fd < 0)
        return INVALID_HANDLE_VALUE;
    auto device = std::make_shared<CDevice>(fd, (flags & FILE_FLAG_OVERLAPPED) != 0, access);
    if (const DWORD error = device->Greet(deadline)) {
        device.reset();
        SetLastError(error);
        return INVALID_HANDLE_VALUE;
    }
    return InsertHandle(device);
}

BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD toRead, LPDWORD read, LPOVERLAPPED o)
{
    Platform::TerminationPoint();
    auto device = DeviceOf(file);
    return device ? device->Read(buffer, toRead, read, o) : FALSE;
}

BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD toWrite, LPDWORD written, LPOVERLAPPED o)
{
    Platform::TerminationPoint();
    auto device = DeviceOf(file);
    return device ? device->Write(buffer, toWrite, written, o) : FALSE;
}

BOOL DeviceIoControl(HANDLE file, DWORD code, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize,
                     LPDWORD returned, LPOVERLAPPED o)
{
    Platform::TerminationPoint();
    auto device = DeviceOf(file);
    return device ? device->Control(code, in, inSize, out, outSize, returned, o) : FALSE;
}

BOOL CancelIo(HANDLE file)
{
    Platform::TerminationPoint();
    auto device = DeviceOf(file);
    return device ? device->Cancel() : FALSE;
}