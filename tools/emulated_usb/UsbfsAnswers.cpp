// The host's usbfs ioctls on the emulated device's node, answered as the kernel would, on
// umockdev's ioctl thread. UMockdevIoctlData is touched only here, on that thread.
#include "tools/emulated_usb/EmulatedUsbDeviceImpl.h"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <termios.h>
#include <unistd.h>

namespace VUsb {

namespace {

// A kernel whose bulk URBs may be of any length: libusb sends each transfer as one URB. (With
// bulk continuation it would split it into URBs of 16 KiB, which this device does not model.)
constexpr uint32_t kCapabilities =
    USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_NO_PACKET_SIZE_LIM | USBDEVFS_CAP_REAP_AFTER_DISCONNECT;

// Resolves `size` bytes behind the pointer at `offset` of `data`; null when the client's
// memory cannot be read.
UMockdevIoctlData* Resolve(UMockdevIoctlData* data, int offset, std::size_t size)
{
    // The sign is tested first because the cast would let a negative offset through: with 8-byte
    // pointers, -1 plus 8 wraps round to 7, which fits in 8 bytes of data. A good offset leaves
    // room for a whole pointer.
    if (offset < 0 || std::size_t(offset) + sizeof(void*) > std::size_t(data->data_len))
        return nullptr;
    // The result is a reference the caller owns and gives back with g_object_unref. The error
    // argument is null, so a failure shows as a null result alone.
    return umockdev_ioctl_data_resolve(data, offset, gsize(size), nullptr);
}

// Ends the client's ioctl with -1 and `error` as its errno. Codes here are positive (EFAULT),
// while a URB's own status is negative (-EPIPE).
void Fail(UMockdevIoctlClient* client, int error)
{
    umockdev_ioctl_client_complete(client, -1, error);
}

// The unsigned number an ioctl's argument points to (an interface, an endpoint); nothing, with
// the client failed, when its memory cannot be read.
std::optional<unsigned> NumberArgument(UMockdevIoctlClient* client, UMockdevIoctlData* arg)
{
    UMockdevIoctlData* number = Resolve(arg, 0, sizeof(unsigned));
    if (!number) {
        Fail(client, EFAULT);
        return std::nullopt;
    }
    unsigned value = 0;
    // Copied out before the reference is dropped, so the value no longer depends on the resolved
    // data.
    std::memcpy(&value, number->data, sizeof value);
    g_object_unref(number);
    return value;
}

// Completing ends the call for the client, so whatever it is to read must be in place before this
// runs.
void Done(UMockdevIoctlClient* client)
{
    umockdev_ioctl_client_complete(client, 0, 0);
}

} // namespace

// Holds the link's lock for the whole answer, so code that clears `impl` under that lock waits
// until a running answer is through. TRUE tells umockdev that the ioctl has been handled, which
// holds for a refusal too.
gboolean CEmulatedUsbDevice::Impl::OnIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer link)
{
    CSignalLink& l = **static_cast<SignalLink*>(link);
    std::lock_guard lock(l.mu);
    if (!l.impl) {
        Fail(client, ENODEV); // the device is gone for good
        return TRUE;
    }
    return l.impl->Answer(client);
}

// The caller holds `mu`. Being plugged in is not enough: a client recorded at generation 1 stays
// dead once the generation is 2, even though a device is there again.
bool CEmulatedUsbDevice::Impl::LiveLocked(UMockdevIoctlClient* client) const
{
    const auto it = clients.find(client);
    return plugged && it != clients.end() && it->second == generation;
}

// Every branch completes the client before returning, with a result or an errno, so no ioctl is
// left pending here. A transfer's outcome comes later, through a reap.
bool CEmulatedUsbDevice::Impl::Answer(UMockdevIoctlClient* client)
{
    {
        std::lock_guard lock(mu);
        // A client is of the node it opened: the one plugged in when it first spoke.
        if (!clients.count(client)) {
            // The map's key is a bare pointer. This reference keeps the object, and so its
            // address, from being reused until ForgetClientLocked drops it. Later calls leave the
            // recorded generation as it was.
            g_object_ref(client);
            clients.emplace(client, generation);
        }
    }
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    switch (umockdev_ioctl_client_get_request(client)) {
    case USBDEVFS_GET_CAPABILITIES: {
        UMockdevIoctlData* caps = Resolve(arg, 0, sizeof(uint32_t));
        if (!caps) {
            Fail(client, EFAULT);
            return true;
        }
        std::memcpy(caps->data, &kCapabilities, sizeof kCapabilities);
        // Written back to the client when the call completes: kept until then.
        Done(client);
        g_object_unref(caps);
        return true;
    }
    case USBDEVFS_CLAIMINTERFACE:
        Claim(client, arg);
        return true;
    case USBDEVFS_RELEASEINTERFACE:
        Release(client, arg);
        return true;
    case USBDEVFS_SUBMITURB:
        Submit(client, arg);
        return true;
    // Both requests are answered alike and at once: with nothing due, Reap says EAGAIN and does
    // not wait.
    case USBDEVFS_REAPURB:
    case USBDEVFS_REAPURBNDELAY:
        Reap(client, arg);
        return true;
    case USBDEVFS_DISCARDURB:
        Discard(client, arg);
        return true;
    case USBDEVFS_CLEAR_HALT:
        ClearHalt(client, arg);
        return true;
    // Checks only that the client is live: the argument is not read and an endpoint's halt stays
    // set.
    case USBDEVFS_RESETEP: {
        std::lock_guard lock(mu);
        LiveLocked(client) ? Done(client) : Fail(client, ENODEV);
        return true;
    }
    default:
        Fail(client, ENOTTY);
        return true;
    }
}

// The order of the checks decides the errno: a dead client gets ENODEV before its interface number
// is looked at, and a wrong number gets ENOENT before anyone's claim matters.
void CEmulatedUsbDevice::Impl::Claim(UMockdevIoctlClient* client, UMockdevIoctlData* arg)
{
    const auto interface = NumberArgument(client, arg);
    if (!interface)
        return;
    std::string note;
    {
        std::lock_guard lock(mu);
        if (!LiveLocked(client)) {
            Fail(client, ENODEV);
            return;
        }
        if (*interface != shape.interfaceNumber) {
            Fail(client, ENOENT);
            return;
        }
        // A repeated claim by the holder succeeds without counting in `granted` and without a
        // note.
        if (claimedBy == client) {
            Done(client);
            return;
        }
        // `holdBusy` refuses the claim even when nobody holds the interface.
        if (holdBusy || claimedBy) {
            ++busy;
            note = "a host's claim was refused: busy";
            Fail(client, EBUSY);
        } else {
            claimedBy = client;
            ++granted;
            note = "a host claimed the interface";
            Done(client);
        }
        changed.notify_all();
    }
    // Told after the block has let go of `mu`, because Note takes that lock itself.
    Note(note);
}

// The claim is dropped before the client is checked for being live, so a host whose device was
// unplugged still gives it up, though its answer is ENODEV.
void CEmulatedUsbDevice::Impl::Release(UMockdevIoctlClient* client, UMockdevIoctlData*)
{
    bool released = false;
    {
        std::lock_guard lock(mu);
        if (claimedBy == client) {
            claimedBy = nullptr;
            released = true;
            changed.notify_all();
        }
        LiveLocked(client) ? Done(client) : Fail(client, ENODEV);
    }
    if (released)
        Note("a host released the interface");
}

// Drops the clients whose node is closed and tells whether the holder of the claim was among them.
// The caller holds `mu`.
bool CEmulatedUsbDevice::Impl::ForgetClosedClientsLocked()
{
    bool released = false;
    for (auto it = clients.begin(); it != clients.end();) {
        // The iterator moves on before the entry is used, because ForgetClientLocked erases that
        // entry from the map.
        UMockdevIoctlClient* client = (it++)->first;
        if (umockdev_ioctl_client_get_connected(client))
            continue;
        // Must be read before the next call, which sets `claimedBy` to null.
        released = released || claimedBy == client;
        ForgetClientLocked(client);
    }
    return released;
}

void CEmulatedUsbDevice::Impl::ForgetClientLocked(UMockdevIoctlClient* client)
{
    const auto it = clients.find(client);
    if (it == clients.end())
        return;
    if (claimedBy == client)
        claimedBy = nullptr;
    // Its URBs die with it, as the kernel kills them when the node is closed.
    for (auto u = urbs.begin(); u != urbs.end();) {
        if ((*u)->client == client) {
            g_object_unref((*u)->urb);
            g_object_unref((*u)->buffer);
            u = urbs.erase(u);
        } else {
            ++u;
        }
    }
    // Drops the reference taken in Answer, after the last comparison of this client with the URBs.
    g_object_unref(client);
    clients.erase(it);
    // The URBs just removed may have been what made the node ready, so readiness is worked out
    // anew.
    UpdateReadinessLocked(Clock::now());
    changed.notify_all();
}

void CEmulatedUsbDevice::Impl::ClearHalt(UMockdevIoctlClient* client, UMockdevIoctlData* arg)
{
    const auto argument = NumberArgument(client, arg);
    if (!argument)
        return;
    const unsigned address = *argument;
    {
        std::lock_guard lock(mu);
        if (!LiveLocked(client)) {
            Fail(client, ENODEV);
            return;
        }
        // The range is tested before narrowing: 0x181 cut to eight bits would be 0x81 and could
        // pass for a real endpoint.
        const auto endpoint = address <= 0xFF ? EndpointOf(uint8_t(address)) : std::nullopt;
        // 0 and 0x80 are the control endpoint in its two directions. They are accepted although
        // they may match no endpoint of the shape, and then no halt is erased.
        if (!endpoint && address != 0 && address != 0x80) {
            Fail(client, ENOENT);
            return;
        }
        // CLEAR_FEATURE(ENDPOINT_HALT): a device whose firmware is wedged stalls again at once.
        if (endpoint && !stuck.count(*endpoint))
            halted.erase(*endpoint);
        // Counts the request even when a stuck endpoint stays halted.
        ++clearedHalts;
        Done(client);
        changed.notify_all();
    }
    Note("a host cleared the halt of endpoint " + std::to_string(address));
}

// Copies the callback under `mu` and calls it after letting go, so a callback that turns to the
// device does not meet the lock held here.
void CEmulatedUsbDevice::Impl::Note(const std::string& what)
{
    std::function<void(const std::string&)> note;
    {
        std::lock_guard lock(mu);
        note = kernelNote;
    }
    if (note)
        note(what);
}

std::optional<EEndpoint> CEmulatedUsbDevice::Impl::EndpointOf(uint8_t address) const
{
    if (address == shape.bulkIn)
        return EEndpoint::BulkIn;
    if (address == shape.bulkOut)
        return EEndpoint::BulkOut;
    if (address == shape.interruptIn)
        return EEndpoint::InterruptIn;
    return std::nullopt;
}

// True means that the URB has its end already: Submit then just queues it, and no handler runs.
// The halt is looked at first, so a halted endpoint uses up none of the ends waiting in `endNext`.
bool CEmulatedUsbDevice::Impl::EndAtSubmitLocked(CUrb& urb, Clock::time_point now)
{
    const auto pipe = EndpointOf(urb.endpoint);
    if (!pipe)
        return false;
    // A halted endpoint answers every transaction with a STALL handshake: the device's
    // firmware never sees the transfer.
    if (halted.count(*pipe)) {
        EndUrbLocked(urb, -EPIPE, now);
        return true;
    }
    // Each queued status ends one URB, in order: with -EPROTO and then 0 queued, the next URB
    // fails and the one after it ends well.
    auto& ends = endNext[*pipe];
    if (ends.empty())
        return false;
    EndUrbLocked(urb, ends.front(), now);
    ends.pop_front();
    return true;
}

// Settles the result but leaves the URB in the queue, where Reap finds it once `due` has come.
// `in` is not touched, so bytes already received survive an error or a cancel.
void CEmulatedUsbDevice::Impl::EndUrbLocked(CUrb& urb, int status, Clock::time_point due)
{
    urb.answered = true;
    urb.partial = false;
    urb.status = status;
    urb.due = due;
    // A STALL handshake sets the endpoint's halt; the control endpoint's clears at the next setup.
    if (status == -EPIPE)
        if (const auto endpoint = EndpointOf(urb.endpoint))
            halted.insert(*endpoint);
}

void CEmulatedUsbDevice::Impl::Submit(UMockdevIoctlClient* client, UMockdevIoctlData* arg)
{
    // Kept for the URB's whole life, since Reap writes the status and length back through it.
    // CUrb's two references are dropped by hand on each path that ends the URB.
    UMockdevIoctlData* urbData = Resolve(arg, 0, sizeof(usbdevfs_urb));
    if (!urbData) {
        Fail(client, EFAULT);
        return;
    }
    auto* header = reinterpret_cast<usbdevfs_urb*>(urbData->data);
    const int length = header->buffer_length;
    const uint8_t type = header->type;
    const uint8_t endpoint = header->endpoint;
    const bool zeroPacket = (header->flags & USBDEVFS_URB_ZERO_PACKET) != 0;
    const bool in = (endpoint & 0x80) != 0;
    // Drops the header's reference only. Refusals after the buffer has been resolved drop the
    // buffer first.
    auto fail = [&](int error) {
        g_object_unref(urbData);
        Fail(client, error);
    };
    if (length < 0 || std::size_t(length) > kMaxPacket)
        return fail(EINVAL);
    const bool known = (type == USBDEVFS_URB_TYPE_CONTROL && endpoint == 0 && length >= int(kSetupSize)) ||
                       (type == USBDEVFS_URB_TYPE_BULK && (endpoint == shape.bulkIn || endpoint == shape.bulkOut)) ||
                       (type == USBDEVFS_URB_TYPE_INTERRUPT && endpoint == shape.interruptIn);
    if (!known)
        return fail(EINVAL);
    // At least one byte is resolved, so that a zero-length transfer has a buffer object like any
    // other.
    UMockdevIoctlData* buffer =
        Resolve(urbData, int(offsetof(usbdevfs_urb, buffer)), std::size_t(std::max(length, 1)));
    if (!buffer)
        return fail(EFAULT);

    auto urb = std::make_unique<CUrb>();
    urb->urb = urbData;
    urb->buffer = buffer;
    urb->client = client;
    urb->type = type;
    urb->endpoint = endpoint;
    urb->capacity = std::size_t(length);
    {
        std::lock_guard lock(mu);
        if (!LiveLocked(client)) {
            g_object_unref(buffer);
            return fail(ENODEV);
        }
        // Control transfers need no claim, so a host may ask the device things before it claims
        // the interface.
        if (claimedBy != client && type != USBDEVFS_URB_TYPE_CONTROL) {
            g_object_unref(buffer);
            return fail(EINVAL);
        }
        urb->generation = generation;
        const auto now = Clock::now();
        // Queued and made ready before the submit completes, so the host can reap the end as soon
        // as its call returns.
        if (EndAtSubmitLocked(*urb, now)) {
            urbs.push_back(std::move(urb));
            UpdateReadinessLocked(now);
            changed.notify_all();
            Done(client);
            return;
        }
    }
    // The submit is completed before a handler runs, so a slow handler does not hold up the host's
    // call. What the handler decides reaches the host through a later reap.
    Done(client);

    if (type == USBDEVFS_URB_TYPE_CONTROL) {
        // A control buffer starts with the setup packet, and the rest is room for data: 10 bytes
        // with an 8-byte setup leave 2.
        urb->capacity -= kSetupSize;
        uint8_t setup[kSetupSize];
        std::memcpy(setup, buffer->data, kSetupSize);
        SubmitControl(std::move(urb), setup);
        return;
    }
    if (!in) {
        std::vector<uint8_t> bytes(buffer->data, buffer->data + length);
        SubmitBulkOut(std::move(urb), std::move(bytes), zeroPacket);
        return;
    }
    std::lock_guard lock(mu);
    // Queued before matching, so data that came earlier can answer this URB at once, after the
    // older ones have had their turn.
    urbs.push_back(std::move(urb));
    const auto now = Clock::now();
    MatchInLocked(now);
    UpdateReadinessLocked(now);
    changed.notify_all();
}

// Joins bulk-out URBs in `partialOut` until one ends the transfer. Two full packets alone wait
// there; a following URB of one byte ends them, and the handler gets everything as one transfer.
void CEmulatedUsbDevice::Impl::SubmitBulkOut(std::unique_ptr<CUrb> urb, std::vector<uint8_t> bytes,
                                             bool zeroPacket)
{
    // The device's transfer ends at a short packet; a full last packet needs a zero-length one.
    const bool ends = bytes.size() % kHighSpeedPacket != 0 || bytes.empty() || zeroPacket;
    std::vector<uint8_t> transfer;
    BulkOutHandler handler;
    {
        std::lock_guard lock(mu);
        seen.push_back({bytes.size(), zeroPacket});
        partialOut.insert(partialOut.end(), bytes.begin(), bytes.end());
        if (ends) {
            transfer = std::move(partialOut);
            // A moved-from vector has no promised content, so it is emptied before the next
            // transfer gathers in it.
            partialOut.clear();
            handler = bulkOutHandler;
            handlerThread = std::this_thread::get_id();
        }
    }
    // Stands when the transfer goes on or there is no handler. The handler runs without `mu`,
    // because it may call back into the device, for example to queue a bulk-in answer.
    BulkOutReply reply = BulkOutReply::Accept();
    if (ends && handler)
        reply = handler(transfer);
    std::lock_guard lock(mu);
    handlerThread = {};
    if (ends) {
        // Moved only after the handler has read it, so a waiter sees the transfer once the handler
        // is done with it.
        received.push_back(std::move(transfer));
        changed.notify_all();
    }
    if (leaveAsked) {
        // A held transfer is never answered: then only the queued bulk-in holds the leave.
        pendingLeave = leaveAsked;
        leaveAsked.reset();
        leaveAwaitsReap = reply.kind != BulkOutReply::Kind::Hold;
        urb->leaveWhenReaped = leaveAwaitsReap;
        // Bounds the wait, so a host that never reaps or reads cannot put off the leave for ever.
        leaveDeadline = Clock::now() + kLeaveLimit;
        ReleaseLeaveLocked(Clock::now());
    }
    const auto now = Clock::now();
    if (reply.kind == BulkOutReply::Kind::Answer)
        EndUrbLocked(*urb, reply.status == 0 ? 0 : -EPIPE, now + reply.delay); // a failed pipe stalls
    else
        urb->held = true;
    urbs.push_back(std::move(urb));
    UpdateReadinessLocked(now);
}

void CEmulatedUsbDevice::Impl::SubmitControl(std::unique_ptr<CUrb> urb, const uint8_t* setupBytes)
{
    const SetupPacket setup = DecodeSetup(setupBytes);
    ControlHandler handler;
    {
        std::lock_guard lock(mu);
        handler = controlHandler;
    }
    // Called without `mu`, like the bulk-out handler. With no handler set, every request stalls.
    const ControlReply reply = handler ? handler(setup) : ControlReply::Stall();
    std::lock_guard lock(mu);
    const auto now = Clock::now();
    urb->setup = setup;
    urb->due = now + reply.delay;
    switch (reply.kind) {
    case ControlReply::Kind::Hold:
        urb->held = true;
        break;
    case ControlReply::Kind::Stall:
        urb->answered = true;
        urb->status = -EPIPE;
        break;
    case ControlReply::Kind::Data:
        urb->answered = true;
        // The shortest of three lengths wins: a reply of 10 bytes to a request for 4 with room for
        // 8 gives 4.
        if (setup.DeviceToHost())
            urb->in.assign(reply.data.begin(),
                           reply.data.begin() + std::min<std::size_t>(reply.data.size(),
                                                                      std::min<std::size_t>(setup.length, urb->capacity)));
        break;
    }
    urbs.push_back(std::move(urb));
    UpdateReadinessLocked(now);
}

// Hands waiting data to the queued in URBs, oldest first, passing over those of an earlier plug.
// The caller holds `mu`.
void CEmulatedUsbDevice::Impl::MatchInLocked(Clock::time_point now)
{
    for (auto& urb : urbs) {
        if (urb->answered || urb->generation != generation || !(urb->endpoint & 0x80))
            continue;
        if (urb->type == USBDEVFS_URB_TYPE_BULK && !bulkIn.empty()) {
            // The front transfer is complete when another is queued behind it or the last one is
            // no longer open to more parts.
            const bool finished = bulkIn.size() > 1 || !bulkInOpen;
            std::vector<uint8_t>& transfer = bulkIn.front();
            if (!finished && transfer.empty())
                continue;
            // The URB takes the packets that have come; an unfinished transfer leaves it waiting.
            urb->in.insert(urb->in.end(), transfer.begin(), transfer.end());
            // Emptied but left in the queue, because the rest of the same transfer is still to
            // arrive in it.
            transfer.clear();
            if (!finished) {
                urb->partial = true;
                continue;
            }
            bulkIn.pop_front();
            // A transfer longer than the host's buffer overflows it, as on the wire.
            const bool overflow = urb->in.size() > urb->capacity;
            // Cut only after the overflow was noted: 70 bytes for a 64-byte buffer give the first
            // 64 with -EOVERFLOW.
            urb->in.resize(std::min(urb->in.size(), urb->capacity));
            EndUrbLocked(*urb, overflow ? -EOVERFLOW : 0, now);
        } else if (urb->type == USBDEVFS_URB_TYPE_INTERRUPT && !interrupts.empty()) {
            const auto& record = interrupts.front();
            urb->in.assign(record.begin(), record.begin() + std::min(record.size(), urb->capacity));
            // Removed after the copy, since `record` refers into the queue. A record longer than
            // the buffer is cut without an error.
            interrupts.pop_front();
            EndUrbLocked(*urb, 0, now);
        }
    }
    // Taking the last bulk-in transfer may be what a pending leave was waiting for.
    ReleaseLeaveLocked(now);
}

void CEmulatedUsbDevice::Impl::ReleaseLeaveLocked(Clock::time_point now)
{
    if (!pendingLeave)
        return;
    // Before the deadline, both the reap and an empty bulk-in queue are needed. From the deadline
    // on, the leave goes ahead regardless.
    if (now < leaveDeadline && (leaveAwaitsReap || !bulkIn.empty()))
        return;
    leaveNow = pendingLeave;
    pendingLeave.reset();
    leaveAwaitsReap = false;
    changed.notify_all();
}

void CEmulatedUsbDevice::Impl::Reap(UMockdevIoctlClient* client, UMockdevIoctlData* arg)
{
    std::unique_ptr<CUrb> urb;
    {
        std::lock_guard lock(mu);
        // Applies to live clients alone: one whose device is gone still gets its finished URBs and
        // then ENODEV.
        if (reapError && LiveLocked(client)) {
            Fail(client, reapError);
            return;
        }
        const auto now = Clock::now();
        for (auto it = urbs.begin(); it != urbs.end(); ++it) {
            // An answer not yet due does not block those behind it: if the first is due in 50 ms
            // and the second now, the second is reaped.
            if ((*it)->client == client && (*it)->answered && (*it)->due <= now) {
                urb = std::move(*it);
                urbs.erase(it);
                break;
            }
        }
        if (!urb) {
            UpdateReadinessLocked(now);
            Fail(client, LiveLocked(client) ? EAGAIN : ENODEV);
            return;
        }
        UpdateReadinessLocked(now);
        changed.notify_all();
    }
    // Worked on without `mu`, since the URB has left the queue and belongs to this call alone.
    auto* header = reinterpret_cast<usbdevfs_urb*>(urb->urb->data);
    const std::size_t offset = urb->type == USBDEVFS_URB_TYPE_CONTROL ? kSetupSize : 0;
    // A control URB has endpoint 0 whatever its direction, so the address bit cannot tell and its
    // type is asked as well.
    const bool in = (urb->endpoint & 0x80) != 0 || urb->type == USBDEVFS_URB_TYPE_CONTROL;
    if (in && !urb->in.empty())
        std::memcpy(urb->buffer->data + offset, urb->in.data(), urb->in.size());
    header->status = urb->status;
    // An out transfer counts whole or not at all: 3 bytes sent give 3 on success and 0 on a stall.
    // An in transfer counts what arrived, even when it was cancelled.
    if (!in)
        header->actual_length = urb->status == 0 ? header->buffer_length : 0;
    else
        header->actual_length = int(urb->in.size());
    UMockdevIoctlData* slot = Resolve(arg, 0, sizeof(void*));
    if (!slot) {
        g_object_unref(urb->buffer);
        g_object_unref(urb->urb);
        Fail(client, EFAULT);
        return;
    }
    umockdev_ioctl_data_set_ptr(slot, 0, urb->urb);
    Done(client);
    // Comes after the reap is completed, so the host has its answer before the device may leave.
    if (urb->leaveWhenReaped) {
        std::lock_guard lock(mu);
        leaveAwaitsReap = false;
        ReleaseLeaveLocked(Clock::now());
    }
    g_object_unref(slot);
    g_object_unref(urb->buffer);
    g_object_unref(urb->urb);
}

void CEmulatedUsbDevice::Impl::Discard(UMockdevIoctlClient* client, UMockdevIoctlData* arg)
{
    // The argument is the URB's address in the client.
    gulong address = 0;
    if (std::size_t(arg->data_len) < sizeof address) {
        Fail(client, EFAULT);
        return;
    }
    // The argument's value is itself the address, so it is copied as it stands and nothing behind
    // it is resolved.
    std::memcpy(&address, arg->data, sizeof address);
    std::lock_guard lock(mu);
    for (auto& urb : urbs) {
        // The client is compared too, because two processes may use the same address for different
        // URBs.
        if (urb->client != client || urb->urb->client_addr != address)
            continue;
        // An answer still waiting for its time can be cancelled, and its status is then replaced
        // by -ENOENT.
        if (urb->answered && urb->due <= Clock::now())
            break; // done already: the host reaps its own result
        // What it had received of an unfinished transfer comes back with it.
        urb->held = false;
        EndUrbLocked(*urb, -ENOENT, Clock::now());
        // Uses the time just stored in the URB, so the cancelled URB counts as due.
        UpdateReadinessLocked(urb->due);
        changed.notify_all();
        Done(client);
        return;
    }
    Fail(client, EINVAL);
}

void CEmulatedUsbDevice::Impl::SetReadyLocked(bool wanted)
{
    // `ready` remembers the last state set, so the terminal is touched only on a change.
    if (ptySlave < 0 || wanted == ready)
        return;
    // A terminal whose output is stopped has no room to write: POLLOUT, which a usbfs host
    // waits for, is off.
    ::tcflow(ptySlave, wanted ? TCOON : TCOOFF);
    ready = wanted;
}

void CEmulatedUsbDevice::Impl::UpdateReadinessLocked(Clock::time_point now)
{
    // An unplugged device counts as ready, so that a host asleep in poll wakes and learns from its
    // next call that the device is gone.
    bool any = !plugged;
    std::optional<Clock::time_point> next;
    for (const auto& urb : urbs) {
        if (!urb->answered)
            continue;
        if (urb->due <= now)
            any = true;
        else if (!next || urb->due < *next)
            next = urb->due;
    }
    SetReadyLocked(any);
    if (next)
        changed.notify_all(); // the clock looks again at the next due answer
}

} // namespace VUsb
