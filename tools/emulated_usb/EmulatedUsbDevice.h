#pragma once
// One USB device on an emulated usbfs (umockdev): sysfs entries, a device node and uevents in
// the process's test bed (UsbTestbed.h), and every ioctl a host sends to the node answered
// here, as the kernel and the device would answer it. libusb in this process, or in another
// one started under umockdev's preload with the test bed's folder, sees a real USB device.
//
//   VUsb::CEmulatedUsbDevice device(shape);
//   device.OnBulkOut([&](const std::vector<uint8_t>& transfer) { ...; return VUsb::BulkOutReply::Accept(); });
//   device.Plug();                        // "add": the host's hotplug sees an arrival
//   device.SendBulkIn(reply);             // one bulk-in transfer, taken by one URB
//
// What the kernel would do is ours to do: a claim another client holds is refused (EBUSY), a
// client that closes its node loses its claim and its URBs, URBs in flight at an unplug end
// with -ESHUTDOWN (or the status a host controller gives, EndUrbsAtUnplugWith) and later calls
// of the unplugged node's clients with ENODEV. The device never learns of opens, claims or
// closes: a real one cannot. A bulk-out URB whose length is a multiple of the packet size, sent
// without a zero-length packet, does not end the device's transfer: the next URB continues it,
// as on the wire. A stalled endpoint stays halted, and every URB on it stalls, until a host
// sends CLEAR_HALT.
//
// Threads: handlers run on umockdev's ioctl thread, one request at a time; every other member
// may be called from any thread, handlers included (CDeviceSide). The node is a pseudo-terminal
// whose readiness follows the URBs ready to reap, so a host's event loop sleeps while nothing is
// ready; at an unplug it hangs up (POLLERR|POLLHUP), as usbfs reports a disconnected device.

#include "tools/virtual_device/DeviceSide.h"

#include <memory>

namespace VUsb {

// What the device's descriptors say. Endpoint addresses are the device's choice: a host
// finds the endpoints by type and direction.
struct CUsbShape
{
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    uint16_t bcdDevice = 0x0100;
    uint8_t manufacturerIndex = 0;
    uint8_t productIndex = 0;
    uint8_t serialIndex = 0;
    uint8_t interfaceNumber = 0;
    uint8_t interfaceSubClass = 0;
    uint8_t interfaceIndex = 0; // iInterface
    uint8_t bulkIn = 0x81;
    uint8_t bulkOut = 0x02;
    uint8_t interruptIn = 0x83;
};

inline constexpr uint16_t kHighSpeedPacket = 512;
inline constexpr uint16_t kInterruptPacket = 16;
inline constexpr uint8_t kConfigurationValue = 1;

// The device's endpoints besides the control endpoint.
enum class EEndpoint
{
    BulkIn,
    BulkOut,
    InterruptIn
};

// The device descriptor followed by the one configuration's, as sysfs's "descriptors" holds them.
std::vector<uint8_t> SysfsDescriptors(const CUsbShape& shape);

class CEmulatedUsbDevice final : public CDeviceSide
{
public:
    // `port`: the device's port on bus 1 (its sysfs name is "1-<port>"). Starts unplugged;
    // makes the process's test bed when there is none yet.
    explicit CEmulatedUsbDevice(CUsbShape shape, int port = 2);
    // Unplugs. Not from a handler.
    ~CEmulatedUsbDevice() override;
    CEmulatedUsbDevice(const CEmulatedUsbDevice&) = delete;
    CEmulatedUsbDevice& operator=(const CEmulatedUsbDevice&) = delete;

    void OnControl(ControlHandler handler) override;
    void OnBulkOut(BulkOutHandler handler) override;
    // Kept for the interface's sake: a USB device never learns of a host's claims.
    void OnHostEvent(HostHandler handler) override;
    // While set, every claim is refused (EBUSY), as if another process held the interface.
    void SetHoldBusy(bool busy) override;
    // What the host's kernel does with the device's node (claims granted, refused and released,
    // halts cleared), in words, for a test bed's log; never told to the device. Any thread;
    // called on the ioctl thread.
    void OnKernelNote(std::function<void(const std::string&)> note);

    // A new device node (the next device number) under the same sysfs path, then "add".
    bool Plug(std::string* error = nullptr) override;
    // "remove": URBs in flight end, the node's clients are cut off. From the bulk-out handler
    // (as Replug) it waits until the host has reaped that transfer's answer.
    void Unplug() override;
    // Unplugs now and plugs again after `absence`; the sysfs path stays (`newInstance` is the
    // bus's notion and is ignored here).
    void Replug(Milliseconds absence, const std::string& newInstance = {}) override;

    bool SendBulkIn(std::span<const uint8_t> transfer) override; // 1 to 0xC000 bytes
    // Part of a bulk-in transfer, as the device's packets go out: whole packets while `last`
    // is false, and the transfer ends with the part whose `last` is true. A host's URB keeps
    // what it received of an unfinished transfer; a cancel returns it, and the next URB
    // takes the rest.
    bool SendBulkInPart(std::span<const uint8_t> bytes, bool last);
    bool SendInterrupt(const std::array<uint8_t, kInterruptSize>& record) override;
    // Answers the oldest held request of its kind.
    void ReleaseBulkOut(BulkOutReply reply = BulkOutReply::Accept());
    void ReleaseControl(ControlReply reply);

    // The device stalls `endpoint`: a URB waiting on it ends with -EPIPE, and the endpoint
    // stays halted until a host clears it. `sticks`: the device stalls again at once after
    // every clear (firmware that stays wedged until it is reset by an unplug).
    void Halt(EEndpoint endpoint, bool sticks = false);
    bool Halted(EEndpoint endpoint) const;
    int ClearedHalts() const; // CLEAR_HALT requests answered so far
    // Ends the URB that waits on `endpoint` (an IN endpoint), or when none waits the next one a
    // host submits there, with `status`, a negative errno as usbfs reports it: -EPROTO,
    // -EILSEQ or -ETIME for a transaction error, -EOVERFLOW for babble. Called again before
    // one was ended, it ends that many URBs in turn.
    void EndNextUrb(EEndpoint endpoint, int status);
    // How URBs in flight end at later unplugs: -ESHUTDOWN (the default, the hub saw the
    // disconnect first), -EPROTO or -ETIME (the host controller ended them first).
    void EndUrbsAtUnplugWith(int status);
    // While set, every reap fails with `error` (an errno; 0 clears it), as a kernel in trouble.
    void FailReaps(int error);

    // "usb:1-<port>:1.<interface>": the device path the host's driver gives this interface.
    std::string Path() const override;
    bool IsPlugged() const override;
    // The current device node's file in the test bed (empty while unplugged).
    std::string NodeFile() const;
    // What the host's kernel saw, for tests; the device itself knows none of it.
    int GrantedCount() const; // claims granted so far
    int BusyCount() const;    // claims refused so far
    bool HasHost() const;     // a client holds the interface
    // The next bulk-out transfer the device took (whole: ended by a short or zero-length
    // packet), in arrival order; nothing when none came in time.
    std::optional<std::vector<uint8_t>> WaitBulkOut(Milliseconds limit);
    // Bulk-out URBs seen so far, each with its length and whether it asked for a zero-length
    // packet after it.
    struct CUrbSeen
    {
        std::size_t length;
        bool zeroPacket;
    };
    std::vector<CUrbSeen> BulkOutUrbs() const;
    // Waits until no URB of this device is in flight (a host's cancel or close reaped them).
    bool WaitForNoUrbs(Milliseconds limit) const;

    struct Impl;

private:
    std::unique_ptr<Impl> m;
};

} // namespace VUsb
