// Overlapped results and I/O completion ports.
#include "platform/linux/Kernel.h"

#include <atomic>

namespace Platform {

// The acquire load pairs with the release store in CompleteOverlapped: whoever sees a status other
// than STATUS_PENDING also sees the byte count stored before it. The const_cast only serves
// atomic_ref; nothing is written.
ULONG_PTR LoadStatus(const OVERLAPPED* o)
{
    return std::atomic_ref<ULONG_PTR>(const_cast<ULONG_PTR&>(o->Internal)).load(std::memory_order_acquire);
}

void CompleteOverlapped(CFileObject& file, OVERLAPPED* o, DWORD error, DWORD bytes, bool queuePacket)
{
    std::lock_guard lock(KernelLock());
    // The caller may look at the OVERLAPPED without us (HasOverlappedIoCompleted).
    std::atomic_ref<ULONG_PTR>(o->InternalHigh).store(bytes, std::memory_order_relaxed);
    // Must come after the byte count. Stored the other way round, a caller polling the status
    // could read a finished transfer with an old count.
    std::atomic_ref<ULONG_PTR>(o->Internal).store(StatusOf(error), std::memory_order_release);
    const auto eventValue = reinterpret_cast<std::uintptr_t>(o->hEvent);
    if (eventValue) {
        // The low bit is a flag, not part of the handle, so it is masked off for the lookup: 0x15
        // sets event 0x14 and queues no packet. A handle that names no event is passed over.
        auto event = LookupHandleLocked(reinterpret_cast<HANDLE>(eventValue & ~std::uintptr_t(1)));
        if (event && event->GetKind() == CObject::Kind::Event)
            static_cast<CEventObject&>(*event).SetLocked();
    }
    file.WakeLocked();
    // An event handle with its low bit set asks for no completion packet.
    if (queuePacket && !(eventValue & 1) && file.tie.port && !file.tie.port->closed) {
        file.tie.port->packets.push_back({bytes, file.tie.key, o, error});
        file.tie.port->WakeLocked();
    }
}

} // namespace Platform

using namespace Platform;

BOOL GetOverlappedResult(HANDLE h, LPOVERLAPPED o, LPDWORD transferred, BOOL wait)
{
    Platform::TerminationPoint();
    if (!o) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // A completed transfer keeps its result in the OVERLAPPED: the handle is needed only to
    // wait, and may have been closed since (its close is what aborted the transfer).
    ULONG_PTR status = LoadStatus(o);
    // Only a pending transfer needs the handle or the wait; a finished one is answered from the
    // OVERLAPPED alone, whatever `h` is.
    if (status == STATUS_PENDING) {
        if (!wait) {
            SetLastError(ERROR_IO_INCOMPLETE);
            return FALSE;
        }
        auto file = LookupAs<CFileObject>(h, CObject::Kind::Device);
        if (!file) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        std::unique_lock lock(KernelLock());
        // The condition looks at this OVERLAPPED because CompleteOverlapped wakes the file for
        // each transfer that ends on it, not just for this one.
        WaitLocked(lock, {file.get()}, std::nullopt, [&] { return LoadStatus(o) != STATUS_PENDING; });
        status = LoadStatus(o);
    }
    const DWORD bytes = DWORD(std::atomic_ref<ULONG_PTR>(o->InternalHigh).load(std::memory_order_relaxed));
    // The count is handed out before the status is judged, so a failed transfer reports its bytes
    // too.
    if (transferred)
        *transferred = bytes;
    if (status != 0) {
        SetLastError(ErrorOf(status));
        return FALSE;
    }
    return TRUE;
}

// Works in two ways: INVALID_HANDLE_VALUE as the file makes a port tied to nothing, while a device
// handle is tied to the given port or to a new one. The key comes back with each packet of that
// device.
HANDLE CreateIoCompletionPort(HANDLE file, HANDLE existingPort, ULONG_PTR key, DWORD)
{
    Platform::TerminationPoint();
    if (file == INVALID_HANDLE_VALUE) {
        if (existingPort) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
        return InsertHandle(std::make_shared<CPortObject>());
    }
    auto device = LookupAs<CFileObject>(file, CObject::Kind::Device);
    if (!device) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    std::shared_ptr<CPortObject> port;
    HANDLE portHandle = existingPort;
    if (existingPort) {
        port = LookupAs<CPortObject>(existingPort, CObject::Kind::Port);
        if (!port) {
            SetLastError(ERROR_INVALID_HANDLE);
            return nullptr;
        }
    } else {
        port = std::make_shared<CPortObject>();
    }
    {
        // The test and the tie share one hold of the lock; otherwise two threads could both find
        // the device untied.
        std::lock_guard lock(KernelLock());
        // Only overlapped handles complete through a port, and a handle is tied once.
        if (!device->overlapped || device->tie.port) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
        device->tie = {port, key};
    }
    // A new port gets its handle only once the tie has succeeded, so a refused call leaves no
    // handle behind.
    if (!existingPort)
        portHandle = InsertHandle(port);
    return portHandle;
}

BOOL GetQueuedCompletionStatus(HANDLE h, LPDWORD transferred, PULONG_PTR key, LPOVERLAPPED* overlapped,
                               DWORD milliseconds)
{
    Platform::TerminationPoint();
    // Cleared first so that a FALSE return can be read: null means no packet was taken, non-null
    // means a packet was taken whose transfer failed.
    if (overlapped)
        *overlapped = nullptr;
    auto port = LookupAs<CPortObject>(h, CObject::Kind::Port);
    if (!port) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (!transferred || !key || !overlapped) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const Deadline deadline = DeadlineAfter(milliseconds);
    Packet packet;
    {
        std::unique_lock lock(KernelLock());
        const bool got =
            WaitLocked(lock, {port.get()}, deadline, [&] { return port->closed || !port->packets.empty(); });
        // Packets still queued are delivered even after the port was closed.
        // ERROR_ABANDONED_WAIT_0 is given only when it is closed and empty, WAIT_TIMEOUT when the
        // deadline passed first.
        if (!got || port->packets.empty()) {
            lock.unlock();
            SetLastError(got ? ERROR_ABANDONED_WAIT_0 : WAIT_TIMEOUT);
            return FALSE;
        }
        packet = port->packets.front();
        port->packets.pop_front();
    }
    *transferred = packet.bytes;
    *key = packet.key;
    *overlapped = packet.overlapped;
    if (packet.error) {
        SetLastError(packet.error);
        return FALSE;
    }
    return TRUE;
}
