/*
 * Turns the manager's reports into events and finds slots for new streams. A report passes through
 * Post into the factory's own queue; the event table later brings it to Relay, which runs a copy
 * through the chain's current head. Streams are created only from what the manager knows of its
 * slots at that moment.
 */
#include "vask/usb/Factory.h"

#include "vask/usb/StreamDuplex.h"
#include "vask/usb/USBEvents.h"
#include "vask/usb/USBMan.h"

namespace Vask::USB {

std::atomic<CFactory*> CFactory::s_current{nullptr};

// clang-format off
wxBEGIN_EVENT_TABLE(CFactory, CEventHandlerEx)
    EVT_USB_EVENT(EVT_USB_DEVICE_ARRIVED, wxID_ANY, CFactory::Relay)
    EVT_USB_EVENT(EVT_USB_DEVICE_REMOVED, wxID_ANY, CFactory::Relay)
    EVT_USB_EVENT(EVT_USB_DEVICE_ERROR, wxID_ANY, CFactory::Relay)
    EVT_USB_EVENT(EVT_USB_DEVICE_IN_USE, wxID_ANY, CFactory::Relay)
wxEND_EVENT_TABLE()
// clang-format on

CFactory::CFactory(wxEvtHandler* sink, int id) : CEventHandlerEx(id)
{
    SetSink(sink);
    s_current.store(this);
    m_manager = std::make_unique<CUSBMan>(this, kSlotCount);
    m_manager->RestartRefreshTimer();
}

CFactory::~CFactory()
{
    // The manager goes first: its listener thread reports through this object.
    m_manager.reset();
    s_current.store(nullptr);
}

CStreamDuplex* CFactory::CreateStream(const CDeviceFilter& filter, wxEvtHandler* sink, int id,
                                      bool onlyExisting)
{
    // Every slot: a device known later may sit behind a slot freed earlier.
    for (uint32_t i = 0; i < m_manager->GetSlotCount(); ++i) {
        // A match that is in use or open does not end the search: if slots 0 and 2 match and 0 is
        // open, the stream gets slot 2.
        const uint8_t slot = uint8_t(i);
        const CDeviceInfo* info = m_manager->GetDeviceInfo(slot);
        if (!info || !Matches(*info, filter) || info->inUse || m_manager->IsOpen(info->slotIndex))
            continue;
        return new CStreamDuplex(this, info->slotIndex, sink, id);
    }
    if (onlyExisting)
        return nullptr;
    return new CStreamDuplex(this, filter, sink, id);
}

void CFactory::MarkInUse(uint8_t slot)
{
    m_manager->MarkInUse(slot, true);
}

void CFactory::Post(wxEventType type, uint8_t slot, const wxString& text)
{
    // QueueEvent takes ownership of the clone, so the local event may end with this call.
    CEvent event(type, slot, GetId(), text);
    QueueEvent(event.Clone());
}

void CFactory::Relay(CEvent& event)
{
    wxEvtHandler* head = GetSink();
    // With no other head, processing the event here would enter Relay again without end; skipping
    // it lets the normal handler search go on.
    if (!head || head == this) {
        event.Skip();
        return;
    }
    // Handled before Relay returns, and the copy is freed here; a handler skipping it leaves the
    // queued event untouched.
    const std::unique_ptr<wxEvent> copy(event.Clone());
    head->ProcessEvent(*copy);
}

void CFactory::OnArrival(uint8_t slot)
{
    Post(EVT_USB_DEVICE_ARRIVED, slot);
}

void CFactory::OnRemoval(uint8_t slot)
{
    Post(EVT_USB_DEVICE_REMOVED, slot);
}

void CFactory::OnDeviceError(uint8_t slot, const CUSBResult& result)
{
    Post(result.code == ResultDeviceInUse ? EVT_USB_DEVICE_IN_USE : EVT_USB_DEVICE_ERROR, slot,
         ResultText(result));
}

void CFactory::OnGeneralError(const CUSBResult& result)
{
    OnDeviceError(CEvent::kNoSlot, result);
}

} // namespace Vask::USB
