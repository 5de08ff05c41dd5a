/*
 * Defines the port's event types and the two classes that carry them, with the port as event
 * object, a text and, in the derived class, a slot index.
 */
#include "vask/port/PortUSBEvents.h"

// Created at start-up in this order.
wxDEFINE_EVENT(EVT_PORT_ERROR, Vask::Port::CPortUSBEvent);
wxDEFINE_EVENT(EVT_PORT_DISCONNECTED, Vask::Port::CPortUSBEvent);
wxDEFINE_EVENT(EVT_PORT_CONNECTED, Vask::Port::CPortUSBEvent);
wxDEFINE_EVENT(EVT_PORT_IN_USE, Vask::Port::CPortUSBEventEx);

namespace Vask::Port {

CPortUSBEvent::CPortUSBEvent(wxEventType type, wxObject* port, const wxString& text)
    : wxEvent(wxID_ANY, type), m_text(text)
{
    SetEventObject(port);
}

wxEvent* CPortUSBEvent::Clone() const
{
    return new CPortUSBEvent(*this);
}

CPortUSBEventEx::CPortUSBEventEx(wxEventType type, wxObject* port, const wxString& text, int32_t slotIndex)
    : CPortUSBEvent(type, port, text), m_slotIndex(slotIndex)
{ }

// Without this override a queued copy would be a plain CPortUSBEvent without the slot.
wxEvent* CPortUSBEventEx::Clone() const
{
    return new CPortUSBEventEx(*this);
}

} // namespace Vask::Port
