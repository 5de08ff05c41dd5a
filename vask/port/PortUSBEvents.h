#pragma once
// What the USB port tells the update dialog. The event object is the posting port and
// the id the port's; clones copy every field.

#include <cstdint>
#include <wx/event.h>

namespace Vask::Port {

class CPortUSBEvent : public wxEvent
{
public:
    CPortUSBEvent(wxEventType type, wxObject* port, const wxString& text = wxString());
    wxEvent* Clone() const override;

    const wxString& GetText() const { return m_text; }

private:
    wxString m_text;
};

// With the slot index of the device concerned (-1 for none).
class CPortUSBEventEx : public CPortUSBEvent
{
public:
    CPortUSBEventEx(wxEventType type, wxObject* port, const wxString& text, int32_t slotIndex);
    wxEvent* Clone() const override;

    int32_t GetSlotIndex() const { return m_slotIndex; }

private:
    int32_t m_slotIndex;
};

} // namespace Vask::Port

// A USB operation failed, or a received frame was rejected; the text says which.
wxDECLARE_EVENT(EVT_PORT_ERROR, Vask::Port::CPortUSBEvent);
// The device was removed.
wxDECLARE_EVENT(EVT_PORT_DISCONNECTED, Vask::Port::CPortUSBEvent);
// A device was opened; the text is its product name.
wxDECLARE_EVENT(EVT_PORT_CONNECTED, Vask::Port::CPortUSBEvent);
// The in-use retry found no device it could open: "Access denied", with the slot.
wxDECLARE_EVENT(EVT_PORT_IN_USE, Vask::Port::CPortUSBEventEx);

typedef void (wxEvtHandler::*CPortUSBEventFunction)(Vask::Port::CPortUSBEvent&);
typedef void (wxEvtHandler::*CPortUSBEventExFunction)(Vask::Port::CPortUSBEventEx&);

#define EVT_PORT_USB_EVENT(type, id, method)                                                                 \
    wx__DECLARE_EVT1(type, id, wxEVENT_HANDLER_CAST(CPortUSBEventFunction, method))
#define EVT_PORT_USB_EVENT_EX(type, id, method)                                                              \
    wx__DECLARE_EVT1(type, id, wxEVENT_HANDLER_CAST(CPortUSBEventExFunction, method))
