/*
 * Ties a device slot of the manager to an event sink: Open hands the stream to the slot as its
 * callback, and what the slot then reports is posted as events. The rest turns on m_slotIndex,
 * which is atomic because worker threads read it for their events while the GUI thread changes it.
 * An arrival binds it, and a removal clears it only after its event is posted, so that the event
 * still names the slot.
 */
#include "vask/usb/StreamDuplex.h"

#include "vask/usb/Factory.h"
#include "vask/usb/USBException.h"
#include "vask/usb/USBMan.h"

namespace Vask::USB {

// clang-format off
wxBEGIN_EVENT_TABLE(CStreamDuplex, CEventHandlerEx)
    EVT_USB_EVENT(EVT_USB_DEVICE_ARRIVED, wxID_ANY, CStreamDuplex::OnArrival)
wxEND_EVENT_TABLE()
    // clang-format on

    namespace
{

    // Stands for "no product yet" until the opened device tells its own.
    constexpr int32_t kNoProduct = -1;

} // namespace

CStreamDuplex::CStreamDuplex(CFactory* factory, uint8_t slotIndex, wxEvtHandler* sink, int id)
    : CEventHandlerEx(id), m_factory(factory), m_slotIndex(slotIndex),
      m_manager(factory->GetManager()), m_filter{{kNoProduct}, 0}
{
    SetSink(sink);
    // Recognise the same kind of device again after it has gone and come back, also when
    // this open fails.
    if (const CDeviceInfo* info = m_manager->GetDeviceInfo(slotIndex))
        m_filter = {{info->productId}, info->processor};
    // The sink has to be set by now, because Open already posts its outcome. The stream joins the
    // chain only afterwards, so no arrival reaches it through the chain while it is opening.
    Open();
    m_factory->PushHandler(this);
}

CStreamDuplex::CStreamDuplex(CFactory* factory, const CDeviceFilter& filter, wxEvtHandler* sink, int id)
    : CEventHandlerEx(id), m_factory(factory), m_slotIndex(kUnbound), m_manager(factory->GetManager()),
      m_filter(filter)
{
    SetSink(sink);
    m_factory->PushHandler(this);
}

CStreamDuplex::~CStreamDuplex()
{
    // Leaving the chain first keeps arrivals from a stream that is being taken apart. The index is
    // then read once, so that the tests and the close work on the same slot.
    m_factory->RemoveHandler(this);
    const uint8_t slot = m_slotIndex;
    if (slot != kUnbound && m_manager->HasDevice(slot)) {
        try {
            m_manager->ClosePort(slot);
        } catch (const XUSBException&) {
            // Nobody is left to tell.
        }
    }
}

bool CStreamDuplex::IsOpen() const
{
    const uint8_t slot = m_slotIndex;
    return slot != kUnbound && m_manager->IsOpen(slot);
}

const CDeviceInfo* CStreamDuplex::GetDeviceInfo() const
{
    const uint8_t slot = m_slotIndex;
    return slot == kUnbound ? nullptr : m_manager->GetDeviceInfo(slot);
}

uint32_t CStreamDuplex::WriteSync(const uint8_t* data, uint32_t size)
{
    return m_manager->WriteSync(m_slotIndex, data, size);
}

int32_t CStreamDuplex::WriteAsync(const uint8_t* data, uint32_t size, uintptr_t context)
{
    return m_manager->WriteAsync(m_slotIndex, data, size, context);
}

bool CStreamDuplex::Open()
{
    try {
        m_manager->OpenPort(m_slotIndex, this, true);
    } catch (const XUSBException& e) {
        // Posted before the index may be cleared: a failed open of slot 3 reports 3, not 255.
        CResultEvent event(EVT_USB_STREAM_ERROR, m_slotIndex, GetId());
        event.SetSource(this);
        event.SetResult(e.GetResult());
        PostEvent(event);
        // A device held elsewhere stays bound for the port's retry. After any other failure the
        // stream waits for the device to come back: the slot, not open, would never pass on
        // its removal, and a bound stream takes no arrival.
        if (e.GetResult().code != ResultDeviceInUse)
            m_slotIndex = kUnbound;
        return false;
    }
    PostPlain(EVT_USB_STREAM_OPENED);
    return true;
}

void CStreamDuplex::OnArrival(CEvent& event)
{
    if (!m_enabled)
        return;
    const uint8_t slot = event.GetValue();
    const CDeviceInfo* info = m_manager->GetDeviceInfo(slot);
    if (!info)
        return;
    // Skip lets the event go on to the next handler. An arrival this stream takes is not skipped,
    // so later streams in the chain do not claim the same device.
    if (m_slotIndex != kUnbound || !Matches(*info, m_filter)) {
        event.Skip();
        return;
    }
    // Open reads the slot from m_slotIndex, so it is set first. For an arrival in slot 3 the index
    // goes from 255 to 3, and back to 255 if the open fails.
    m_slotIndex = slot;
    if (!Open())
        m_slotIndex = kUnbound;
}

void CStreamDuplex::PostPlain(wxEventType type)
{
    CEvent event(type, m_slotIndex, GetId());
    event.SetSource(this);
    PostEvent(event);
}

void CStreamDuplex::PostIO(wxEventType type, const CUSBResult& result, const uint8_t* data, uint32_t length,
                           uintptr_t context, int32_t transferId)
{
    CIOEvent event(type, m_slotIndex, GetId());
    event.SetSource(this);
    event.SetResult(result);
    event.SetData(data, length);
    event.SetContext(context);
    event.SetTransferId(transferId);
    PostEvent(event);
}

void CStreamDuplex::OnInterruptData(const CUSBResult& result, const uint8_t* data, uint32_t length)
{
    // -1 stands for no write id. A failed attempt becomes an event with null data, length 0 and
    // the failing result.
    PostIO(EVT_USB_INTERRUPT_DATA, result, data, length, 0, -1);
}

void CStreamDuplex::OnReadComplete(const CUSBResult& result, const uint8_t* data, uint32_t length)
{
    PostIO(EVT_USB_READ_DONE, result, data, length, 0, -1);
}

void CStreamDuplex::OnWriteComplete(const CUSBResult& result, uint32_t length, uintptr_t context,
                                    int32_t transferId)
{
    // Null data with a length: the event holds no bytes, but its GetLength still gives the
    // reported count.
    PostIO(EVT_USB_WRITE_DONE, result, nullptr, length, context, transferId);
}

void CStreamDuplex::OnError(const CUSBResult& result)
{
    if (!m_enabled)
        return;
    CResultEvent event(EVT_USB_STREAM_ERROR, m_slotIndex, GetId());
    event.SetSource(this);
    event.SetResult(result);
    PostEvent(event);
}

void CStreamDuplex::OnDeviceRemoved()
{
    PostPlain(EVT_USB_STREAM_REMOVED);
    m_slotIndex = kUnbound;
}

} // namespace Vask::USB
