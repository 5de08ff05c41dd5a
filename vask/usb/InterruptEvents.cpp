// Interrupt records: the slot events the driver signals, and the listener thread that
// drains the records and hands them to the slots' callbacks.
#include <array>
#include <vector>

#include "vask/usb/USBMan.h"

namespace Vask::USB {

namespace {

// A 32-bit process on a 64-bit system hands the driver 8-byte handles.
bool RunsUnderWow64()
{
    // Looked up at run time: older systems lack the call. The SDK names no type for it.
    using IsWow64ProcessFn = BOOL(WINAPI*)(HANDLE, PBOOL);
    HMODULE kernel = GetModuleHandleA("kernel32");
    if (!kernel)
        return false;
    const auto isWow64 =
        reinterpret_cast<IsWow64ProcessFn>(reinterpret_cast<void*>(GetProcAddress(kernel, "IsWow64Process")));
    BOOL wow64 = FALSE;
    return isWow64 && isWow64(GetCurrentProcess(), &wow64) && wow64;
}

// The event handle as the driver takes it: 4 bytes, or 8 zero-extended.
BOOL EventControl(HANDLE device, DWORD code, HANDLE event)
{
    uint64_t wide = uint64_t(reinterpret_cast<uintptr_t>(event)) & 0xFFFFFFFFu;
    uint32_t narrow = uint32_t(wide);
    DWORD returned = 0;
    if (RunsUnderWow64())
        return DeviceIoControl(device, code, &wide, sizeof wide, nullptr, 0, &returned, nullptr);
    return DeviceIoControl(device, code, &narrow, sizeof narrow, nullptr, 0, &returned, nullptr);
}

} // namespace

CUSBResult CUSBMan::RegisterEvent(uint8_t index, HANDLE event)
{
    CDeviceSlot* slot = Slot(index);
    if (!slot)
        return {ResultRegisterEventFailed, ERROR_INVALID_PARAMETER};
    if (!EventControl(slot->handle, Driver::IOCTL_REGISTER_EVENT, event))
        return {ResultRegisterEventFailed, GetLastError()};
    return {ResultSuccess, 0};
}

CUSBResult CUSBMan::UnregisterEvent(uint8_t index, HANDLE event)
{
    CDeviceSlot* slot = Slot(index);
    if (!slot || slot->handle == INVALID_HANDLE_VALUE)
        return {ResultSuccess, 0};
    // Without an OVERLAPPED: no completion packet may come of it.
    if (!EventControl(slot->handle, Driver::IOCTL_UNREGISTER_EVENT, event))
        return {ResultUnregisterEventFailed, GetLastError()};
    return {ResultSuccess, 0};
}

DWORD CUSBMan::EventListenerThread(uint32_t count)
{
    std::vector<HANDLE> handles{m_stopEvent};
    handles.insert(handles.end(), m_slotEvents.begin(), m_slotEvents.begin() + count);
    for (;;) {
        const DWORD result = WaitForMultipleObjects(DWORD(handles.size()), handles.data(), FALSE, INFINITE);
        if (result == WAIT_OBJECT_0)
            return 0;
        if (result > WAIT_OBJECT_0 && result <= WAIT_OBJECT_0 + count) {
            DrainInterruptEvents(uint8_t(result - WAIT_OBJECT_0 - 1));
            continue;
        }
        m_owner->OnGeneralError({ResultWaitFailed, GetLastError()});
        return 1;
    }
}

void CUSBMan::DrainInterruptEvents(uint8_t index)
{
    CDeviceSlot* slot = Slot(index);
    if (!slot)
        return;
    ++slot->inCallback;
    std::array<uint8_t, Driver::kInterruptRecordSize> record{};
    while (slot->IsOpen() && !slot->closing) {
        IStreamCallback* callback = slot->callback;
        DWORD n = 0;
        // Without an OVERLAPPED: no completion packet may come of it.
        if (!DeviceIoControl(slot->handle, Driver::IOCTL_READ_INTERRUPT, nullptr, 0, record.data(),
                             DWORD(record.size()), &n, nullptr)) {
            const DWORD error = GetLastError();
            if (error == ERROR_DEVICE_NOT_CONNECTED)
                // Gone: the refresh tells an unplug, which reports itself, from a lost
                // connection, which it reports. Said here, it would outrun the unplug's words.
                LoseConnection(*slot, error);
            else if (callback)
                callback->OnInterruptData({ResultInterruptReadFailed, error}, nullptr, 0);
            break;
        }
        if (n == 0)
            break;
        if (callback)
            callback->OnInterruptData({ResultSuccess, 0}, record.data(), DWORD(record.size()));
    }
    --slot->inCallback;
}

} // namespace Vask::USB
