/*
 * Defines the USB event types and the copying that wxWidgets' event queue relies on. Each event
 * class overrides Clone with its own type, since a base-class Clone would cut off the result or
 * the transfer data.
 */
#include "vask/usb/USBEvents.h"

#include <cstring>

wxDEFINE_EVENT(EVT_USB_DEVICE_ARRIVED, Vask::USB::CEvent);
wxDEFINE_EVENT(EVT_USB_DEVICE_REMOVED, Vask::USB::CEvent);
wxDEFINE_EVENT(EVT_USB_DEVICE_IN_USE, Vask::USB::CEvent);
wxDEFINE_EVENT(EVT_USB_DEVICE_ERROR, Vask::USB::CEvent);
wxDEFINE_EVENT(EVT_USB_STREAM_ERROR, Vask::USB::CResultEvent);
wxDEFINE_EVENT(EVT_USB_STREAM_REMOVED, Vask::USB::CEvent);
wxDEFINE_EVENT(EVT_USB_STREAM_OPENED, Vask::USB::CEvent);
wxDEFINE_EVENT(EVT_USB_READ_DONE, Vask::USB::CIOEvent);
wxDEFINE_EVENT(EVT_USB_INTERRUPT_DATA, Vask::USB::CIOEvent);
wxDEFINE_EVENT(EVT_USB_WRITE_DONE, Vask::USB::CIOEvent);

namespace Vask::USB {

CEvent::CEvent(wxEventType type, uint8_t value, int id, const wxString& text)
    : wxEvent(id, type), m_value(value), m_text(text)
{ }

CEvent::~CEvent() = default;

// The source is copied as a bare pointer: a clone does not keep the stream alive.
wxEvent* CEvent::Clone() const
{
    return new CEvent(*this);
}

CResultEvent::CResultEvent(wxEventType type, uint8_t value, int id) : CEvent(type, value, id) { }

CResultEvent::~CResultEvent() = default;

wxEvent* CResultEvent::Clone() const
{
    return new CResultEvent(*this);
}

CIOEvent::CIOEvent(wxEventType type, uint8_t value, int id) : CResultEvent(type, value, id) { }

// A unique_ptr cannot be copied, so the bytes are copied by hand. When data is set the length is
// above 0, as SetData allocates only then.
CIOEvent::CIOEvent(const CIOEvent& other)
    : CResultEvent(other), m_length(other.m_length), m_context(other.m_context),
      m_transferId(other.m_transferId)
{
    if (other.m_data) {
        m_data = std::make_unique<uint8_t[]>(m_length);
        std::memcpy(m_data.get(), other.m_data.get(), m_length);
    }
}

CIOEvent::~CIOEvent() = default;

wxEvent* CIOEvent::Clone() const
{
    return new CIOEvent(*this);
}

void CIOEvent::SetData(const uint8_t* bytes, uint32_t length)
{
    // The old copy is freed first, so bytes must not point into this event's own data.
    m_data.reset();
    m_length = length;
    if (bytes && length) {
        m_data = std::make_unique<uint8_t[]>(length);
        std::memcpy(m_data.get(), bytes, length);
    }
}

} // namespace Vask::USB
