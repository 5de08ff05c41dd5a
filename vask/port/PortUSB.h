#pragma once

#include <memory>
#include <wx/timer.h>

#include "vask/port/DevicePort.h"
#include "vask/port/PortUSBEvents.h"
#include "vask/usb/DeviceFilter.h"
#include "vask/usb/EventHandlerEx.h"
#include "vask/usb/USBEvents.h"
#include "vask/usb/USBResult.h"

namespace Vask::USB {
class CFactory;
class CStreamDuplex;
} // namespace Vask::USB

namespace Vask::Port {

// The port of the program: frames between the protocols and one instrument reached through
// a duplex stream from the factory. Completed reads are checked and dispatched, openings,
// removals and failures reach every protocol (OnConnect, OnDisconnect, OnError) and the
// dialog (EVT_PORT_*), and an instrument held by another application gets one retry 500 ms
// later. GUI thread only; it sits in the factory's handler chain in front of the dialog.
class CPortUSB : public Vask::CEventHandlerEx, public CDevicePort
{
public:
    static constexpr int kRetryTimerId = 22222;
    static constexpr int kRetryDelayMs = 500;
    // The most a frame may take: one USB transfer.
    static constexpr uint32_t kMaxFrameSize = 0xC000;

    // `sink` receives the port's events (the dialog). Takes a stream at once: bound to a free
    // matching device, or waiting for one.
    CPortUSB(Vask::USB::CFactory* factory, const CDeviceFilter& filter, wxEvtHandler* sink);
    // Tells every protocol OnDisconnect, leaves the chain and closes the stream's device.
    ~CPortUSB() override;

    bool IsOpen() const override;
    // The stream's record (null while it holds no device); a record of reset values when the
    // port has no stream.
    const CDeviceInfo* GetDeviceInfo() const override;

    // Registers the protocol and, with a device open, calls its OnConnect at once.
    int Register(Holt::Port::CProtocolBase* protocol) override;
    // Both fail with OnError to every protocol (and EVT_PORT_ERROR) before they return -1:
    // without an open device, for a frame larger than one transfer, or when the write fails.
    // SendSync waits for the write and returns the bytes written; Send returns the write id
    // and reports the end through the protocol's OnSent.
    int32_t SendSync(Holt::Port::CProtocolBase* protocol, CBitBuffer& buffer) override;
    int32_t Send(Holt::Port::CProtocolBase* protocol, CBitBuffer& buffer) override;
    // What the device reports for its clients' send buffers, at most one transfer; 0 before
    // the first device, the last device's value after it has gone.
    uint32_t GetBufferSize() const override;
    std::string GetPortErrorText(const Holt::Port::CPortError& error) const override;

    // The port error for a USB result: 0 for success, the result code + 12 for codes 1 to
    // 32, PORT_USB_UNKNOWN_RESULT otherwise; the system error number carried over.
    static Holt::Port::CPortError PortError(const CUSBResult& result);

    Vask::USB::CStreamDuplex* GetStream() const { return m_stream.get(); }

private:
    void HandleUSBError(const CUSBResult& result);
    void PostPortEvent(wxEventType type, const wxString& text);
    void OpenStream();
    void TakeBufferSize();
    // Checks that a frame of `size` bytes can go now; reports why not.
    bool CanSend(uint32_t size);

    void OnDevicePassing(Vask::USB::CEvent& event);
    void OnUSBDeviceInUse(Vask::USB::CEvent& event);
    void OnReadDone(Vask::USB::CIOEvent& event);
    void OnWriteDone(Vask::USB::CIOEvent& event);
    void OnInterruptData(Vask::USB::CIOEvent& event);
    void OnStreamError(Vask::USB::CResultEvent& event);
    void OnStreamOpened(Vask::USB::CEvent& event);
    void OnStreamRemoved(Vask::USB::CEvent& event);
    void OnRetryTimer(wxTimerEvent& event);

    Vask::USB::CFactory* m_factory;
    std::unique_ptr<Vask::USB::CStreamDuplex> m_stream;
    CDeviceFilter m_filter;
    uint32_t m_bufferSize = 0;
    wxTimer m_retryTimer;
    int32_t m_deniedSlot = -1;
    CDeviceInfo m_noDevice;

    wxDECLARE_EVENT_TABLE();
};

} // namespace Vask::Port
