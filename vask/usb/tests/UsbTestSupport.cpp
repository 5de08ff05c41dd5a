/*
 * Builds scripted USB devices for tests and records what the transport reports back. One device
 * spec feeds both the hello that announces a device and the control handler that answers its
 * capability requests, so the two must agree on the string indices. On the receiving side, the
 * owner and stream recorders turn callbacks into text lines in a mutex-guarded log that a test can
 * wait on from another thread. The event log does the same for wx events, but keeps its lines in
 * plain vectors without a lock, so they should be read on the thread that handles the events.
 */
#include "vask/usb/tests/UsbTestSupport.h"

#include <algorithm>

namespace UsbTest {

// The four indices sent here are the ones AnswerQuery matches in the low byte of a string request,
// so a change to either place must be made in both.
VUsb::Hello HelloFor(const CDeviceSpec& spec)
{
    VUsb::Hello hello;
    hello.interfaceNumber = spec.interfaceNumber;
    hello.manufacturerIndex = kManufacturerIndex;
    hello.productIndex = kProductIndex;
    hello.thirdIndex = kSerialIndex;
    hello.kindIndex = kKindIndex;
    hello.identification = spec.identification;
    return hello;
}

namespace {

// Emits the lowest byte first, the order USB uses for multi-byte values: Little(4096, 4) gives 00
// 10 00 00 and Little(134, 2) gives 86 00. Higher bytes that don't fit are dropped. Keep bytes at
// 4 or less, since shifting a 32-bit value by 32 or more is undefined.
std::vector<uint8_t> Little(uint32_t value, size_t bytes)
{
    std::vector<uint8_t> out;
    for (size_t i = 0; i < bytes; ++i)
        out.push_back(uint8_t(value >> (8 * i)));
    return out;
}

} // namespace

VUsb::ControlReply AnswerQuery(const CDeviceSpec& spec, const VUsb::SetupPacket& s)
{
    using VUsb::ControlReply;
    // Standard GET_DESCRIPTOR: the high byte of value is the descriptor type and the low byte its
    // index. With product index 2, a value of 0x0302 therefore returns the product string, while
    // 0x0300 returns the language list.
    if (s.requestType == 0x80 && s.request == 6) {
        if (s.value == 0x0100)
            return ControlReply::Data(VUsb::DeviceDescriptor(
                spec.vendorId, spec.productId, 0x0100, kManufacturerIndex, kProductIndex, kSerialIndex));
        switch (s.value) {
        case 0x0300:
            return ControlReply::Data(VUsb::LanguageDescriptor());
        case 0x0300 + kManufacturerIndex:
            return ControlReply::Data(VUsb::StringDescriptor(spec.manufacturer));
        case 0x0300 + kProductIndex:
            return ControlReply::Data(VUsb::StringDescriptor(spec.product));
        case 0x0300 + kSerialIndex:
            return ControlReply::Data(VUsb::StringDescriptor(spec.serial));
        case 0x0300 + kKindIndex:
            return ControlReply::Data(VUsb::StringDescriptor(spec.kind));
        default:
            return ControlReply::Stall();
        }
    }
    // Vendor request addressed to an interface. If index names another interface, the request
    // matches neither this branch nor the next and ends in the final stall. The interface text
    // goes out as bare bytes, with no descriptor header or terminator.
    if (s.requestType == 0xC1 && s.index == spec.interfaceNumber) {
        if (s.request == 9)
            return ControlReply::Data(Little(spec.processor, 2));
        if (s.request == 6)
            return ControlReply::Data(
                std::vector<uint8_t>(spec.interfaceText.begin(), spec.interfaceText.end()));
        return ControlReply::Stall();
    }
    // Vendor request addressed to the device. Replies are two bytes wide except the buffer size,
    // which takes four; codes without a case, such as 6 and 7, stall.
    if (s.requestType == 0xC0) {
        switch (s.request) {
        case 0:
            return ControlReply::Data(Little(spec.vendor0, 2));
        case 1:
            return ControlReply::Data(Little(spec.vendor1, 2));
        case 2:
            return ControlReply::Data(Little(spec.imageKind, 2));
        case 3:
            return ControlReply::Data(Little(spec.buildKind, 2));
        case 4:
            return ControlReply::Data(Little(spec.osVersion, 2));
        case 5:
            return ControlReply::Data(Little(spec.osBuild, 2));
        case 8:
            return ControlReply::Data(Little(spec.bufferSize, 4));
        default:
            return ControlReply::Stall();
        }
    }
    return ControlReply::Stall();
}

std::unique_ptr<VUsb::CVirtualDevice> PlugDevice(const std::string& instance, const CDeviceSpec& spec,
                                                 const std::string& classText)
{
    auto device = std::make_unique<VUsb::CVirtualDevice>(classText, instance, HelloFor(spec));
    // The handler keeps its own copy of the spec, because the caller's may be a default-argument
    // temporary that is gone once this function returns. It is installed before Plug so that a
    // request arriving right after plugging already finds it.
    device->OnControl([spec](const VUsb::SetupPacket& s) { return AnswerQuery(spec, s); });
    device->Plug();
    return device;
}

std::string Text(const CUSBResult& result)
{
    return std::to_string(result.code) + "/" + std::to_string(result.systemError);
}

// ---- CLog ------------------------------------------------------------------------------------

void CLog::Add(const std::string& line)
{
    {
        std::lock_guard lock(m_lock);
        m_lines.push_back(line);
    }
    // Notifying after the lock is released lets a woken waiter take the mutex without first
    // blocking on this thread.
    m_changed.notify_all();
}

std::vector<std::string> CLog::Lines() const
{
    std::lock_guard lock(m_lock);
    return m_lines;
}

size_t CLog::Count(const std::string& line) const
{
    std::lock_guard lock(m_lock);
    // Compares whole lines, so "read 0/0 3" does not count "read 0/0 30".
    return size_t(std::count(m_lines.begin(), m_lines.end(), line));
}

void CLog::Clear()
{
    std::lock_guard lock(m_lock);
    m_lines.clear();
}

bool CLog::WaitFor(const std::string& line, std::chrono::milliseconds limit) const
{
    std::unique_lock lock(m_lock);
    // The predicate is tested before any waiting, so a line logged earlier succeeds at once; call
    // Clear first to wait for a fresh occurrence. The mutex is released during the wait, which
    // lets Add run. Returns false if the line is still absent at the limit.
    return m_changed.wait_for(
        lock, limit, [&] { return std::find(m_lines.begin(), m_lines.end(), line) != m_lines.end(); });
}

// ---- recorders -------------------------------------------------------------------------------

void CRecordingOwner::OnArrival(uint8_t slot)
{
    log.Add("arrival " + std::to_string(slot));
}

void CRecordingOwner::OnRemoval(uint8_t slot)
{
    log.Add("removal " + std::to_string(slot));
}

void CRecordingOwner::OnDeviceError(uint8_t slot, const CUSBResult& result)
{
    log.Add("device-error " + std::to_string(slot) + " " + Text(result));
}

void CRecordingOwner::OnGeneralError(const CUSBResult& result)
{
    log.Add("general-error " + Text(result));
}

void CRecordingStream::OnInterruptData(const CUSBResult& result, const uint8_t*, uint32_t length)
{
    // The hook finishes before the line appears, so a test that has waited for the line can rely
    // on the hook's effects.
    if (onInterrupt)
        onInterrupt();
    log.Add("interrupt " + Text(result) + " " + std::to_string(length));
}

void CRecordingStream::OnReadComplete(const CUSBResult& result, const uint8_t* data, uint32_t length)
{
    if (onRead)
        onRead();
    {
        // Stored before the line is logged, so once WaitFor sees the read, Reads already includes
        // its bytes. The hook above runs outside this lock and may itself call Reads.
        std::lock_guard lock(m_lock);
        m_reads.emplace_back(data, data + length);
    }
    log.Add("read " + Text(result) + " " + std::to_string(length));
}

void CRecordingStream::OnWriteComplete(const CUSBResult& result, uint32_t length, uintptr_t context,
                                       int32_t id)
{
    log.Add("write " + Text(result) + " " + std::to_string(length) + " ctx=" + std::to_string(context) +
            " id=" + std::to_string(id));
}

void CRecordingStream::OnError(const CUSBResult& result)
{
    log.Add("error " + Text(result));
}

void CRecordingStream::OnDeviceRemoved()
{
    if (onRemoved)
        onRemoved();
    log.Add("removed");
}

std::vector<std::vector<uint8_t>> CRecordingStream::Reads() const
{
    std::lock_guard lock(m_lock);
    return m_reads;
}

// ---- CEventLog -------------------------------------------------------------------------------

CEventLog::CEventLog(bool pass) : m_pass(pass)
{
    using namespace Vask::USB;
    // Makes one handler per event name. Only the pointer to the name is captured, so pass string
    // literals or other text that outlives this object.
    auto plain = [this](const char* name) {
        return [this, name](CEvent& e) {
            std::string line = std::string(name) + " " + std::to_string(e.GetValue());
            if (!e.GetText().empty())
                line += " " + e.GetText().ToStdString();
            Add(e, line);
        };
    };
    Bind(EVT_USB_DEVICE_ARRIVED, plain("arrived"));
    Bind(EVT_USB_DEVICE_REMOVED, plain("removed"));
    Bind(EVT_USB_DEVICE_IN_USE, plain("in-use"));
    Bind(EVT_USB_DEVICE_ERROR, plain("device-error"));
    Bind(EVT_USB_STREAM_REMOVED, plain("stream-removed"));
    Bind(EVT_USB_STREAM_OPENED, plain("opened"));
    Bind(EVT_USB_STREAM_ERROR, [this](CResultEvent& e) {
        Add(e, "stream-error " + std::to_string(e.GetValue()) + " " + Text(e.GetResult()));
    });
    auto io = [this](const char* name) {
        return [this, name](CIOEvent& e) {
            std::string line = std::string(name) + " " + std::to_string(e.GetValue()) + " " +
                               Text(e.GetResult()) + " " + std::to_string(e.GetLength());
            // One handler body serves reads, interrupts and writes; the context and transfer id
            // are added only for writes.
            if (e.GetEventType() == EVT_USB_WRITE_DONE)
                line += " ctx=" + std::to_string(e.GetContext()) + " id=" + std::to_string(e.GetTransferId());
            Add(e, line);
        };
    };
    Bind(EVT_USB_READ_DONE, io("read"));
    Bind(EVT_USB_INTERRUPT_DATA, io("interrupt"));
    Bind(EVT_USB_WRITE_DONE, io("write"));
}

void CEventLog::Add(Vask::USB::CEvent& event, const std::string& line)
{
    lines.push_back(line);
    // Pushed together with the line, so sources[i] belongs to lines[i].
    sources.push_back(event.GetSource());
    // In wx, Skip(true) lets the search for handlers continue, while Skip(false) ends it here with
    // the event counted as handled.
    event.Skip(m_pass);
}

bool CEventLog::Has(const std::string& line) const
{
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

} // namespace UsbTest
