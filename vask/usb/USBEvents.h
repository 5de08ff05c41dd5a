#pragma once
// What the USB transport tells the rest of the program: events posted from any of its
// threads and handled on the GUI thread. Queued events are always clones (PostEvent), and
// a clone owns copies of everything, data included.

#include <cstdint>
#include <memory>
#include <wx/event.h>

#include "vask/usb/USBResult.h"

namespace Vask::USB {

class CStreamDuplex;

// `value` is the device slot the event is about (0 to 19), 255 for none; `source` the stream
// that posted it (null for the factory's events).
class CEvent : public wxEvent
{
public:
    static constexpr uint8_t kNoSlot = 255;

    CEvent(wxEventType type, uint8_t value, int id, const wxString& text = wxString());
    ~CEvent() override;
    wxEvent* Clone() const override;

    uint8_t GetValue() const { return m_value; }
    const wxString& GetText() const { return m_text; }
    CStreamDuplex* GetSource() const { return m_source; }
    void SetSource(CStreamDuplex* source) { m_source = source; }

private:
    uint8_t m_value;
    CStreamDuplex* m_source = nullptr;
    wxString m_text;
};

// An event with a result, code 34 (unset) until SetResult.
class CResultEvent : public CEvent
{
public:
    CResultEvent(wxEventType type, uint8_t value, int id);
    ~CResultEvent() override;
    wxEvent* Clone() const override;

    const CUSBResult& GetResult() const { return m_result; }
    void SetResult(const CUSBResult& result) { m_result = result; }

private:
    CUSBResult m_result;
};

// A finished transfer: its result, an owned copy of its bytes (null when none), their
// count, and for asynchronous writes the writer's context and the write id. The context is
// pointer-sized (32 bits on the 32-bit target): the port passes the sending protocol in it.
class CIOEvent : public CResultEvent
{
public:
    CIOEvent(wxEventType type, uint8_t value, int id);
    CIOEvent(const CIOEvent& other);
    ~CIOEvent() override;
    wxEvent* Clone() const override;

    // Frees the previous copy and keeps `length`; copies the bytes only when there are some
    // (null or 0 leaves no data while the length stays).
    void SetData(const uint8_t* bytes, uint32_t length);
    const uint8_t* GetData() const { return m_data.get(); }
    uint32_t GetLength() const { return m_length; }
    void SetContext(uintptr_t context) { m_context = context; }
    uintptr_t GetContext() const { return m_context; }
    void SetTransferId(int32_t id) { m_transferId = id; }
    int32_t GetTransferId() const { return m_transferId; }

private:
    std::unique_ptr<uint8_t[]> m_data;
    uint32_t m_length = 0;
    uintptr_t m_context = 0;
    int32_t m_transferId = -1;
};

} // namespace Vask::USB

// Posted by the device factory.
wxDECLARE_EVENT(EVT_USB_DEVICE_ARRIVED, Vask::USB::CEvent);
wxDECLARE_EVENT(EVT_USB_DEVICE_REMOVED, Vask::USB::CEvent);
wxDECLARE_EVENT(EVT_USB_DEVICE_IN_USE, Vask::USB::CEvent);
wxDECLARE_EVENT(EVT_USB_DEVICE_ERROR, Vask::USB::CEvent);
// Posted by a duplex stream.
wxDECLARE_EVENT(EVT_USB_STREAM_ERROR, Vask::USB::CResultEvent);
wxDECLARE_EVENT(EVT_USB_STREAM_REMOVED, Vask::USB::CEvent);
wxDECLARE_EVENT(EVT_USB_STREAM_OPENED, Vask::USB::CEvent);
wxDECLARE_EVENT(EVT_USB_READ_DONE, Vask::USB::CIOEvent);
wxDECLARE_EVENT(EVT_USB_INTERRUPT_DATA, Vask::USB::CIOEvent);
wxDECLARE_EVENT(EVT_USB_WRITE_DONE, Vask::USB::CIOEvent);

typedef void (wxEvtHandler::*CUSBEventFunction)(Vask::USB::CEvent&);
typedef void (wxEvtHandler::*CUSBResultEventFunction)(Vask::USB::CResultEvent&);
typedef void (wxEvtHandler::*CUSBIOEventFunction)(Vask::USB::CIOEvent&);

// Event-table entries for handlers of the three classes.
#define EVT_USB_EVENT(type, id, method)                                                                      \
    wx__DECLARE_EVT1(type, id, wxEVENT_HANDLER_CAST(CUSBEventFunction, method))
#define EVT_USB_RESULT_EVENT(type, id, method)                                                               \
    wx__DECLARE_EVT1(type, id, wxEVENT_HANDLER_CAST(CUSBResultEventFunction, method))
#define EVT_USB_IO_EVENT(type, id, method)                                                                   \
    wx__DECLARE_EVT1(type, id, wxEVENT_HANDLER_CAST(CUSBIOEventFunction, method))
