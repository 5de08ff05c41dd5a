/*
 * Carries frames between the registered protocols and one USB device, over a stream obtained from
 * the factory. Outgoing frames pass CanSend and then a synchronous or asynchronous write, whose
 * end comes back through OnWriteDone; completed reads go from OnReadDone to ReceiveFrame. USB
 * failures meet in HandleUSBError, which tells the protocols first and then the sink. The stream
 * pointer is null after a failed open, so it is tested before use. An in-use event disables the
 * stream and starts the retry timer, which a later opening or removal stops.
 */
#include "vask/port/PortUSB.h"

#include <algorithm>

#include "platform/Windows.h"

#include "holt/port/ProtocolBase.h"
#include "vask/port/USBPortErrors.h"
#include "vask/usb/Factory.h"
#include "vask/usb/StreamDuplex.h"
#include "vask/usb/USBException.h"

namespace Vask::Port {

using Vask::USB::CEvent;
using Vask::USB::CIOEvent;
using Vask::USB::CResultEvent;

// clang-format off
wxBEGIN_EVENT_TABLE(CPortUSB, Vask::CEventHandlerEx)
    EVT_USB_EVENT(EVT_USB_DEVICE_ARRIVED, wxID_ANY, CPortUSB::OnDevicePassing)
    EVT_USB_EVENT(EVT_USB_DEVICE_REMOVED, wxID_ANY, CPortUSB::OnDevicePassing)
    EVT_USB_EVENT(EVT_USB_DEVICE_ERROR, wxID_ANY, CPortUSB::OnDevicePassing)
    EVT_USB_EVENT(EVT_USB_DEVICE_IN_USE, wxID_ANY, CPortUSB::OnUSBDeviceInUse)
    EVT_USB_IO_EVENT(EVT_USB_READ_DONE, wxID_ANY, CPortUSB::OnReadDone)
    EVT_USB_IO_EVENT(EVT_USB_WRITE_DONE, wxID_ANY, CPortUSB::OnWriteDone)
    EVT_USB_IO_EVENT(EVT_USB_INTERRUPT_DATA, wxID_ANY, CPortUSB::OnInterruptData)
    EVT_USB_RESULT_EVENT(EVT_USB_STREAM_ERROR, wxID_ANY, CPortUSB::OnStreamError)
    EVT_USB_EVENT(EVT_USB_STREAM_OPENED, wxID_ANY, CPortUSB::OnStreamOpened)
    EVT_USB_EVENT(EVT_USB_STREAM_REMOVED, wxID_ANY, CPortUSB::OnStreamRemoved)
    EVT_TIMER(CPortUSB::kRetryTimerId, CPortUSB::OnRetryTimer)
wxEND_EVENT_TABLE()
    // clang-format on

    namespace
{

    constexpr int kPortId = -1;
    // OnUSBDeviceInUse never passes an event with this slot on as another device's, even while a
    // device is open.
    constexpr uint8_t kNoSlot = 255;
    constexpr uint32_t kUSBCodeOffset = PORT_USB_FIRST - 1;
    // This is 44 - 12 = 32. A result code of 33 would land on 45, which is
    // PORT_USB_UNKNOWN_RESULT.
    constexpr uint32_t kLastMappedUSBCode = PORT_USB_LAST - kUSBCodeOffset;
    const char* const kAccessDenied = "Access denied";

} // namespace

CPortUSB::CPortUSB(Vask::USB::CFactory* factory, const CDeviceFilter& filter, wxEvtHandler* sink)
    : CEventHandlerEx(kPortId), m_factory(factory), m_filter(filter), m_retryTimer(this, kRetryTimerId)
{
    // The sink and the handler chain come before the stream, so that events raised while it opens
    // find both in place.
    SetSink(sink);
    m_factory->PushHandler(this);
    OpenStream();
    if (m_stream && m_stream->IsOpen())
        TakeBufferSize();
}

CPortUSB::~CPortUSB()
{
    // The timer stops first so that no retry can open a new stream during destruction. The
    // protocols hear of the disconnect while the stream still exists.
    m_retryTimer.Stop();
    NotifyDisconnect();
    m_factory->RemoveHandler(this);
    m_stream.reset();
}

Holt::Port::CPortError CPortUSB::PortError(const CUSBResult& result)
{
    if (result.code == ResultSuccess)
        return {Holt::Port::PORT_OK, result.systemError};
    if (result.code <= kLastMappedUSBCode)
        return {result.code + kUSBCodeOffset, result.systemError};
    return {PORT_USB_UNKNOWN_RESULT, result.systemError};
}

std::string CPortUSB::GetPortErrorText(const Holt::Port::CPortError& error) const
{
    // Undoes PortError: port code 19 becomes result code 7. Codes outside the USB range keep
    // ResultUnset.
    CUSBResult result{ResultUnset, error.systemError};
    if (error.code >= PORT_USB_FIRST && error.code <= PORT_USB_LAST)
        result.code = error.code - kUSBCodeOffset;
    return ResultText(result).utf8_string();
}

bool CPortUSB::IsOpen() const
{
    return m_stream && m_stream->IsOpen();
}

const CDeviceInfo* CPortUSB::GetDeviceInfo() const
{
    return m_stream ? m_stream->GetDeviceInfo() : &m_noDevice;
}

uint32_t CPortUSB::GetBufferSize() const
{
    // A device that reports more still gets blocks that fit one transfer.
    return std::min(m_bufferSize, kMaxFrameSize);
}

int CPortUSB::Register(Holt::Port::CProtocolBase* protocol)
{
    const int id = CPortUSBBase::Register(protocol);
    // A protocol that registers after the device was opened has missed NotifyConnect, so it is
    // told here. A negative id means it was not registered, and it is not called.
    if (id >= 0 && IsOpen())
        protocol->OnConnect();
    return id;
}

bool CPortUSB::CanSend(uint32_t size)
{
    if (!IsOpen()) {
        // Nothing was written, so the failure is composed in the form of a failed write, with a
        // system error number to explain it.
        HandleUSBError({ResultBulkWriteFailed, ERROR_DEVICE_NOT_CONNECTED});
        return false;
    }
    if (size > kMaxFrameSize) {
        HandleUSBError({ResultBulkWriteFailed, ERROR_INVALID_PARAMETER});
        return false;
    }
    return true;
}

int32_t CPortUSB::SendSync(Holt::Port::CProtocolBase*, CBitBuffer& buffer)
{
    // The buffer position counts bits: 80 bits make a frame of 10 bytes.
    const uint32_t size = buffer.GetPos() / 8;
    if (!CanSend(size))
        return -1;
    try {
        return int32_t(m_stream->WriteSync(buffer.GetData(), size));
    } catch (const Vask::USB::XUSBException& e) {
        HandleUSBError(e.GetResult());
        return -1;
    }
}

int32_t CPortUSB::Send(Holt::Port::CProtocolBase* protocol, CBitBuffer& buffer)
{
    const uint32_t size = buffer.GetPos() / 8;
    if (!CanSend(size))
        return -1;
    try {
        // The protocol's address travels as the write's context and comes back in OnWriteDone.
        return m_stream->WriteAsync(buffer.GetData(), size, reinterpret_cast<uintptr_t>(protocol));
    } catch (const Vask::USB::XUSBException& e) {
        HandleUSBError(e.GetResult());
        return -1;
    }
}

void CPortUSB::HandleUSBError(const CUSBResult& result)
{
    // Success is ignored here, so handlers such as OnInterruptData can pass on any result
    // unchecked.
    if (result.code == ResultSuccess)
        return;
    const Holt::Port::CPortError error = PortError(result);
    NotifyError(error);
    PostPortEvent(EVT_PORT_ERROR, ResultText(result));
}

void CPortUSB::PostPortEvent(wxEventType type, const wxString& text)
{
    CPortUSBEvent event(type, this, text);
    PostEvent(event);
}

void CPortUSB::OpenStream()
{
    // The old stream is released before the new one is requested; otherwise it could still hold
    // the device. If CreateStream throws, the pointer stays null.
    m_stream.reset();
    m_stream.reset(m_factory->CreateStream(m_filter, this, kPortId, false));
}

void CPortUSB::TakeBufferSize()
{
    if (const CDeviceInfo* info = m_stream ? m_stream->GetDeviceInfo() : nullptr)
        m_bufferSize = info->vendorValue8;
}

// ---- events --------------------------------------------------------------------------------

void CPortUSB::OnDevicePassing(CEvent& event)
{
    event.Skip();
}

void CPortUSB::OnUSBDeviceInUse(CEvent& event)
{
    const uint8_t slot = event.GetValue();
    // With a device open, a denial for another slot does not concern this port and goes on down
    // the chain.
    if (IsOpen() && slot != m_stream->GetSlotIndex() && slot != kNoSlot) {
        event.Skip();
        return;
    }
    // The cast turns 255 into -1, the value EVT_PORT_IN_USE uses for no slot.
    m_deniedSlot = int8_t(slot);
    if (m_stream)
        m_stream->SetEnabled(false);
    m_retryTimer.StartOnce(kRetryDelayMs);
}

void CPortUSB::OnRetryTimer(wxTimerEvent&)
{
    if (IsOpen())
        return;
    try {
        OpenStream();
    } catch (const Vask::USB::XUSBException& e) {
        // ResultDeviceInUse ends the attempt without an event. Other exceptions fall through to
        // the report below, as does a stream that found no device.
        if (e.GetResult().code == ResultDeviceInUse)
            return;
    }
    if (IsOpen()) {
        TakeBufferSize();
        return;
    }
    CPortUSBEventEx event(EVT_PORT_IN_USE, this, kAccessDenied, m_deniedSlot);
    PostEvent(event);
}

void CPortUSB::OnReadDone(CIOEvent& event)
{
    if (event.GetResult().code != ResultSuccess) {
        HandleUSBError(event.GetResult());
        return;
    }
    // A read without data still goes through ReceiveFrame, as a buffer of length 0 with a valid
    // pointer.
    static const uint8_t kNothing = 0;
    const uint8_t* data = event.GetData() ? event.GetData() : &kNothing;
    const uint32_t length = event.GetData() ? event.GetLength() : 0;
    CBitBuffer buffer(data, length * 8);
    const uint32_t code = ReceiveFrame(buffer);
    if (code != Holt::Port::PORT_OK) {
        // The code is already a port error, so it bypasses HandleUSBError, which would map it a
        // second time. No system call failed, hence the 0.
        const Holt::Port::CPortError error{code, 0};
        NotifyError(error);
        PostPortEvent(EVT_PORT_ERROR, wxString::FromUTF8(GetErrorText(error)));
    }
}

void CPortUSB::OnWriteDone(CIOEvent& event)
{
    if (event.GetResult().code != ResultSuccess) {
        HandleUSBError(event.GetResult());
        return;
    }
    auto* protocol = reinterpret_cast<Holt::Port::CProtocolBase*>(event.GetContext());
    // A protocol that left while its write was under way hears nothing of it.
    if (protocol && IsRegistered(protocol))
        protocol->OnSent(event.GetTransferId());
}

void CPortUSB::OnInterruptData(CIOEvent& event)
{
    HandleUSBError(event.GetResult());
}

void CPortUSB::OnStreamError(CResultEvent& event)
{
    HandleUSBError(event.GetResult());
}

void CPortUSB::OnStreamOpened(CEvent&)
{
    m_retryTimer.Stop();
    // Taken before NotifyConnect, so that a protocol asking for the buffer size in OnConnect gets
    // the new device's value.
    TakeBufferSize();
    NotifyConnect();
    const CDeviceInfo* info = m_stream ? m_stream->GetDeviceInfo() : nullptr;
    PostPortEvent(EVT_PORT_CONNECTED, info ? info->productName : wxString());
}

void CPortUSB::OnStreamRemoved(CEvent&)
{
    m_retryTimer.Stop();
    NotifyDisconnect();
    PostPortEvent(EVT_PORT_DISCONNECTED, wxString());
}

} // namespace Vask::Port
