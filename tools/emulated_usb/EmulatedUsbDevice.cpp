// The emulated device's life in the test bed: its descriptors, plugging, the clock, and the
// calls a device makes (the host's ioctls: UsbfsAnswers.cpp).
#include "tools/emulated_usb/EmulatedUsbDeviceImpl.h"
#include "tools/emulated_usb/UsbTestbed.h"
#include "tools/virtual_device/VirtualDevice.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace VUsb {

namespace {

constexpr uint8_t kBusNumber = 1;
constexpr uint8_t kDescriptorConfiguration = 2;
constexpr uint8_t kDescriptorInterface = 4;
constexpr uint8_t kDescriptorEndpoint = 5;
constexpr uint8_t kEndpointBulk = 2;
constexpr uint8_t kEndpointInterrupt = 3;
constexpr uint8_t kVendorSpecific = 0xFF;
constexpr uint8_t kBusPowered = 0x80;
// Counted in units of 2 mA: 50 * 2 = 100 mA.
constexpr uint8_t kMaxPower100mA = 50;
constexpr uint8_t kInterruptIntervalHighSpeed = 4; // 2^(4-1) microframes: 1 ms
// Device numbers on the bus, as the kernel hands them out: the next free one, wrapping.
constexpr int kFirstDeviceNumber = 2; // 1 is the root hub's
constexpr int kLastDeviceNumber = 127;

// Device numbers are the bus's, shared by every device of the process; a number comes back
// only after all the others, when the clients of its old node are long gone.
struct CNodes
{
    std::mutex mu;
    // The number handed out last; starting one below the first makes the first device get 2.
    int last = kFirstDeviceNumber - 1;
    std::set<int> attached;
};

CNodes& Nodes()
{
    static CNodes nodes;
    return nodes;
}

// Bus 1, device 5 gives "/dev/bus/usb/001/005", three digits each.
std::string NodeName(int deviceNumber)
{
    char name[32];
    std::snprintf(name, sizeof name, "/dev/bus/usb/%03u/%03d", kBusNumber, deviceNumber);
    return name;
}

// Takes the next device number and attaches `handler` to its node.
int AttachNextNode(UMockdevIoctlBase* handler, std::string* error)
{
    // Held through the detach and attach too, so two devices plugged at once cannot take the same
    // number.
    CNodes& nodes = Nodes();
    std::lock_guard lock(nodes.mu);
    // After 127 comes 2 again.
    nodes.last = nodes.last >= kLastDeviceNumber ? kFirstDeviceNumber : nodes.last + 1;
    const std::string node = NodeName(nodes.last);
    GError* gerror = nullptr;
    // An unplug leaves its handler attached, so after a wrap the number may still carry an old
    // one, which must go before the new one is attached.
    if (nodes.attached.count(nodes.last))
        umockdev_testbed_detach_ioctl(UsbTestbed(), node.c_str(), nullptr);
    if (!umockdev_testbed_attach_ioctl(UsbTestbed(), node.c_str(), handler, &gerror)) {
        *error = node + ": " + (gerror ? gerror->message : "umockdev refused the node");
        g_clear_error(&gerror);
        // The old handler is already detached, so the number must not stay marked as attached.
        nodes.attached.erase(nodes.last);
        return -1;
    }
    nodes.attached.insert(nodes.last);
    return nodes.last;
}

void Endpoint(std::vector<uint8_t>& out, uint8_t address, uint8_t type, uint16_t packet, uint8_t interval)
{
    // The packet size goes low byte first: 512 becomes 0x00, 0x02. The leading 7 is the
    // descriptor's own length.
    out.insert(out.end(), {7, kDescriptorEndpoint, address, type, uint8_t(packet), uint8_t(packet >> 8), interval});
}

std::string Hex(const std::vector<uint8_t>& bytes)
{
    std::string out;
    // Two digits and the terminator; the bytes 0x0a, 0xff come out as "0aff".
    char two[3];
    for (uint8_t b : bytes) {
        std::snprintf(two, sizeof two, "%02x", b);
        out += two;
    }
    return out;
}

// A pseudo-terminal for a node: its master, and its slave (the node's file) opened here too,
// to stop and start its output. Neither becomes this process's terminal.
bool OpenPty(int& master, int& slave, std::string& slaveName, std::string* error)
{
    // The message is built before close(), which could change errno. Closing the master here means
    // that a caller has nothing to clean up after a failure.
    auto fail = [&](const char* what) {
        *error = std::string(what) + ": " + std::strerror(errno);
        if (master >= 0)
            ::close(master);
        master = -1;
        return false;
    };
    master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0)
        return fail("posix_openpt");
    char name[64];
    if (::grantpt(master) != 0 || ::unlockpt(master) != 0 || ::ptsname_r(master, name, sizeof name) != 0)
        return fail("a pseudo-terminal for the node");
    slave = ::open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (slave < 0)
        return fail(name);
    ::fchmod(slave, 0666); // as the udev rule makes a device node the user may open
    // Raw mode turns off echo, line buffering and newline translation, so bytes pass unchanged.
    termios raw{};
    if (::tcgetattr(slave, &raw) == 0) {
        ::cfmakeraw(&raw);
        ::tcsetattr(slave, TCSANOW, &raw);
    }
    slaveName = name;
    return true;
}

} // namespace

// Builds what sysfs shows as "descriptors": the device descriptor, then one configuration with one
// interface and its three endpoints, back to back.
std::vector<uint8_t> SysfsDescriptors(const CUsbShape& shape)
{
    std::vector<uint8_t> out = DeviceDescriptor(shape.vendorId, shape.productId, shape.bcdDevice,
                                                shape.manufacturerIndex, shape.productIndex, shape.serialIndex);
    const std::size_t config = out.size();
    out.insert(out.end(), {9, kDescriptorConfiguration, 0, 0, 1, kConfigurationValue, 0, kBusPowered, kMaxPower100mA});
    out.insert(out.end(), {9, kDescriptorInterface, shape.interfaceNumber, 0, 3, kVendorSpecific,
                           shape.interfaceSubClass, 0, shape.interfaceIndex});
    Endpoint(out, shape.bulkIn, kEndpointBulk, kHighSpeedPacket, 0);
    Endpoint(out, shape.bulkOut, kEndpointBulk, kHighSpeedPacket, 0);
    Endpoint(out, shape.interruptIn, kEndpointInterrupt, kInterruptPacket, kInterruptIntervalHighSpeed);
    // The configuration's total length is known only now and fills the two zeros left at its bytes
    // 2 and 3. It leaves out the device descriptor: 9 + 9 + 3 * 7 = 39, stored as 39, 0.
    const std::size_t total = out.size() - config;
    out[config + 2] = uint8_t(total);
    out[config + 3] = uint8_t(total >> 8);
    return out;
}

namespace {

// Makes a heap copy of the link for the signal connection to own; GLib frees it through
// DropLinkRef when the connection is destroyed, independently of the Impl's own member.
gpointer NewLinkRef(const SignalLink& link)
{
    return new SignalLink(link);
}

void DropLinkRef(gpointer data, GClosure*)
{
    delete static_cast<SignalLink*>(data);
}

} // namespace

CEmulatedUsbDevice::Impl::Impl(CUsbShape s, int p)
    : shape(s), port(p), link(std::make_shared<CSignalLink>()), unplugStatus(-ESHUTDOWN)
{
    UsbTestbed();
    link->impl = this;
    handler = umockdev_ioctl_base_new();
    g_signal_connect_data(handler, "handle-ioctl", G_CALLBACK(&Impl::OnIoctl), NewLinkRef(link), &DropLinkRef,
                          GConnectFlags(0));
    // Started last, because the thread uses the members set up above.
    clock = std::thread([this] { ClockMain(); });
}

CEmulatedUsbDevice::Impl::~Impl()
{
    {
        std::lock_guard lock(mu);
        stopping = true;
        changed.notify_all();
    }
    // The clock goes first, so that it cannot plug the device in again after the unplug below. It
    // is joined without holding mu, which the thread needs to finish.
    clock.join();
    DoUnplug();
    // The handler stays attached to the nodes it served (detaching would cut off their
    // clients mid-call); from now on its signals find no device. One under way ends first.
    {
        std::lock_guard gone(link->mu);
        link->impl = nullptr;
    }
    std::unique_lock lock(mu);
    // The references held on unreaped URBs, their buffers and the clients are given back here.
    for (auto& urb : urbs) {
        g_object_unref(urb->urb);
        g_object_unref(urb->buffer);
    }
    urbs.clear();
    for (auto& [client, generationOf] : clients)
        g_object_unref(client);
    clients.clear();
}

std::string CEmulatedUsbDevice::Impl::SysfsPath() const
{
    // Port 3 gives a path ending in "usb1/1-3".
    return "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-" + std::to_string(port);
}

// Plugs the device in: takes a number and attaches the handler, makes the node file, and last adds
// the sysfs record, whose "add" event tells hosts. Returns true at once if already plugged.
// `error` may be null, as it is from the clock.
bool CEmulatedUsbDevice::Impl::DoPlug(std::string* error)
{
    auto fail = [&](const std::string& why) {
        if (error)
            *error = why;
        return false;
    };
    std::unique_lock lock(mu);
    if (plugged)
        return true;
    std::string why;
    const int number = AttachNextNode(handler, &why);
    if (number < 0)
        return fail(why);
    deviceNumber = number;
    // URBs keep the generation they were made in, so an unplug or a halt can tell this plug's URBs
    // from those left over from an earlier one.
    ++generation;
    const std::string node = NodeName(deviceNumber);
    UMockdevTestbed* testbed = UsbTestbed();
    GError* gerror = nullptr;
    // The node is a pseudo-terminal's slave (as umockdev makes terminal nodes): a host polling
    // it for room sleeps while its output is stopped, and it hangs up as usbfs does at an unplug.
    const std::string file = UsbTestbedRoot() + node;
    g_mkdir_with_parents(file.substr(0, file.rfind('/')).c_str(), 0755);
    std::string slaveName, why2;
    if (!OpenPty(ptyMaster, ptySlave, slaveName, &why2))
        return fail(why2);
    ::unlink(file.c_str());
    if (::symlink(slaveName.c_str(), file.c_str()) != 0) {
        // The text is made before the closes, which could change errno.
        const std::string failed = file + ": " + std::strerror(errno);
        ::close(ptyMaster);
        ::close(ptySlave);
        ptyMaster = ptySlave = -1;
        return fail(failed);
    }
    // A fresh terminal's output is not stopped, so the flag starts as true before readiness is
    // turned off.
    ready = true;
    SetReadyLocked(false);

    const std::string sys = SysfsPath().substr(4); // the record names it below /sys
    char numbers[64];
    // The doubled backslash leaves a literal \n in the record, which umockdev turns into the
    // newline ending the attribute's value; the single ones end the record's lines.
    std::snprintf(numbers, sizeof numbers, "E: BUSNUM=%03u\nE: DEVNUM=%03d\nA: busnum=%u\\n\nA: devnum=%d\\n\n",
                  kBusNumber, deviceNumber, kBusNumber, deviceNumber);
    // No "N:" line: umockdev would replace the FIFO by a plain file; DEVNAME names the node.
    const std::string record = "P: " + sys + "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\n" +
                               "E: DEVNAME=" + node + "\n" + numbers + "A: speed=480\\n\nA: bConfigurationValue=" +
                               std::to_string(kConfigurationValue) + "\\n\nH: descriptors=" +
                               Hex(SysfsDescriptors(shape)) + "\n";
    // Set before the record is added, since a host may act on the "add" event at once. The lock is
    // released for umockdev's call.
    plugged = true;
    changed.notify_all();
    lock.unlock();
    // Sends "add" itself.
    if (!umockdev_testbed_add_from_string(testbed, record.c_str(), &gerror)) {
        const std::string why = gerror ? gerror->message : "umockdev refused the device";
        g_clear_error(&gerror);
        // The device was already marked as plugged, so the refusal has to be undone under the
        // lock.
        std::lock_guard relock(mu);
        plugged = false;
        ::close(ptySlave);
        ::close(ptyMaster);
        ptySlave = ptyMaster = -1;
        return fail(why);
    }
    return true;
}

// Takes the device away: ends its open URBs, forgets the claim and queued input, hangs up the node
// and tells umockdev. Does nothing when not plugged, so the destructor can call it after an
// Unplug(). It locks mu itself, so callers must not hold it.
void CEmulatedUsbDevice::Impl::DoUnplug()
{
    {
        std::lock_guard lock(mu);
        if (!plugged)
            return;
        plugged = false;
        // Cancels a planned plug. Leave() and the clock therefore set plugAt only after this
        // method has returned.
        plugAt.reset();
        const auto now = Clock::now();
        for (auto& urb : urbs) {
            // What was answered before went over the wire: the host still reaps it.
            if (urb->generation != generation || (urb->answered && urb->due <= now))
                continue;
            // An answer not yet due is lost with the device: one due 2 ms from now ends with
            // unplugStatus instead.
            urb->held = false;
            EndUrbLocked(*urb, unplugStatus, now);
        }
        // A later plug starts without claim, queued data or halts. `received` and `seen` are kept,
        // so a test can still read what the host sent before.
        claimedBy = nullptr;
        bulkIn.clear();
        bulkInOpen = false;
        endNext.clear();
        interrupts.clear();
        partialOut.clear();
        halted.clear();
        stuck.clear();
        // The node hangs up: its clients see POLLERR|POLLHUP, reap what is left, then ENODEV.
        // It goes from /dev, as udev removes a departed device's node.
        ::close(ptySlave);
        ::close(ptyMaster);
        ptySlave = ptyMaster = -1;
        ready = false;
        ::unlink((UsbTestbedRoot() + NodeName(deviceNumber)).c_str());
        changed.notify_all();
    }
    // The remove event first, as the kernel sends it before the device goes from sysfs.
    UMockdevTestbed* testbed = UsbTestbed();
    // umockdev is called after mu has been released, as in DoPlug.
    const std::string sys = SysfsPath();
    umockdev_testbed_uevent(testbed, sys.c_str(), "remove");
    umockdev_testbed_remove_device(testbed, sys.c_str());
}

// The clock thread: carries out leaves and replugs that fall due, notices hosts that closed the
// node, and updates readiness as answers come due. A step that needs mu released starts the loop
// over afterwards, because the state may have changed meanwhile.
void CEmulatedUsbDevice::Impl::ClockMain()
{
    std::unique_lock lock(mu);
    while (!stopping) {
        const auto now = Clock::now();
        if (leaveNow) {
            const CLeave leave = *leaveNow;
            // Taken out before the lock is dropped, so the same leave is not carried out twice.
            leaveNow.reset();
            lock.unlock();
            DoUnplug();
            lock.lock();
            // The absence is counted from the end of the unplug, not from the request.
            if (leave.comeBackAfter)
                plugAt = Clock::now() + *leave.comeBackAfter;
            continue;
        }
        if (plugAt && *plugAt <= now) {
            plugAt.reset();
            lock.unlock();
            DoPlug(nullptr);
            lock.lock();
            continue;
        }
        if (ForgetClosedClientsLocked()) {
            lock.unlock();
            Note("a host closed the node: its claim is released");
            lock.lock();
            continue;
        }
        UpdateReadinessLocked(now);
        ReleaseLeaveLocked(now);
        // ReleaseLeaveLocked can put a leave here; the top of the loop carries it out.
        if (leaveNow)
            continue;
        // From here `next` is worked out as the time to wake up; empty means that nothing is
        // waiting for a time.
        std::optional<Clock::time_point> next = plugAt;
        if (!clients.empty())
            next = now + kClientLook;
        if (pendingLeave && (!next || leaveDeadline < *next))
            next = leaveDeadline;
        // Only answers still to come matter: with URBs due in 3 ms and 8 ms, the 3 ms one sets the
        // wake-up if nothing else is sooner.
        for (const auto& urb : urbs)
            if (urb->answered && urb->due > now && (!next || urb->due < *next))
                next = urb->due;
        // Without a time to wait for, the thread sleeps until `changed` is notified, as the
        // destructor does to stop it.
        if (next)
            changed.wait_until(lock, *next);
        else
            changed.wait(lock);
    }
}

// ---- public face ------------------------------------------------------------------------

CEmulatedUsbDevice::CEmulatedUsbDevice(CUsbShape shape, int port) : m(std::make_unique<Impl>(shape, port)) { }

// Defined here, where Impl is complete, as unique_ptr needs in order to delete it.
CEmulatedUsbDevice::~CEmulatedUsbDevice() = default;

void CEmulatedUsbDevice::OnControl(ControlHandler handler)
{
    std::lock_guard lock(m->mu);
    m->controlHandler = std::move(handler);
}

void CEmulatedUsbDevice::OnBulkOut(BulkOutHandler handler)
{
    std::lock_guard lock(m->mu);
    m->bulkOutHandler = std::move(handler);
}

void CEmulatedUsbDevice::OnHostEvent(HostHandler) { }

void CEmulatedUsbDevice::OnKernelNote(std::function<void(const std::string&)> note)
{
    std::lock_guard lock(m->mu);
    m->kernelNote = std::move(note);
}

void CEmulatedUsbDevice::SetHoldBusy(bool busy)
{
    std::lock_guard lock(m->mu);
    m->holdBusy = busy;
}

bool CEmulatedUsbDevice::Plug(std::string* error)
{
    return m->DoPlug(error);
}

// Unplugs at once when no input is queued; otherwise the leave waits for the host to take the bulk
// data, for a limited time. With no `comeBackAfter` the device stays away.
void CEmulatedUsbDevice::Impl::Leave(std::optional<Milliseconds> comeBackAfter)
{
    {
        std::lock_guard lock(mu);
        // A call from inside a handler is only noted in leaveAsked; the unplug does not happen
        // within the handler's own call.
        if (std::this_thread::get_id() == handlerThread) {
            leaveAsked = CLeave{comeBackAfter};
            return;
        }
        // A later leave replaces one still waiting (an unplug, then a replug).
        if (pendingLeave || !bulkIn.empty()) {
            // Only the first waiting leave sets the deadline. An Unplug() followed by a Replug()
            // changes what happens afterwards, but does not win more time.
            if (!pendingLeave)
                leaveDeadline = Clock::now() + kLeaveLimit;
            pendingLeave = CLeave{comeBackAfter};
            ReleaseLeaveLocked(Clock::now());
            changed.notify_all(); // the clock minds the leave's deadline
            return;
        }
    }
    // The block above has ended and with it the lock, which DoUnplug takes for itself.
    DoUnplug();
    if (!comeBackAfter)
        return;
    std::lock_guard lock(mu);
    // Set after the unplug, which would have cleared it; the clock thread then does the plugging.
    plugAt = Clock::now() + *comeBackAfter;
    changed.notify_all();
}

void CEmulatedUsbDevice::Unplug()
{
    m->Leave(std::nullopt);
}

void CEmulatedUsbDevice::Replug(Milliseconds absence, const std::string&)
{
    m->Leave(absence);
}

// Sends one complete transfer; an empty one is refused.
bool CEmulatedUsbDevice::SendBulkIn(std::span<const uint8_t> transfer)
{
    return !transfer.empty() && SendBulkInPart(transfer, true);
}

// Queues a part of a transfer to the host, false if it cannot be taken. Only the last part may end
// in a short packet, since that ends a bulk transfer: with 512-byte packets 1024 bytes may go on,
// 700 must be the last. An empty last part closes an open transfer.
bool CEmulatedUsbDevice::SendBulkInPart(std::span<const uint8_t> bytes, bool last)
{
    if (bytes.size() > kMaxTransfer || (!last && bytes.size() % kHighSpeedPacket != 0))
        return false;
    std::lock_guard lock(m->mu);
    if (!m->plugged || !m->claimedBy)
        return false;
    // With no transfer open this part begins a new one; otherwise it is added to the one at the
    // back.
    if (!m->bulkInOpen)
        m->bulkIn.emplace_back();
    auto& transfer = m->bulkIn.back();
    // The limit holds for the parts together. A refused part leaves the transfer unchanged and
    // still open.
    if (transfer.size() + bytes.size() > kMaxTransfer)
        return false;
    transfer.insert(transfer.end(), bytes.begin(), bytes.end());
    m->bulkInOpen = !last;
    const auto now = Clock::now();
    m->MatchInLocked(now);
    m->UpdateReadinessLocked(now);
    return true;
}

// Like bulk input, a record is refused unless the device is plugged and claimed; otherwise it is
// queued behind earlier ones and matched with waiting URBs.
bool CEmulatedUsbDevice::SendInterrupt(const std::array<uint8_t, kInterruptSize>& record)
{
    std::lock_guard lock(m->mu);
    if (!m->plugged || !m->claimedBy)
        return false;
    m->interrupts.push_back(record);
    const auto now = Clock::now();
    m->MatchInLocked(now);
    m->UpdateReadinessLocked(now);
    return true;
}

// Answers the first held bulk URB in the list and leaves the others held; does nothing if there is
// none.
void CEmulatedUsbDevice::ReleaseBulkOut(BulkOutReply reply)
{
    std::lock_guard lock(m->mu);
    for (auto& urb : m->urbs) {
        if (!urb->held || urb->type != USBDEVFS_URB_TYPE_BULK)
            continue;
        urb->held = false;
        // A status other than 0 reaches the host as -EPIPE, the error of a stalled endpoint, once
        // the delay has passed.
        m->EndUrbLocked(*urb, reply.status == 0 ? 0 : -EPIPE, Clock::now() + reply.delay);
        m->UpdateReadinessLocked(Clock::now());
        m->changed.notify_all();
        return;
    }
}

// Answers the first held control URB, like ReleaseBulkOut for bulk ones.
void CEmulatedUsbDevice::ReleaseControl(ControlReply reply)
{
    std::lock_guard lock(m->mu);
    for (auto& urb : m->urbs) {
        if (!urb->held || urb->type != USBDEVFS_URB_TYPE_CONTROL)
            continue;
        urb->held = false;
        urb->answered = true;
        urb->due = Clock::now() + reply.delay;
        // The data is cut to the request's length and the host's buffer: a 64-byte reply to a
        // request for 18 with room for 255 gives 18. A reply of another kind than Data ends as a
        // stall; Data for a host-to-device request adds no bytes.
        if (reply.kind == ControlReply::Kind::Data && urb->setup.DeviceToHost())
            urb->in.assign(reply.data.begin(),
                           reply.data.begin() +
                               std::min<std::size_t>(reply.data.size(), std::min<std::size_t>(urb->setup.length, urb->capacity)));
        else if (reply.kind != ControlReply::Kind::Data)
            urb->status = -EPIPE;
        m->UpdateReadinessLocked(Clock::now());
        m->changed.notify_all();
        return;
    }
}

// Port 3, configuration 1 and interface 0 give "usb:1-3:1.0".
std::string CEmulatedUsbDevice::Path() const
{
    return "usb:" + std::to_string(kBusNumber) + "-" + std::to_string(m->port) + ":" +
           std::to_string(kConfigurationValue) + "." + std::to_string(m->shape.interfaceNumber);
}

bool CEmulatedUsbDevice::IsPlugged() const
{
    std::lock_guard lock(m->mu);
    return m->plugged;
}

// The node's real file inside the testbed's root, empty while unplugged. The name changes with
// each plug, because the device number does.
std::string CEmulatedUsbDevice::NodeFile() const
{
    std::lock_guard lock(m->mu);
    return m->plugged ? UsbTestbedRoot() + NodeName(m->deviceNumber) : std::string();
}

int CEmulatedUsbDevice::GrantedCount() const
{
    std::lock_guard lock(m->mu);
    return m->granted;
}

int CEmulatedUsbDevice::BusyCount() const
{
    std::lock_guard lock(m->mu);
    return m->busy;
}

bool CEmulatedUsbDevice::HasHost() const
{
    std::lock_guard lock(m->mu);
    return m->claimedBy != nullptr;
}

// Waits for a transfer from the host and takes it off the front of the queue, so each is returned
// once; nullopt when the limit passes. Transfers that arrived earlier are returned without
// waiting.
std::optional<std::vector<uint8_t>> CEmulatedUsbDevice::WaitBulkOut(Milliseconds limit)
{
    std::unique_lock lock(m->mu);
    if (!m->changed.wait_for(lock, limit, [&] { return !m->received.empty(); }))
        return std::nullopt;
    auto out = std::move(m->received.front());
    m->received.pop_front();
    return out;
}

std::vector<CEmulatedUsbDevice::CUrbSeen> CEmulatedUsbDevice::BulkOutUrbs() const
{
    std::lock_guard lock(m->mu);
    return m->seen;
}

// True as soon as no URB is left, false if one remains at the limit.
bool CEmulatedUsbDevice::WaitForNoUrbs(Milliseconds limit) const
{
    std::unique_lock lock(m->mu);
    return m->changed.wait_for(lock, limit, [&] { return m->urbs.empty(); });
}

// Halts an endpoint and ends its waiting URBs with -EPIPE; those already answered keep their
// result. `sticks` also records it in `stuck`. Ignored while unplugged, and an unplug clears both
// sets.
void CEmulatedUsbDevice::Halt(EEndpoint endpoint, bool sticks)
{
    std::lock_guard lock(m->mu);
    if (!m->plugged)
        return;
    m->halted.insert(endpoint);
    if (sticks)
        m->stuck.insert(endpoint);
    const auto now = Clock::now();
    // URBs from before a replug are skipped, although they may name the same endpoint.
    for (auto& urb : m->urbs)
        if (!urb->answered && urb->generation == m->generation && m->EndpointOf(urb->endpoint) == endpoint) {
            urb->held = false;
            m->EndUrbLocked(*urb, -EPIPE, now);
        }
    m->UpdateReadinessLocked(now);
    m->changed.notify_all();
}

bool CEmulatedUsbDevice::Halted(EEndpoint endpoint) const
{
    std::lock_guard lock(m->mu);
    return m->halted.count(endpoint) > 0;
}

int CEmulatedUsbDevice::ClearedHalts() const
{
    std::lock_guard lock(m->mu);
    return m->clearedHalts;
}

// Ends one URB of the endpoint with `status`: the first one waiting, at once, or else a later one.
void CEmulatedUsbDevice::EndNextUrb(EEndpoint endpoint, int status)
{
    std::lock_guard lock(m->mu);
    const auto now = Clock::now();
    for (auto& urb : m->urbs)
        if (!urb->answered && urb->generation == m->generation && m->EndpointOf(urb->endpoint) == endpoint) {
            m->EndUrbLocked(*urb, status, now);
            m->UpdateReadinessLocked(now);
            m->changed.notify_all();
            return;
        }
    // None was waiting, so the status is queued for the endpoint. Two such calls queue two
    // statuses; an unplug drops them.
    m->endNext[endpoint].push_back(status);
}

// Replaces the status, -ESHUTDOWN at first, that later unplugs give to unfinished URBs. It stays
// in force across replugs.
void CEmulatedUsbDevice::EndUrbsAtUnplugWith(int status)
{
    std::lock_guard lock(m->mu);
    m->unplugStatus = status;
}

void CEmulatedUsbDevice::FailReaps(int error)
{
    std::lock_guard lock(m->mu);
    m->reapError = error;
}

} // namespace VUsb
