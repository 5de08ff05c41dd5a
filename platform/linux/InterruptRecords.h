#pragma once
// The interrupt records a device handle keeps for I/O control 0x22200C, in order, and the event
// registered with 0x222000 (and dropped with 0x222004) that is set for every record. Both
// backends of the driver keep theirs here; the owner's lock is held for every call.

#include "platform/DriverInterface.h"
#include "platform/linux/Kernel.h"

#include <array>
#include <cstdint>
#include <deque>
#include <memory>

namespace Platform::Usb {

// Records kept unread: past this many, newer ones are dropped (the event is still set).
constexpr std::size_t kInterruptLimit = 4096;

bool IsInterruptControl(DWORD code);

class CInterruptRecords
{
public:
    // One record of kInterruptRecordSize bytes. Takes the kernel lock.
    void Add(const uint8_t* record);

    // What an I/O control did to the interrupt pipe's reading.
    enum class EPipe
    {
        Unchanged,
        Start, // an event was registered: read the interrupt endpoint
        Stop,  // it was dropped: reading may stop
    };
    // One of the three interrupt I/O controls. `stateError`: 0 while the device is there, else
    // the error calls fail with (a record already kept is still given, and an event can always
    // be dropped). 0 or the error; `bytes` went to `out`.
    DWORD Control(DWORD code, const void* in, DWORD inSize, uint8_t* out, DWORD outSize, DWORD stateError,
                  DWORD& bytes, EPipe& pipe);

private:
    std::deque<std::array<uint8_t, Driver::kInterruptRecordSize>> m_records;
    std::shared_ptr<CEventObject> m_event;
};

} // namespace Platform::Usb
