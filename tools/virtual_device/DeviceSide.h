#pragma once
// What an instrument needs of the USB device it is served through, whichever carries it: a
// node of the virtual USB bus (CVirtualDevice) or an emulated usbfs device
// (CEmulatedUsbDevice, tools/emulated_usb). Both keep the same threads and answers: handlers
// run on the device's own thread, one request at a time, in arrival order; every other member
// may be called from any thread, handlers included.

#include "platform/linux/BusProtocol.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace VUsb {

using Milliseconds = std::chrono::milliseconds;

// How the device answers one CONTROL request.
struct ControlReply
{
    enum class Kind
    {
        Data,
        Stall,
        Hold
    };
    Kind kind = Kind::Stall;
    std::vector<uint8_t> data; // the data stage; cut to the request's wLength when longer
    Milliseconds delay{0};     // the answer leaves this much later

    static ControlReply Data(std::vector<uint8_t> bytes, Milliseconds delay = Milliseconds(0))
    {
        return {Kind::Data, std::move(bytes), delay};
    }
    static ControlReply Stall(Milliseconds delay = Milliseconds(0)) { return {Kind::Stall, {}, delay}; }
    // Not answered until ReleaseControl (the host gives up after 5 s).
    static ControlReply Hold() { return {Kind::Hold, {}, Milliseconds(0)}; }
};

// How the device answers one BULK_OUT transfer.
struct BulkOutReply
{
    enum class Kind
    {
        Answer,
        Hold
    };
    Kind kind = Kind::Answer;
    uint8_t status = 0;            // 0 accepted, otherwise the pipe failed
    std::optional<uint32_t> count; // bytes accepted; the whole transfer when empty
    Milliseconds delay{0};

    static BulkOutReply Accept(Milliseconds delay = Milliseconds(0))
    {
        return {Kind::Answer, 0, std::nullopt, delay};
    }
    static BulkOutReply AcceptPart(uint32_t count) { return {Kind::Answer, 0, count, Milliseconds(0)}; }
    static BulkOutReply Fail(uint8_t status = 1, uint32_t count = 0)
    {
        return {Kind::Answer, status, count, Milliseconds(0)};
    }
    // Not answered until ReleaseBulkOut: the host's write stays in flight.
    static BulkOutReply Hold() { return {Kind::Hold, 0, std::nullopt, Milliseconds(0)}; }
};

using ControlHandler = std::function<ControlReply(const SetupPacket&)>;
using BulkOutHandler = std::function<BulkOutReply(const std::vector<uint8_t>&)>;

// What became of a host's connection: granted, answered busy, or closed by the host. Only a
// device on the virtual bus sees connections; a USB device never learns of them.
enum class HostEvent
{
    Granted,
    Busy,
    Left
};
using HostHandler = std::function<void(HostEvent)>;

// The device as an instrument drives it; CVirtualDevice documents each call.
class CDeviceSide
{
public:
    virtual ~CDeviceSide() = default;

    virtual void OnControl(ControlHandler handler) = 0;
    virtual void OnBulkOut(BulkOutHandler handler) = 0;
    virtual void OnHostEvent(HostHandler handler) = 0;
    virtual void SetHoldBusy(bool busy) = 0;

    virtual bool Plug(std::string* error = nullptr) = 0;
    virtual void Unplug() = 0;
    virtual void Replug(Milliseconds absence, const std::string& newInstance = {}) = 0;

    virtual bool SendBulkIn(std::span<const uint8_t> transfer) = 0;
    virtual bool SendInterrupt(const std::array<uint8_t, kInterruptSize>& record) = 0;

    virtual std::string Path() const = 0;
    virtual bool IsPlugged() const = 0;
};

} // namespace VUsb
