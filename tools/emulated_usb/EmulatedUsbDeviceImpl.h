#pragma once
// The inside of an emulated USB device: its URBs, claims and node (EmulatedUsbDevice.cpp for
// plugging and the device's own calls, UsbfsAnswers.cpp for the host's ioctls).
#include "tools/emulated_usb/EmulatedUsbDevice.h"

// <linux/ioctl.h> first: usbdevice_fs.h needs its macros.
#include <linux/ioctl.h>
#include <linux/usbdevice_fs.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <umockdev.h>

namespace VUsb {

using Clock = std::chrono::steady_clock;

// How long a leaving device waits for the host to take what it sent before (a host that reads
// nothing more must not keep it from resetting).
constexpr Milliseconds kLeaveLimit{1000};
// How often the clock looks for clients that closed their node while any has it open: soon
// enough that a close seems to release the claim at once, seldom enough to cost nothing.
constexpr Milliseconds kClientLook{20};

// What umockdev's signals reach: the device while it lives, nothing after. Shared by every
// signal connection, each of which holds it until GLib drops the connection; a signal already
// under way when the device goes finishes before the device does (the lock).
struct CSignalLink
{
    std::mutex mu;
    CEmulatedUsbDevice::Impl* impl = nullptr;
};
using SignalLink = std::shared_ptr<CSignalLink>;

// One URB between its submission and its reaping.
struct CUrb
{
    UMockdevIoctlData* urb = nullptr;    // the client's usbdevfs_urb, resolved
    UMockdevIoctlData* buffer = nullptr; // its buffer, resolved
    UMockdevIoctlClient* client = nullptr;
    unsigned generation = 0; // the node it was submitted to
    uint8_t type = 0;
    uint8_t endpoint = 0;
    std::size_t capacity = 0; // the buffer's length (past the setup packet for control)
    // Set once it is answered; reapable from `due` on.
    bool answered = false;
    Clock::time_point due{};
    int status = 0;
    std::vector<uint8_t> in; // data for the host: written into the buffer when reaped
    // A bulk-in URB holding part of a transfer the device has not finished.
    bool partial = false;
    bool held = false;       // a held answer, waiting for Release*
    bool leaveWhenReaped = false; // the device leaves once the host has this answer
    SetupPacket setup{};     // a held control request
};

struct CEmulatedUsbDevice::Impl
{
    explicit Impl(CUsbShape shape, int port);
    ~Impl();

    // ---- UsbfsAnswers.cpp: the ioctl thread ----
    static gboolean OnIoctl(UMockdevIoctlBase* handler, UMockdevIoctlClient* client, gpointer link);
    bool Answer(UMockdevIoctlClient* client);
    void Claim(UMockdevIoctlClient* client, UMockdevIoctlData* arg);
    void Release(UMockdevIoctlClient* client, UMockdevIoctlData* arg);
    void ClearHalt(UMockdevIoctlClient* client, UMockdevIoctlData* arg);
    void Submit(UMockdevIoctlClient* client, UMockdevIoctlData* arg);
    void SubmitBulkOut(std::unique_ptr<CUrb> urb, std::vector<uint8_t> bytes, bool zeroPacket);
    void SubmitControl(std::unique_ptr<CUrb> urb, const uint8_t* setup);
    void Reap(UMockdevIoctlClient* client, UMockdevIoctlData* arg);
    void Discard(UMockdevIoctlClient* client, UMockdevIoctlData* arg);

    // ---- under mu ----
    // A URB just submitted: ended at once when its endpoint is halted or an end awaits it.
    bool EndAtSubmitLocked(CUrb& urb, Clock::time_point now);
    // Hands queued bulk-in transfers and interrupt records to waiting IN URBs.
    void MatchInLocked(Clock::time_point now);
    // The node is readable for the host's event loop while a URB is ready to reap.
    void UpdateReadinessLocked(Clock::time_point now);
    void SetReadyLocked(bool ready);
    bool LiveLocked(UMockdevIoctlClient* client) const;
    // A client that closed its node loses its claim and its URBs, as the kernel releases them
    // at the close. umockdev tells of no close: the clock looks. True when a claim went.
    bool ForgetClosedClientsLocked();
    void ForgetClientLocked(UMockdevIoctlClient* client);
    // A URB ends with `status`, reapable from `due`; a stall halts its endpoint.
    void EndUrbLocked(CUrb& urb, int status, Clock::time_point now);
    // The endpoint a URB or a device's call names; nullopt for the control endpoint.
    std::optional<EEndpoint> EndpointOf(uint8_t address) const;
    void Note(const std::string& what);

    // ---- EmulatedUsbDevice.cpp ----
    bool DoPlug(std::string* error);
    void DoUnplug();
    // Unplug and Replug: now, or after the answer when the bulk-out handler asks.
    void Leave(std::optional<Milliseconds> comeBackAfter);
    void ClockMain();
    std::string SysfsPath() const;

    const CUsbShape shape;
    const int port;
    UMockdevIoctlBase* handler = nullptr;
    SignalLink link;

    mutable std::mutex mu;
    mutable std::condition_variable changed;
    ControlHandler controlHandler;
    BulkOutHandler bulkOutHandler;
    std::function<void(const std::string&)> kernelNote;
    bool holdBusy = false;
    bool plugged = false;
    unsigned generation = 0; // of the current node; clients of older nodes are cut off
    int deviceNumber = 0; // of the current node, "/dev/bus/usb/001/NNN"
    // The current node: a pseudo-terminal's slave, which hosts open; its output is stopped
    // while nothing is ready, and closing the master hangs it up at an unplug.
    int ptyMaster = -1, ptySlave = -1;
    bool ready = false;
    std::map<UMockdevIoctlClient*, unsigned> clients; // each with its node's generation
    UMockdevIoctlClient* claimedBy = nullptr;
    int granted = 0, busy = 0;
    std::set<EEndpoint> halted, stuck; // stuck: halted again after every clear
    int clearedHalts = 0;
    std::map<EEndpoint, std::deque<int>> endNext; // statuses for the next URBs of an endpoint
    int unplugStatus; // how URBs in flight end at an unplug
    int reapError = 0;
    std::deque<std::unique_ptr<CUrb>> urbs; // submission order
    // Bulk-in transfers the device sent, in order; the last one is still being sent while
    // bulkInOpen is set.
    std::deque<std::vector<uint8_t>> bulkIn;
    bool bulkInOpen = false;
    std::deque<std::array<uint8_t, kInterruptSize>> interrupts;
    std::vector<uint8_t> partialOut; // a bulk-out transfer not yet ended by a short packet
    std::deque<std::vector<uint8_t>> received;
    std::vector<CEmulatedUsbDevice::CUrbSeen> seen;

    // A leave waits until the host has what the device sent before it: the answer to the
    // transfer whose handler asked for it (a device acknowledges a transfer before it resets)
    // and the bulk-in transfers it had queued, for at most kLeaveLimit.
    struct CLeave
    {
        std::optional<Milliseconds> comeBackAfter;
    };
    std::optional<CLeave> leaveAsked;   // during the handler
    std::optional<CLeave> pendingLeave; // until the host has taken what went before
    bool leaveAwaitsReap = false;       // the handler's transfer is not reaped yet
    Clock::time_point leaveDeadline{};
    std::optional<CLeave> leaveNow; // for the clock
    // Hands a pending leave to the clock once nothing holds it back.
    void ReleaseLeaveLocked(Clock::time_point now);
    std::thread::id handlerThread;     // set while the bulk-out handler runs
    // The clock: answers that are due later, a leave, and a replug's return.
    std::optional<Clock::time_point> plugAt;
    bool stopping = false;
    std::thread clock;
};

} // namespace VUsb
