#pragma once

#include <atomic>
#include <memory>

#include "vask/usb/DeviceFilter.h"
#include "vask/usb/EventHandlerEx.h"
#include "vask/usb/FactoryCallback.h"
#include "vask/usb/USBEvents.h"

namespace Vask::USB {

class CStreamDuplex;
class CUSBMan;

// The transport's front door: owns the manager (20 slots, first refresh 250 ms after
// construction), turns its reports into events along the handler chain that starts at its
// sink, and hands out duplex streams. One at a time per process; GUI thread, except that
// OnGeneralError may come from the interrupt listener.
//
// Its events wait in the factory's own queue and enter the chain at whatever stream heads it
// when they are handled: queued on a stream, they would die with it, and a worker thread
// would queue on a stream the GUI thread may be deleting.
class CFactory : public CEventHandlerEx, public IFactoryCallback
{
public:
    static constexpr uint32_t kSlotCount = 20;

    CFactory(wxEvtHandler* sink, int id);
    // Streams and the port must be gone before.
    ~CFactory() override;

    // A stream bound to the first free slot whose device matches (not in use, not open), or
    // else, unless onlyExisting, one waiting for such a device; null otherwise. Owned by the
    // caller. Never throws: a failing open is posted by the stream.
    CStreamDuplex* CreateStream(const CDeviceFilter& filter, wxEvtHandler* sink, int id, bool onlyExisting);
    // The slot's device is no longer given to new streams.
    void MarkInUse(uint8_t slot);
    CUSBMan* GetManager() const { return m_manager.get(); }

    void OnArrival(uint8_t slot) override;
    void OnRemoval(uint8_t slot) override;
    void OnDeviceError(uint8_t slot, const CUSBResult& result) override;
    void OnGeneralError(const CUSBResult& result) override;

private:
    void Post(wxEventType type, uint8_t slot, const wxString& text = wxString());
    // GUI thread: hands a queued event to the head of the chain.
    void Relay(CEvent& event);

    std::unique_ptr<CUSBMan> m_manager;
    static std::atomic<CFactory*> s_current;

    wxDECLARE_EVENT_TABLE();
};

} // namespace Vask::USB
