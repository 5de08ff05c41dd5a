#include "tools/virtual_device/VirtualDevice.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace VUsb {

namespace {

using Clock = std::chrono::steady_clock;

struct PendingAnswer
{
    Clock::time_point ready;
    bool held;
    std::vector<uint8_t> packet;
    SetupPacket setup{};                    // the control request answered (for a held answer)
    std::size_t size = 0;                   // the bulk-out transfer's size (for a held answer)
    std::vector<std::vector<uint8_t>> then; // bulk-in packets the handler sent: after the answer
};

std::vector<uint8_t> BulkOutDone(const BulkOutReply& reply, std::size_t size)
{
    std::vector<uint8_t> packet(6);
    packet[0] = kBulkOutDone;
    packet[1] = reply.status;
    Put32(&packet[2], reply.count.value_or(uint32_t(size)));
    return packet;
}

std::vector<uint8_t> ControlDone(const ControlReply& reply, const SetupPacket& setup)
{
    const bool data = reply.kind == ControlReply::Kind::Data;
    const std::size_t n =
        data && setup.DeviceToHost() ? std::min<std::size_t>(reply.data.size(), setup.length) : 0;
    std::vector<uint8_t> packet(2 + n);
    packet[0] = kControlDone;
    packet[1] = data ? kControlOk : kControlStall;
    if (n)
        std::memcpy(packet.data() + 2, reply.data.data(), n);
    return packet;
}

bool HungUp(int fd)
{
    pollfd p{fd, POLLRDHUP, 0};
    if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLRDHUP | POLLERR)))
        return true;
    return false;
}

} // namespace

struct CVirtualDevice::Impl
{
    Impl(std::string cls, std::string instance, Hello hello, std::string folder)
        : cls(std::move(cls)), instance(std::move(instance)), hello(std::move(hello)),
          folder(std::move(folder))
    {
        wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        abortSends = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        thread = std::thread([this] { Main(); });
    }

    ~Impl()
    {
        RunClosing([this] { stopping = true; });
        thread.join();
        ::close(wake);
        ::close(abortSends);
    }

    // Runs `work` on the device thread: at once from a handler's point of view (queued), or
    // waiting for it from any other thread.
    void Run(std::function<void()> work)
    {
        std::unique_lock lock(mu);
        const uint64_t ticket = ++queued;
        commands.push_back(std::move(work));
        ::eventfd_write(wake, 1);
        if (std::this_thread::get_id() == thread.get_id())
            return;
        cv.wait(lock, [&] { return done >= ticket; });
    }
    // Run for work that closes the host connection: a send that waits for the host to make
    // room, on any thread (the device thread's own answers too), gives up first.
    void RunClosing(std::function<void()> work)
    {
        if (std::this_thread::get_id() != thread.get_id())
            AbortSends();
        Run(std::move(work));
    }
    void AbortSends()
    {
        aborting = true;
        ::eventfd_write(abortSends, 1);
    }

    void Main();
    void RunCommands();
    bool DoPlug(std::string* error);
    void DoUnplug();
    void CloseHost();
    void TellHost(HostEvent event);
    void Accept();
    void ReadPackets();
    void Handle(const uint8_t* p, std::size_t n);
    void FlushAnswers(Clock::time_point now);
    bool Send(std::span<const uint8_t> packet);
    int TimeoutMs(Clock::time_point now);

    std::string NodeName() const { return cls + "#" + instance; }

    // Configuration and observations, under mu.
    mutable std::mutex mu;
    mutable std::condition_variable cv;
    std::string cls, instance;
    Hello hello;
    const std::string folder;
    ControlHandler controlHandler;
    BulkOutHandler bulkOutHandler;
    HostHandler hostHandler;
    bool holdBusy = false;
    bool recording = true;
    bool paused = false;
    bool plugged = false;
    bool connected = false;
    bool stopping = false;
    int granted = 0, busy = 0;
    std::deque<std::vector<uint8_t>> received;
    std::deque<std::function<void()>> commands;
    uint64_t queued = 0, done = 0;
    std::deque<PendingAnswer> bulkAnswers, controlAnswers;
    // While the device thread runs the bulk-out handler: where its bulk-in packets wait.
    std::vector<std::vector<uint8_t>>* answering = nullptr;
    std::optional<Clock::time_point> replugAt;

    // Sockets: changed only on the device thread; `host` also under sendMu for senders.
    std::mutex sendMu;
    int listenFd = -1;
    int host = -1;
    int wake = -1;
    // Set while the host connection is being closed: a send waiting for room gives up. The
    // descriptor wakes such a send; both are cleared once the connection is closed.
    std::atomic<bool> aborting{false};
    int abortSends = -1;
    std::thread thread;
};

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
            if (replugNow)
                replugAt.reset();
        }
        if (replugNow)
            DoPlug(nullptr);
        int timeout;
        {
            std::lock_guard lock(mu);
            timeout = TimeoutMs(Clock::now());
        }
        if (stop) {
            DoUnplug();
            return;
        }
        if (!pause)
            FlushAnswers(Clock::now());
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
        if (fds[2].revents)
            ReadPackets();
    }
}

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
    const int fd = ListenNode(folder, name);
    if (fd < 0) {
        if (error)
            *error = std::string("cannot create ") + name + ": " + std::strerror(errno);
        return false;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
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
            refuse = holdBusy || (host >= 0 && !HungUp(host));
            greeting = refuse ? EncodeHelloBusy() : EncodeHelloGranted(hello);
        }
        if (refuse) {
            ::send(fd, greeting.data(), greeting.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            ::close(fd);
            {
                std::lock_guard lock(mu);
                ++busy;
            }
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
        CloseHost(); // a protocol fault closes the connection
        return;
    }
    FlushAnswers(Clock::now());
}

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
    std::lock_guard lock(sendMu);
    if (host < 0)
        return false;
    for (;;) {
        const ssize_t rc = ::send(host, packet.data(), packet.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (rc >= 0)
            return rc == ssize_t(packet.size());
        if (errno == EINTR)
            continue;
        if ((errno != EAGAIN && errno != EWOULDBLOCK) || aborting)
            return false;
        // The host takes nothing for now: wait for room, unless the connection is closing.
        pollfd fds[2] = {{host, POLLOUT, 0}, {abortSends, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR)
            return false;
    }
}

CVirtualDevice::CVirtualDevice(std::string classGuid, std::string instance, Hello hello, std::string folder)
    : m(std::make_unique<Impl>(std::move(classGuid), std::move(instance), std::move(hello),
                               std::move(folder)))
{ }

CVirtualDevice::~CVirtualDevice() = default;

void CVirtualDevice::OnControl(ControlHandler handler)
{
    std::lock_guard lock(m->mu);
    m->controlHandler = std::move(handler);
}

void CVirtualDevice::OnBulkOut(BulkOutHandler handler)
{
    std::lock_guard lock(m->mu);
    m->bulkOutHandler = std::move(handler);
}

void CVirtualDevice::SetHello(Hello hello)
{
    std::lock_guard lock(m->mu);
    m->hello = std::move(hello);
}

void CVirtualDevice::SetHoldBusy(bool busy)
{
    std::lock_guard lock(m->mu);
    m->holdBusy = busy;
}

void CVirtualDevice::OnHostEvent(HostHandler handler)
{
    std::lock_guard lock(m->mu);
    m->hostHandler = std::move(handler);
}

void CVirtualDevice::SetRecording(bool on)
{
    std::lock_guard lock(m->mu);
    m->recording = on;
    if (!on)
        m->received.clear();
}

bool CVirtualDevice::Plug(std::string* error)
{
    auto result = std::make_shared<std::pair<bool, std::string>>(true, std::string());
    m->Run([this, result] {
        {
            std::lock_guard lock(m->mu);
            m->replugAt.reset();
        }
        result->first = m->DoPlug(&result->second);
    });
    if (error)
        *error = result->second;
    return result->first;
}

void CVirtualDevice::Unplug()
{
    m->RunClosing([this] {
        {
            std::lock_guard lock(m->mu);
            m->replugAt.reset();
        }
        m->DoUnplug();
    });
}

void CVirtualDevice::Replug(Milliseconds absence, const std::string& newInstance)
{
    m->RunClosing([this, absence, newInstance] {
        m->DoUnplug();
        std::lock_guard lock(m->mu);
        if (!newInstance.empty())
            m->instance = newInstance;
        m->replugAt = Clock::now() + absence;
    });
}

void CVirtualDevice::DropHost()
{
    m->RunClosing([this] { m->CloseHost(); });
}

void CVirtualDevice::Pause()
{
    m->Run([this] {
        std::lock_guard lock(m->mu);
        m->paused = true;
    });
}

void CVirtualDevice::Resume()
{
    m->Run([this] {
        std::lock_guard lock(m->mu);
        m->paused = false;
    });
}

bool CVirtualDevice::SendBulkIn(std::span<const uint8_t> transfer)
{
    if (transfer.empty() || transfer.size() > kMaxTransfer)
        return false;
    std::vector<uint8_t> packet(1 + transfer.size());
    packet[0] = kBulkIn;
    std::memcpy(packet.data() + 1, transfer.data(), transfer.size());
    if (std::this_thread::get_id() == m->thread.get_id() && m->answering) { // only its thread reads it
        m->answering->push_back(std::move(packet));
        return true;
    }
    return m->Send(packet);
}

bool CVirtualDevice::SendInterrupt(const std::array<uint8_t, kInterruptSize>& record)
{
    uint8_t packet[1 + kInterruptSize];
    packet[0] = kInterrupt;
    std::memcpy(packet + 1, record.data(), kInterruptSize);
    return m->Send(packet);
}

bool CVirtualDevice::SendRaw(std::span<const uint8_t> packet)
{
    return m->Send(packet);
}

void CVirtualDevice::ReleaseBulkOut(BulkOutReply reply)
{
    std::lock_guard lock(m->mu);
    for (auto& a : m->bulkAnswers)
        if (a.held) {
            a.packet = BulkOutDone(reply, a.size);
            a.held = false;
            a.ready = Clock::now() + reply.delay;
            break;
        }
    ::eventfd_write(m->wake, 1);
}

void CVirtualDevice::ReleaseControl(ControlReply reply)
{
    std::lock_guard lock(m->mu);
    for (auto& a : m->controlAnswers)
        if (a.held) {
            a.packet = ControlDone(reply, a.setup);
            a.held = false;
            a.ready = Clock::now() + reply.delay;
            break;
        }
    ::eventfd_write(m->wake, 1);
}

std::string CVirtualDevice::Path() const
{
    std::lock_guard lock(m->mu);
    return m->folder + "/" + m->NodeName();
}

bool CVirtualDevice::IsPlugged() const
{
    std::lock_guard lock(m->mu);
    return m->plugged;
}

bool CVirtualDevice::HasHost() const
{
    std::lock_guard lock(m->mu);
    return m->connected;
}

bool CVirtualDevice::WaitForHost(Milliseconds limit) const
{
    std::unique_lock lock(m->mu);
    return m->cv.wait_for(lock, limit, [&] { return m->connected; });
}

bool CVirtualDevice::WaitForNoHost(Milliseconds limit) const
{
    std::unique_lock lock(m->mu);
    return m->cv.wait_for(lock, limit, [&] { return !m->connected; });
}

int CVirtualDevice::GrantedCount() const
{
    std::lock_guard lock(m->mu);
    return m->granted;
}

int CVirtualDevice::BusyCount() const
{
    std::lock_guard lock(m->mu);
    return m->busy;
}

std::optional<std::vector<uint8_t>> CVirtualDevice::WaitBulkOut(Milliseconds limit)
{
    std::unique_lock lock(m->mu);
    if (!m->cv.wait_for(lock, limit, [&] { return !m->received.empty(); }))
        return std::nullopt;
    auto transfer = std::move(m->received.front());
    m->received.pop_front();
    return transfer;
}

std::vector<uint8_t> StringDescriptor(std::string_view text)
{
    const std::size_t chars = std::min<std::size_t>(text.size(), 126);
    std::vector<uint8_t> out(2 + 2 * chars);
    out[0] = uint8_t(out.size());
    out[1] = 3;
    for (std::size_t i = 0; i < chars; ++i)
        out[2 + 2 * i] = uint8_t(text[i]);
    return out;
}

std::vector<uint8_t> LanguageDescriptor()
{
    return {4, 3, 0x09, 0x04};
}

std::vector<uint8_t> DeviceDescriptor(uint16_t vendorId, uint16_t productId, uint16_t bcdDevice,
                                      uint8_t manufacturerIndex, uint8_t productIndex, uint8_t serialIndex)
{
    std::vector<uint8_t> d(18);
    d[0] = 18;
    d[1] = 1;             // device descriptor
    Put16(&d[2], 0x0200); // USB 2.0
    d[4] = 0xFF;          // vendor-specific class
    d[7] = 64;            // control endpoint size
    Put16(&d[8], vendorId);
    Put16(&d[10], productId);
    Put16(&d[12], bcdDevice);
    d[14] = manufacturerIndex;
    d[15] = productIndex;
    d[16] = serialIndex;
    d[17] = 1; // one configuration
    return d;
}

} // namespace VUsb
