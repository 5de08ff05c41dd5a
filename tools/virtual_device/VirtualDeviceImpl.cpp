// A virtual device's thread: plugging in, taking hosts, their packets and the answers.
#include "tools/virtual_device/VirtualDeviceImpl.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace VUsb {

namespace {

// Looks without waiting (timeout 0) and reads nothing, so packets still queued stay there. A
// failed poll counts as not hung up.
bool HungUp(int fd)
{
    pollfd p{fd, POLLRDHUP, 0};
    if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLRDHUP | POLLERR)))
        return true;
    return false;
}

} // namespace

// Each pass runs queued commands, then a due replug, then due answers, and sleeps in poll until a
// socket, `wake` or the next deadline needs it. State is copied out under mu and acted on after
// unlocking, because DoPlug, DoUnplug and FlushAnswers lock mu themselves.
void CVirtualDevice::Impl::Main()
{
    for (;;) {
        RunCommands();
        bool stop, pause, replugNow;
        {
            std::lock_guard lock(mu);
            stop = stopping;
            pause = paused;
            replugNow = !stop && replugAt && *replugAt <= Clock::now();
            // Cleared before the attempt, so a replug that fails is not tried again.
            if (replugNow)
                replugAt.reset();
        }
        if (replugNow)
            DoPlug(nullptr);
        int timeout;
        {
            std::lock_guard lock(mu);
            // Taken before the flush: if an answer is due now, the timeout is 0, and the next pass
            // works out the deadline of whatever stood behind it.
            timeout = TimeoutMs(Clock::now());
        }
        if (stop) {
            DoUnplug();
            return;
        }
        if (!pause)
            FlushAnswers(Clock::now());
        // poll skips negative descriptors, so a pause or a missing socket leaves only `wake`
        // watched, and Resume can still get through.
        pollfd fds[3] = {
            {wake, POLLIN, 0}, {pause ? -1 : listenFd, POLLIN, 0}, {pause ? -1 : host, POLLIN, 0}};
        if (::poll(fds, 3, timeout) < 0 && errno != EINTR)
            continue;
        if (fds[0].revents) {
            eventfd_t ignored;
            ::eventfd_read(wake, &ignored);
        }
        RunCommands();
        {
            std::lock_guard lock(mu);
            if (paused || stopping)
                continue;
        }
        // New connections first: a held connection that has hung up must not keep them out.
        if (fds[1].revents & POLLIN)
            Accept();
        // The event may belong to a connection that a command or Accept has just replaced. That
        // does no harm: ReadPackets returns when there is no host, and its recv does not block.
        if (fds[2].revents)
            ReadPackets();
    }
}

// Call with mu held. Only the front of each queue counts, since later answers wait behind it, and
// a held front has no deadline until its release writes to `wake`. While paused, answers are left
// out, or an overdue one would give 0 on every pass and keep the loop spinning. Rounding up avoids
// waking early: 2.3 ms left gives 3.
int CVirtualDevice::Impl::TimeoutMs(Clock::time_point now)
{
    std::optional<Clock::time_point> first = replugAt;
    if (!paused)
        for (auto* q : {&bulkAnswers, &controlAnswers})
            if (!q->empty() && !q->front().held && (!first || q->front().ready < *first))
                first = q->front().ready;
    if (!first)
        return -1;
    if (*first <= now)
        return 0;
    return int(std::chrono::ceil<std::chrono::milliseconds>(*first - now).count());
}

void CVirtualDevice::Impl::RunCommands()
{
    for (;;) {
        std::function<void()> work;
        {
            std::lock_guard lock(mu);
            if (commands.empty())
                return;
            work = std::move(commands.front());
            commands.pop_front();
        }
        work();
        {
            std::lock_guard lock(mu);
            // Commands run in queue order, so this count reaching a caller's ticket in Run means
            // that caller's work is finished. The work itself runs without mu, which it may lock.
            ++done;
        }
        cv.notify_all();
    }
}

bool CVirtualDevice::Impl::DoPlug(std::string* error)
{
    if (listenFd >= 0)
        return true;
    std::string name;
    {
        std::lock_guard lock(mu);
        if (!IsClassText(cls) || !IsInstanceText(instance)) {
            if (error)
                *error = "invalid node name " + NodeName();
            return false;
        }
        name = NodeName();
    }
    std::string folderFault;
    const int fd = ListenNode(folder, name, &folderFault);
    if (fd < 0) {
        if (error)
            *error = !folderFault.empty()
                         ? folderFault
                         : std::string("cannot create ") + name + ": " + std::strerror(errno);
        return false;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    // Non-blocking by now, so the loop in Accept ends when no connection is waiting.
    listenFd = fd;
    std::lock_guard lock(mu);
    plugged = true;
    return true;
}

void CVirtualDevice::Impl::DoUnplug()
{
    if (listenFd >= 0) {
        std::string name;
        {
            std::lock_guard lock(mu);
            name = NodeName();
        }
        // The node goes first, so that no host finds it after the sockets are gone.
        ::unlink((folder + "/" + name).c_str());
        ::close(listenFd);
        listenFd = -1;
    }
    CloseHost();
    std::lock_guard lock(mu);
    plugged = false;
}

void CVirtualDevice::Impl::CloseHost()
{
    // Must come before locking sendMu: a send waiting for room holds that mutex and would not let
    // go while the host reads nothing. The flag and the descriptor are reset below, under the same
    // mutex, so that sends to the next host can wait again.
    AbortSends();
    {
        std::lock_guard lock(sendMu);
        if (host >= 0)
            ::close(host);
        host = -1;
        eventfd_t ignored;
        ::eventfd_read(abortSends, &ignored);
        aborting = false;
    }
    std::lock_guard lock(mu);
    connected = false;
    bulkAnswers.clear();
    controlAnswers.clear();
    cv.notify_all();
}

// Calls a copy of the handler without mu, so the handler may use the device's other members.
void CVirtualDevice::Impl::TellHost(HostEvent event)
{
    HostHandler handler;
    {
        std::lock_guard lock(mu);
        handler = hostHandler;
    }
    if (handler)
        handler(event);
}

void CVirtualDevice::Impl::Accept()
{
    for (;;) {
        const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            return;
        MakeSendRoom(fd);
        bool refuse;
        std::vector<uint8_t> greeting;
        {
            std::lock_guard lock(mu);
            // A host that hung up unnoticed does not count as holding the device; the newcomer
            // replaces it below.
            refuse = holdBusy || (host >= 0 && !HungUp(host));
            greeting = refuse ? EncodeHelloBusy() : EncodeHelloGranted(hello);
        }
        if (refuse) {
            {
                // Counted before the answer, so whoever reads the refusal finds it counted.
                std::lock_guard lock(mu);
                ++busy;
            }
            ::send(fd, greeting.data(), greeting.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            ::close(fd);
            TellHost(HostEvent::Busy);
            continue;
        }
        if (host >= 0) {
            CloseHost(); // the held connection had hung up
            TellHost(HostEvent::Left);
        }
        {
            std::lock_guard lock(sendMu);
            host = fd;
        }
        {
            // Whoever has the greeting finds the connection counted.
            std::lock_guard lock(mu);
            // mu stays locked across the send, so a thread asking GrantedCount after the greeting
            // arrives waits until the count is updated. This fixes the lock order: mu before
            // sendMu, never the reverse.
            Send(greeting);
            connected = true;
            ++granted;
        }
        cv.notify_all();
        TellHost(HostEvent::Granted);
    }
}

void CVirtualDevice::Impl::ReadPackets()
{
    thread_local std::vector<uint8_t> buffer(kMaxPacket + 1);
    for (;;) {
        {
            std::lock_guard lock(mu);
            if (paused)
                return;
        }
        if (host < 0)
            return;
        // MSG_TRUNC reports a packet's full length even when it was cut to fit, which is how an
        // oversized one is caught below.
        const ssize_t n = ::recv(host, buffer.data(), buffer.size(), MSG_DONTWAIT | MSG_TRUNC);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        if (n <= 0 || std::size_t(n) > kMaxPacket) {
            CloseHost(); // the host went away, or sent what no packet can be
            if (n <= 0)
                TellHost(HostEvent::Left);
            return;
        }
        Handle(buffer.data(), std::size_t(n));
        // Lifecycle calls the handler made take effect here, after its immediate answer and before
        // the next packet. They may pause the device or close the host, so both are checked again
        // on each round.
        RunCommands();
    }
}

void CVirtualDevice::Impl::Handle(const uint8_t* p, std::size_t n)
{
    if (p[0] == kBulkOut && n - 1 <= kMaxTransfer) {
        std::vector<uint8_t> transfer(p + 1, p + n);
        BulkOutHandler handler;
        {
            std::lock_guard lock(mu);
            handler = bulkOutHandler;
        }
        // A device acknowledges a transfer before it answers it: what the handler sends goes
        // out after the acknowledgement.
        std::vector<std::vector<uint8_t>> answers;
        answering = &answers;
        const BulkOutReply reply = handler ? handler(transfer) : BulkOutReply::Accept();
        answering = nullptr;
        std::lock_guard lock(mu);
        if (host < 0)
            return;
        // The delay counts from the handler's return. The size is kept so that a later release
        // without a count can still report the whole transfer; this entry is built before
        // `transfer` is moved away below.
        bulkAnswers.push_back({Clock::now() + reply.delay,
                               reply.kind == BulkOutReply::Kind::Hold,
                               BulkOutDone(reply, transfer.size()),
                               {},
                               transfer.size(),
                               std::move(answers)});
        // Recorded once its answer is in line, so that a test can release a held answer as
        // soon as it has seen the transfer.
        if (recording) {
            received.push_back(std::move(transfer));
            cv.notify_all();
        }
    } else if (p[0] == kControl && n == 1 + kSetupSize) {
        const SetupPacket setup = DecodeSetup(p + 1);
        ControlHandler handler;
        {
            std::lock_guard lock(mu);
            handler = controlHandler;
        }
        const ControlReply reply = handler ? handler(setup) : ControlReply::Stall();
        std::lock_guard lock(mu);
        if (host < 0)
            return;
        controlAnswers.push_back({Clock::now() + reply.delay,
                                  reply.kind == ControlReply::Kind::Hold,
                                  ControlDone(reply, setup),
                                  setup,
                                  0,
                                  {}});
    } else {
        // No HostEvent::Left here, since the device is the side that closes.
        CloseHost(); // a protocol fault closes the connection
        return;
    }
    // The time is read again after the entry was stamped, so an answer without delay is already
    // due.
    FlushAnswers(Clock::now());
}

// Sends due answers from the two queue fronts, earliest first, bulk-out on a tie. With control
// ready at 2 ms, bulk-out at 5 and now at 6, control leaves first. Each is taken off under mu but
// sent without it, because Send may wait for the host. An answer whose send fails is lost.
void CVirtualDevice::Impl::FlushAnswers(Clock::time_point now)
{
    for (;;) {
        std::vector<uint8_t> packet;
        std::vector<std::vector<uint8_t>> then;
        {
            std::lock_guard lock(mu);
            std::deque<PendingAnswer>* q = nullptr;
            for (auto* candidate : {&bulkAnswers, &controlAnswers})
                if (!candidate->empty() && !candidate->front().held && candidate->front().ready <= now &&
                    (!q || candidate->front().ready < q->front().ready))
                    q = candidate;
            if (!q)
                return;
            packet = std::move(q->front().packet);
            then = std::move(q->front().then);
            q->pop_front();
        }
        Send(packet);
        for (const auto& p : then)
            Send(p);
    }
}

bool CVirtualDevice::Impl::Send(std::span<const uint8_t> packet)
{
    // Held through the wait for room as well, so packets from other threads cannot overtake this
    // one.
    std::lock_guard lock(sendMu);
    if (host < 0)
        return false;
    for (;;) {
        const ssize_t rc = ::send(host, packet.data(), packet.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (rc >= 0)
            return rc == ssize_t(packet.size());
        if (errno == EINTR)
            continue;
        // AbortSends sets the flag before it writes the descriptor, so a sender woken from the
        // poll tries once more and then gives up here.
        if ((errno != EAGAIN && errno != EWOULDBLOCK) || aborting)
            return false;
        // The host takes nothing for now: wait for room, unless the connection is closing.
        pollfd fds[2] = {{host, POLLOUT, 0}, {abortSends, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR)
            return false;
    }
}

} // namespace VUsb
