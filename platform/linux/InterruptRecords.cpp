/*
 * Queues interrupt records for a device handle and signals a registered event, so that a client
 * can wait on the event and then fetch one record per read. Add feeds the queue; Control takes
 * from it or changes the event, and tells its caller through `pipe` whether to start or stop
 * reading the endpoint. Both lock the kernel around setting the event, so the caller must not hold
 * that lock.
 */
#include "platform/linux/InterruptRecords.h"

#include <cstring>

namespace Platform::Usb {

bool IsInterruptControl(DWORD code)
{
    return code == Driver::IOCTL_REGISTER_EVENT || code == Driver::IOCTL_UNREGISTER_EVENT ||
           code == Driver::IOCTL_READ_INTERRUPT;
}

void CInterruptRecords::Add(const uint8_t* record)
{
    if (m_records.size() < kInterruptLimit)
        std::memcpy(m_records.emplace_back().data(), record, Driver::kInterruptRecordSize);
    if (m_event) {
        std::lock_guard kernel(KernelLock());
        m_event->SetLocked();
    }
}

DWORD CInterruptRecords::Control(DWORD code, const void* in, DWORD inSize, uint8_t* out, DWORD outSize,
                                 DWORD stateError, DWORD& bytes, EPipe& pipe)
{
    bytes = 0;
    pipe = EPipe::Unchanged;
    if (code == Driver::IOCTL_READ_INTERRUPT) {
        if (outSize < Driver::kInterruptRecordSize)
            return ERROR_INSUFFICIENT_BUFFER;
        // With the device present and nothing queued this is success with 0 bytes, not an error.
        if (m_records.empty())
            return stateError;
        std::memcpy(out, m_records.front().data(), Driver::kInterruptRecordSize);
        m_records.pop_front();
        bytes = Driver::kInterruptRecordSize;
        return 0;
    }
    if (inSize != 4 && inSize != 8)
        return ERROR_INVALID_PARAMETER;
    uint64_t value = 0;
    std::memcpy(&value, in, inSize); // the handle as the caller's integer, zero-extended
    auto event = LookupAs<CEventObject>(reinterpret_cast<HANDLE>(std::uintptr_t(value)), CObject::Kind::Event);
    if (!event)
        return ERROR_INVALID_HANDLE;
    if (code == Driver::IOCTL_UNREGISTER_EVENT) {
        // The driver can always stop using an event, also after the device has gone.
        if (m_event != event)
            return ERROR_INVALID_PARAMETER;
        m_event.reset();
        pipe = EPipe::Stop;
        return 0;
    }
    if (stateError)
        return stateError;
    // Replaces an event registered earlier; no unregister is needed in between.
    m_event = event;
    pipe = EPipe::Start;
    // Records queued before the registration set off no signal on this event, so it is set now or
    // its waiter would miss them.
    if (!m_records.empty()) {
        std::lock_guard kernel(KernelLock());
        event->SetLocked();
    }
    return 0;
}

} // namespace Platform::Usb
