#pragma once
// The inside of a virtual device: its thread, the bus connection and the host's packets
// (VirtualDeviceImpl.cpp). Only VirtualDevice.cpp and VirtualDeviceImpl.cpp include this.
#include "tools/virtual_device/VirtualDevice.h"

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>

namespace VUsb {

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

// The packets that end a bulk-out and a control transfer.
inline std::vector<uint8_t> BulkOutDone(const BulkOutReply& reply, std::size_t size)
{
    std::vector<uint8_t> packet(6);
    packet[0] = kBulkOutDone;
    packet[1] = reply.status;
    Put32(&packet[2], reply.count.value_or(uint32_t(size)));
    return packet;
}

inline std::vector<uint8_t> ControlDone(const ControlReply& reply, const SetupPacket& setup)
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

} // namespace VUsb
