#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/DriverInterface.h"
#include "vask/usb/DeviceInfo.h"
#include "vask/usb/StreamCallback.h"

namespace Vask::USB {

// One device slot of the manager: the device in it and its I/O state. The GUI thread
// changes the slot; the completion and interrupt-listener threads read what they need.
// Fields those threads share with the GUI thread are atomics.
struct CDeviceSlot
{
    explicit CDeviceSlot(uint8_t slotIndex);
    CDeviceSlot(const CDeviceSlot&) = delete;
    CDeviceSlot& operator=(const CDeviceSlot&) = delete;

    // Back to free: no path, no handle, no record, every flag clear. The callback and the
    // interrupt-events flag keep their values.
    void Reset();
    bool IsOpen() const { return open && handle != INVALID_HANDLE_VALUE; }

    std::string path; // empty: the slot is free
    const uint8_t index;
    std::atomic<HANDLE> handle{INVALID_HANDLE_VALUE};
    std::atomic<bool> open{false};
    std::atomic<bool> starting{false};
    std::unique_ptr<CDeviceInfo> info;
    std::atomic<IStreamCallback*> callback{nullptr};
    OVERLAPPED readOverlapped{};
    OVERLAPPED writeOverlapped{};
    // A synchronous write has a record of its own: its completion, which the completion
    // thread may take late, must not be taken for the next asynchronous write's.
    OVERLAPPED syncWriteOverlapped{};
    std::atomic<bool> readPending{false};
    std::atomic<bool> writePending{false};
    std::atomic<bool> syncWritePending{false};
    // The handle is tied to the completion port: its transfers complete there.
    std::atomic<bool> completesOnPort{false};
    // A read that failed without data, waiting for the refresh to tell an unplug from a
    // connection that was lost (result code 0: none).
    std::atomic<uint32_t> failedReadError{0};
    std::atomic<bool> closing{false};
    std::atomic<bool> suspended{false};
    std::atomic<bool> usesInterruptEvents{false};
    const std::unique_ptr<uint8_t[]> readBuffer;
    const std::unique_ptr<uint8_t[]> writeBuffer;
    std::atomic<uintptr_t> writeContext{0};
    std::atomic<int32_t> writeId{-1};
    // Worker threads inside the slot's callback; closing waits for them to leave.
    std::atomic<int> inCallback{0};
};

} // namespace Vask::USB
