#pragma once
// The device side of the virtual USB bus: one USB device as a node in the bus folder, served
// by a thread of its own. Tests and the virtual instrument build on it.
//
//   VUsb::CVirtualDevice device("{5E1F0A27-93C4-4B6D-8E21-7A3C9D5B0F14}", "K3-000001", hello, folder);
//   device.OnControl([](const VUsb::SetupPacket& s) { return VUsb::ControlReply::Data({0x86, 0}); });
//   device.OnBulkOut([&](const std::vector<uint8_t>& frame) { ...; return VUsb::BulkOutReply::Accept(); });
//   device.Plug();                       // the node appears: the host sees an arrival
//   device.SendBulkIn(reply);            // one bulk-in transfer to the host
//   device.Replug(std::chrono::milliseconds(600), "K3-000002");   // restart, maybe renamed
//
// Threads: handlers run on the device's own thread, one packet at a time, in arrival order.
// Every other member may be called from any thread, handlers included. Lifecycle calls
// (Plug, Unplug, Replug, DropHost) made from a handler take effect once the handler's
// immediate answer has been sent; from other threads they have taken effect when they return.
// A packet waits for the host to make room, as long as the connection lasts: Unplug, Replug,
// DropHost and the destructor end such waits (those sends fail) instead of waiting for them.
//
// Answers: each BULK_OUT gets one BULK_OUT_DONE and each CONTROL one CONTROL_DONE, in request
// order per kind. A delayed or held answer keeps the later answers of its kind behind it, as a
// stalled pipe would. Answers pending when the host connection closes are dropped.

#include "platform/linux/BusFolder.h"
#include "platform/linux/BusProtocol.h"
#include "tools/virtual_device/DeviceSide.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace VUsb {

class CVirtualDevice final : public CDeviceSide
{
public:
    // classGuid "{XXXXXXXX-...}" in upper case, instance 1 to 64 of A-Z a-z 0-9 - _ . ;
    // folder: the bus folder (BusFolder() by default). Starts unplugged.
    CVirtualDevice(std::string classGuid, std::string instance, Hello hello = {},
                   std::string folder = BusFolder());
    // Unplugs and stops the device's thread. Not from a handler.
    ~CVirtualDevice();
    CVirtualDevice(const CVirtualDevice&) = delete;
    CVirtualDevice& operator=(const CVirtualDevice&) = delete;

    // ---- behaviour (set before Plug, or at any time) ----
    // Default: every control request stalls.
    void OnControl(ControlHandler handler) override;
    // Default: every transfer is accepted whole. Bulk-in transfers the handler sends go out after
    // the transfer's answer (also a delayed or held one), as a device acknowledges a transfer
    // before it answers it.
    void OnBulkOut(BulkOutHandler handler) override;
    // What HELLO tells the next host that connects.
    void SetHello(Hello hello);
    // While set, every new connection is answered busy, as if another host held the device.
    void SetHoldBusy(bool busy) override;
    // Keeps a copy of every bulk-out transfer for WaitBulkOut (on by default).
    void SetRecording(bool on);
    // Told on the device's thread of every connection granted or answered busy, and of every
    // host that closed its connection (not of the device's own closing: unplug, replug, drop).
    void OnHostEvent(HostHandler handler) override;

    // ---- lifecycle ----
    // Creates the node (bind + listen). False with a reason when the name is invalid or taken
    // by a live device, or the bus folder is refused (OpenBusFolder's words). From a handler
    // the result is only known later (true is returned).
    bool Plug(std::string* error = nullptr) override;
    // Closes the host connection and removes the node.
    void Unplug() override;
    // Unplugs now and plugs again after `absence`, under `newInstance` when not empty. Stay
    // away at least 500 ms when coming back under the same name, or the host may not notice.
    void Replug(Milliseconds absence, const std::string& newInstance = {}) override;
    // Closes the host connection but stays plugged (the host's transfers fail: not connected).
    void DropHost();
    // Stops serving: no connections accepted, no packets read, no answers sent, until Resume.
    void Pause();
    void Resume();

    // ---- traffic (false when no host is connected or the send failed) ----
    bool SendBulkIn(std::span<const uint8_t> transfer) override; // 1 to 0xC000 bytes
    bool SendInterrupt(const std::array<uint8_t, kInterruptSize>& record) override;
    bool SendRaw(std::span<const uint8_t> packet); // any packet, for fault tests
    // Answers the oldest held request of its kind.
    void ReleaseBulkOut(BulkOutReply reply = BulkOutReply::Accept());
    void ReleaseControl(ControlReply reply);

    // ---- observation ----
    std::string Path() const override; // the node's full path (under the current instance name)
    bool IsPlugged() const override;
    bool HasHost() const;
    bool WaitForHost(Milliseconds limit) const;
    bool WaitForNoHost(Milliseconds limit) const;
    int GrantedCount() const; // connections granted so far, counted before their greeting arrives
    int BusyCount() const;    // connections answered busy so far, counted before their answer
    // The next recorded bulk-out transfer, in arrival order; nothing when none came in time.
    // A transfer is recorded once its answer is queued (or held, ready for ReleaseBulkOut).
    std::optional<std::vector<uint8_t>> WaitBulkOut(Milliseconds limit);

private:
    struct Impl;
    std::unique_ptr<Impl> m;
};

// Standard descriptors, for control handlers that answer like a real device.
std::vector<uint8_t> StringDescriptor(std::string_view text); // UTF-16LE of 8-bit text
std::vector<uint8_t> LanguageDescriptor();                    // string 0: US English
std::vector<uint8_t> DeviceDescriptor(uint16_t vendorId, uint16_t productId, uint16_t bcdDevice,
                                      uint8_t manufacturerIndex, uint8_t productIndex, uint8_t serialIndex);

} // namespace VUsb
