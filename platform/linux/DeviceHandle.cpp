// What both kinds of device handle share: completing calls and the identity I/O controls.
#include "platform/linux/DeviceHandle.h"

#include "platform/DriverInterface.h"

#include <cstring>

namespace Platform::Usb {

std::optional<std::vector<uint8_t>> IdentityAnswer(DWORD code, const CIdentity& identity)
{
    switch (code) {
    case Driver::IOCTL_GET_IDENTIFICATION: {
        const std::string text = identity.identification.empty() ? Driver::kIdentification : identity.identification;
        // The text goes out without a terminating zero; the byte count tells its length.
        return std::vector<uint8_t>(text.begin(), text.end());
    }
    case Driver::IOCTL_GET_MANUFACTURER_INDEX:
        return std::vector<uint8_t>{identity.manufacturerIndex};
    case Driver::IOCTL_GET_PRODUCT_INDEX:
        return std::vector<uint8_t>{identity.productIndex};
    case Driver::IOCTL_GET_THIRD_STRING_INDEX:
        return std::vector<uint8_t>{identity.thirdIndex};
    case Driver::IOCTL_GET_KIND_INDEX:
        return std::vector<uint8_t>{identity.kindIndex};
    case Driver::IOCTL_GET_INTERFACE_NUMBER:
        // Little-endian, as USB numbers are.
        return std::vector<uint8_t>{uint8_t(identity.interfaceNumber), uint8_t(identity.interfaceNumber >> 8)};
    default:
        return std::nullopt;
    }
}

bool CDeviceHandle::CheckTransfer(bool write, LPCVOID buffer, DWORD size, LPOVERLAPPED o) const
{
    // Access comes first: a handle without it gives ERROR_ACCESS_DENIED even when the other
    // arguments are wrong too.
    if (!(m_access & (write ? GENERIC_WRITE : GENERIC_READ))) {
        SetLastError(ERROR_ACCESS_DENIED);
        return false;
    }
    // A null buffer passes with length 0. The size limit holds for writes alone; a read is not
    // limited here.
    if ((overlapped && !o) || (!buffer && size) || (write && size > Driver::kMaxTransferSize)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    return true;
}

BOOL CDeviceHandle::FinishSync(OVERLAPPED& o, LPDWORD transferred)
{
    ULONG_PTR status;
    DWORD bytes;
    {
        std::unique_lock lock(KernelLock());
        // There is no deadline: the call returns once a completion replaces STATUS_PENDING, so a
        // backend has to complete whatever it started.
        WaitLocked(lock, {this}, std::nullopt, [&] { return LoadStatus(&o) != STATUS_PENDING; });
        status = LoadStatus(&o);
        bytes = DWORD(o.InternalHigh);
    }
    if (transferred)
        *transferred = bytes;
    if (status != 0) {
        SetLastError(ErrorOf(status));
        return FALSE;
    }
    return TRUE;
}

BOOL CDeviceHandle::FinishStarted(bool blocking, OVERLAPPED& local, LPDWORD transferred)
{
    if (blocking)
        return FinishSync(local, transferred);
    // The real count arrives with the completion; FALSE with ERROR_IO_PENDING means the transfer
    // is under way, not that it failed.
    if (transferred)
        *transferred = 0;
    SetLastError(ERROR_IO_PENDING);
    return FALSE;
}

DWORD CDeviceHandle::CheckControlBuffers(LPCVOID in, DWORD inSize, LPCVOID out, DWORD outSize)
{
    return (!in && inSize) || (!out && outSize) ? ERROR_INVALID_PARAMETER : 0;
}

BOOL CDeviceHandle::AnswerIdentity(DWORD code, const CIdentity& identity, LPVOID out, DWORD outSize, OVERLAPPED* o,
                                   bool queuePacket, LPDWORD returned)
{
    const auto value = IdentityAnswer(code, identity);
    // A buffer that is too small gets no partial answer. A null `out` is not caught here, so
    // CheckControlBuffers has to run first.
    const DWORD error = !value ? ERROR_INVALID_FUNCTION : outSize < value->size() ? ERROR_INSUFFICIENT_BUFFER : 0;
    if (error) {
        SetLastError(error);
        return FALSE;
    }
    std::memcpy(out, value->data(), value->size());
    // `o` must not be null here, although FinishNow accepts that: StorePending writes through it
    // unchecked.
    StorePending(o);
    return FinishNow(o, queuePacket, 0, DWORD(value->size()), returned);
}

DWORD CDeviceHandle::CheckControlSetup(LPCVOID in, DWORD inSize, DWORD outSize, VUsb::SetupPacket& setup)
{
    if (inSize != VUsb::kSetupSize)
        return ERROR_INVALID_PARAMETER;
    setup = VUsb::DecodeSetup(static_cast<const uint8_t*>(in));
    // Request type 0x40 passes with length 0 and fails with length 8. Type 0xC0 with length 64 and
    // an `outSize` of 32 gives ERROR_INSUFFICIENT_BUFFER. `setup` is filled in even when these
    // checks fail.
    if (!setup.DeviceToHost() && setup.length)
        return ERROR_INVALID_PARAMETER;
    if (setup.DeviceToHost() && outSize < setup.length)
        return ERROR_INSUFFICIENT_BUFFER;
    return 0;
}

BOOL CDeviceHandle::FinishNow(OVERLAPPED* o, bool queuePacket, DWORD error, DWORD bytes, LPDWORD transferred)
{
    // With an OVERLAPPED the outcome is reported twice, an error included: through its completion
    // and through the return value and last error.
    if (o)
        CompleteOverlapped(*this, o, error, bytes, queuePacket);
    if (transferred)
        *transferred = bytes;
    if (error) {
        SetLastError(error);
        return FALSE;
    }
    return TRUE;
}

} // namespace Platform::Usb
