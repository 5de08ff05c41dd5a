#pragma once
// Fixtures for the transport's tests: devices on a temporary bus that answer the capability
// query like an instrument, and recorders for what the transport reports.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/TempBus.h"
#include "tools/virtual_device/VirtualDevice.h"
#include "vask/usb/FactoryCallback.h"
#include "vask/usb/StreamCallback.h"
#include "vask/usb/USBEvents.h"

namespace UsbTest {

using namespace std::chrono_literals;

// What a scripted device says about itself.
struct CDeviceSpec
{
    uint16_t vendorId = 0x1234;
    uint16_t productId = 37;
    uint16_t processor = 0;
    uint16_t interfaceNumber = 2;
    std::string manufacturer = "Maker";
    std::string product = "Kelo Orbit 3";
    std::string serial = "SN-1";
    std::string kind = "Main kind";
    std::string interfaceText = "Main interface";
    uint16_t vendor0 = 10, vendor1 = 11, imageKind = 0, buildKind = 1, osVersion = 134, osBuild = 5;
    uint32_t bufferSize = 4096;
    std::string identification; // empty: the driver is "QUELTUSB"
};

// String indices the scripted device's HELLO gives.
inline constexpr uint8_t kManufacturerIndex = 1, kProductIndex = 2, kSerialIndex = 3, kKindIndex = 4;

VUsb::Hello HelloFor(const CDeviceSpec& spec);
// Answers the capability query's requests with what `spec` describes; stalls everything else.
VUsb::ControlReply AnswerQuery(const CDeviceSpec& spec, const VUsb::SetupPacket& setup);

// A scripted device of the first driver class, plugged in on the current bus.
std::unique_ptr<VUsb::CVirtualDevice> PlugDevice(const std::string& instance, const CDeviceSpec& spec = {},
                                                 const std::string& classText = kControlClass);

// A thread-safe list of lines, with a bounded wait for one to appear.
class CLog
{
public:
    void Add(const std::string& line);
    std::vector<std::string> Lines() const;
    size_t Count(const std::string& line) const;
    bool Has(const std::string& line) const { return Count(line) > 0; }
    void Clear();
    // Waits on the calling thread (no event loop) for the line.
    bool WaitFor(const std::string& line, std::chrono::milliseconds limit = 10s) const;

private:
    mutable std::mutex m_lock;
    mutable std::condition_variable m_changed;
    std::vector<std::string> m_lines;
};

// The manager's owner: "arrival 0", "removal 0", "device-error 0 2/5", "general-error 16/2".
class CRecordingOwner : public Vask::USB::IFactoryCallback
{
public:
    void OnArrival(uint8_t slot) override;
    void OnRemoval(uint8_t slot) override;
    void OnDeviceError(uint8_t slot, const CUSBResult& result) override;
    void OnGeneralError(const CUSBResult& result) override;
    CLog log;
};

// A slot's callback: "read 0/0 <n>", "write 0/0 <n> ctx=<c> id=<i>", "interrupt 0/0 16",
// "error 11/0", "removed"; the bytes of each read are kept.
class CRecordingStream : public Vask::USB::IStreamCallback
{
public:
    void OnInterruptData(const CUSBResult& result, const uint8_t* data, uint32_t length) override;
    void OnReadComplete(const CUSBResult& result, const uint8_t* data, uint32_t length) override;
    void OnWriteComplete(const CUSBResult& result, uint32_t length, uintptr_t context, int32_t id) override;
    void OnError(const CUSBResult& result) override;
    void OnDeviceRemoved() override;

    std::function<void()> onRemoved;   // GUI thread, before the line is logged
    std::function<void()> onInterrupt; // listener thread, before the line is logged
    std::function<void()> onRead;      // completion thread, before the line is logged
    std::vector<std::vector<uint8_t>> Reads() const;
    CLog log;

private:
    mutable std::mutex m_lock;
    std::vector<std::vector<uint8_t>> m_reads;
};

// Records the ten USB events that reach it: "arrived 0", "removed 0", "in-use 0 <text>",
// "device-error 255 <text>", "stream-error 0 2/0", "stream-removed 0", "opened 0",
// "read 0 0/0 3", "interrupt 0 0/0 16", "write 0 0/0 3 ctx=7 id=0". With `pass`, every event
// goes on to the next handler.
class CEventLog : public wxEvtHandler
{
public:
    explicit CEventLog(bool pass = false);
    std::vector<std::string> lines;
    std::vector<Vask::USB::CStreamDuplex*> sources; // of the stream events, in order
    bool Has(const std::string& line) const;

private:
    void Add(Vask::USB::CEvent& event, const std::string& line);
    bool m_pass;
};

std::string Text(const CUSBResult& result); // "7/1167"

} // namespace UsbTest
