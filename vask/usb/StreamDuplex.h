#pragma once

#include <atomic>
#include <cstdint>

#include "vask/usb/DeviceFilter.h"
#include "vask/usb/EventHandlerEx.h"
#include "vask/usb/StreamCallback.h"
#include "vask/usb/USBEvents.h"

namespace Vask::USB {

class CFactory;
class CUSBMan;

// What a user of the transport holds to talk to one device. Bound to a manager slot, it
// opens the device and turns the slot's I/O into events posted to its sink; unbound, it
// waits for the factory's arrival event of a device matching its filter. It sits at the
// head of the factory's handler chain while it lives. Created, written to and destroyed
// on the GUI thread; the callbacks run on the worker threads and only post.
class CStreamDuplex : public CEventHandlerEx, public IStreamCallback
{
public:
    static constexpr uint8_t kUnbound = 255;

    // Bound: opens the slot's device now; reports the outcome as EVT_USB_STREAM_OPENED or
    // EVT_USB_STREAM_ERROR. A device held elsewhere (code 2) keeps the stream bound; after any
    // other failure it waits, unbound, for a matching arrival.
    CStreamDuplex(CFactory* factory, uint8_t slotIndex, wxEvtHandler* sink, int id);
    // Unbound: binds to the first matching device that arrives.
    CStreamDuplex(CFactory* factory, const CDeviceFilter& filter, wxEvtHandler* sink, int id);
    // Leaves the chain and closes the device if it is still there; a failing close is dropped.
    ~CStreamDuplex() override;

    bool IsOpen() const;
    // The bound slot's record, or null.
    const CDeviceInfo* GetDeviceInfo() const;
    uint8_t GetSlotIndex() const { return m_slotIndex; }
    const CDeviceFilter& GetFilter() const { return m_filter; }
    // A disabled stream swallows arrivals and drops errors; it still reports I/O and removal.
    void SetEnabled(bool enabled) { m_enabled = enabled; }

    // The caller checks IsOpen first. Return the bytes written / the write id; throw
    // XUSBException (code 8).
    uint32_t WriteSync(const uint8_t* data, uint32_t size);
    int32_t WriteAsync(const uint8_t* data, uint32_t size, uintptr_t context);

    void OnInterruptData(const CUSBResult& result, const uint8_t* data, uint32_t length) override;
    void OnReadComplete(const CUSBResult& result, const uint8_t* data, uint32_t length) override;
    void OnWriteComplete(const CUSBResult& result, uint32_t length, uintptr_t context,
                         int32_t transferId) override;
    void OnError(const CUSBResult& result) override;
    void OnDeviceRemoved() override;

private:
    void OnArrival(CEvent& event);
    // Opens the bound slot; true when it opened (EVT_USB_STREAM_OPENED posted), false with
    // EVT_USB_STREAM_ERROR posted.
    bool Open();
    void PostIO(wxEventType type, const CUSBResult& result, const uint8_t* data, uint32_t length,
                uintptr_t context, int32_t transferId);
    void PostPlain(wxEventType type);

    CFactory* m_factory;
    std::atomic<uint8_t> m_slotIndex;
    CUSBMan* m_manager;
    CDeviceFilter m_filter;
    std::atomic<bool> m_enabled{true};

    wxDECLARE_EVENT_TABLE();
};

} // namespace Vask::USB
