#pragma once

#include <cstdint>

#include "vask/usb/USBResult.h"

namespace Vask::USB {

// How a device slot reports its I/O to the stream that opened it. The worker-thread
// operations must only copy what they need and post: the data is valid during the call only.
class IStreamCallback
{
public:
    // Interrupt-listener thread: one 16-byte record, or a failed attempt (no data, length 0).
    virtual void OnInterruptData(const CUSBResult& result, const uint8_t* data, uint32_t length) = 0;
    // Completion thread: bytes received on the bulk-in pipe.
    virtual void OnReadComplete(const CUSBResult& result, const uint8_t* data, uint32_t length) = 0;
    // Completion thread: a bulk write finished, with the writer's context and the write id.
    virtual void OnWriteComplete(const CUSBResult& result, uint32_t length, uintptr_t context,
                                 int32_t transferId) = 0;
    // Completion thread (or GUI thread when the next read cannot start): a failure tied to no
    // single transfer.
    virtual void OnError(const CUSBResult& result) = 0;
    // GUI thread: the slot's device is gone.
    virtual void OnDeviceRemoved() = 0;

protected:
    ~IStreamCallback() = default;
};

} // namespace Vask::USB
