// The stand-in for the vendor USB driver: device handles on nodes of the virtual USB bus.
// Each open handle has a reader thread that takes the device's packets off the socket,
// matches answers to the transfers waiting for them, keeps bulk-in transfers and interrupt
// records until they are asked for, and fails calls that wait too long for an answer.
#include "platform/DriverInterface.h"
#include "platform/linux/BusProtocol.h"
#include "platform/linux/Kernel.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <thread>
#include <unistd.h>

namespace Platform {

namespace {

constexpr auto kAnswerLimit = std::chrono::seconds(5);
// How often an open tries again to reach a device whose backlog is full.
constexpr auto kConnectRetry = std::chrono::milliseconds(10);
// Unread bulk-in transfers may take this much memory, each charged its size and its keeping.
// A host controller whose driver has no room asks the device for nothing more, and the data
// waits on the device while the other pipes go on. The bus carries every pipe in one ordered
// connection, so the only way to leave data with the device would be to stop reading it, and
// with it the answers, interrupt records and the hang-up behind it. So the driver reads on,
// and a transfer that arrives while the backlog is full is dropped, as the interrupt records
// past their limit are: memory stays bounded and every other pipe keeps working.
constexpr std::size_t kBulkInBudget = 256 * VUsb::kMaxTransfer;
constexpr std::size_t kTransferKeeping = 64;
constexpr std::size_t kInterruptLimit = 4096;
// Packets taken off the socket under one hold of the device lock.
constexpr int kReadBatch = 64;

void StorePending(OVERLAPPED* o)
{
    std::atomic_ref<ULONG_PTR>(o->InternalHigh).store(0, std::memory_order_relaxed);
    std::atomic_ref<ULONG_PTR>(o->Internal).store(STATUS_PENDING, std::memory_order_release);
}

struct Request
{
    enum class Kind
    {
        Read,
        Write,
        Control
    };
    Request(Kind kind, OVERLAPPED* overlapped, bool queuePacket, DWORD thread)
        : kind(kind), overlapped(overlapped), queuePacket(queuePacket), thread(thread)
    { }
    Kind kind;
    OVERLAPPED* overlapped; // null once the caller gave up on it: its answer is only absorbed
    bool queuePacket;
    DWORD thread;
    uint8_t* out = nullptr; // read buffer, control data stage
    DWORD outSize = 0;
    DWORD length = 0; // bytes of the write, wLength of the control transfer
    bool sent = false;
    std::vector<uint8_t> unsent; // the packet while the socket has no room for it
    Deadline deadline;
};

class CDevice : public CFileObject
{
public:
    CDevice(int fd, bool overlapped, DWORD access) : CFileObject(overlapped), m_fd(fd), m_access(access)
    {
        m_wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    }
    ~CDevice() override { Shutdown(ERROR_OPERATION_ABORTED); }

    // Starts the reader and waits for the device's HELLO until `deadline`. 0 or the reason
    // the open fails.
    DWORD Greet(Clock::time_point deadline);
    void OnHandleClosed() override { Shutdown(ERROR_OPERATION_ABORTED); }

    BOOL Read(LPVOID buffer, DWORD size, LPDWORD read, LPOVERLAPPED o);
    BOOL Write(LPCVOID buffer, DWORD size, LPDWORD written, LPOVERLAPPED o);
    BOOL Control(DWORD code, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize, LPDWORD returned,
                 LPOVERLAPPED o);
    BOOL Cancel();

private:
    enum class State
    {
        Greeting,
        Open,
        Gone,
        Closed
    };

    void ReaderMain();
    void Shutdown(DWORD error);
    // m_lock held: Shutdown closes the descriptor under it, so a wake never reaches a
    // descriptor that has been closed and handed out again.
    void WakeReaderLocked()
    {
        if (m_wake >= 0)
            ::eventfd_write(m_wake, 1);
    }

    // m_lock held for all of these.
    DWORD StateErrorLocked() const
    {
        return m_state == State::Gone ? ERROR_DEVICE_NOT_CONNECTED : ERROR_INVALID_HANDLE;
    }
    void CompleteLocked(Request& r, DWORD error, DWORD bytes)
    {
        if (r.overlapped)
            CompleteOverlapped(*this, r.overlapped, error, bytes, r.queuePacket);
        r.overlapped = nullptr;
    }
    void EndGreetingLocked(DWORD error);
    void GoneLocked(DWORD error, DWORD greetError);
    void FailAllLocked(DWORD error);
    bool SendLocked(Request& r, uint8_t type, const void* data, std::size_t size);
    void FlushLocked();
    bool HandlePacketLocked(const uint8_t* p, std::size_t n);
    void ExpireLocked(Clock::time_point now);
    int PollTimeoutLocked(Clock::time_point now) const;
    void DropUnsentLocked(Request* r);

    // Completion of a call that blocks its caller: waits on the internal OVERLAPPED.
    BOOL FinishSync(OVERLAPPED& o, LPDWORD transferred);
    // A call answered at once.
    BOOL FinishNow(OVERLAPPED* o, bool queuePacket, DWORD error, DWORD bytes, LPDWORD transferred);

    int m_fd;
    int m_wake;
    const DWORD m_access;
    std::thread m_reader;

    std::mutex m_lock;
    State m_state = State::Greeting;
    bool m_stop = false;
    Deadline m_greetDeadline;
    VUsb::Hello m_hello;
    std::deque<std::unique_ptr<Request>> m_reads, m_writes, m_controls;
    std::deque<Request*> m_outgoing;
    std::deque<std::vector<uint8_t>> m_bulkIn;
    std::size_t m_bulkInBytes = 0; // charged against kBulkInBudget
    std::deque<std::array<uint8_t, VUsb::kInterruptSize>> m_interrupts;
    std::shared_ptr<CEventObject> m_interruptEvent;

    // Kernel lock.
    bool m_greeted = false;
    DWORD m_greetError = 0;
};

DWORD CDevice::Greet(Clock::time_point deadline)
{
    {
        std::lock_guard lock(m_lock);
        m_greetDeadline = deadline;
    }
    m_reader = std::thread([this] { ReaderMain(); });
    std::unique_lock lock(KernelLock());
    WaitLocked(lock, {this}, std::nullopt, [&] { return m_greeted; });
    return m_greetError;
}

void CDevice::Shutdown(DWORD error)
{
    {
        std::lock_guard lock(m_lock);
        if (m_state != State::Closed) {
            FailAllLocked(error);
            m_state = State::Closed;
        }
        m_stop = true;
        WakeReaderLocked();
    }
    if (m_reader.joinable())
        m_reader.join();
    std::lock_guard lock(m_lock);
    if (m_wake >= 0)
        ::close(m_wake);
    m_wake = -1;
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

void CDevice::EndGreetingLocked(DWORD error)
{
    m_greetDeadline.reset();
    std::lock_guard kernel(KernelLock());
    m_greeted = true;
    m_greetError = error;
    WakeLocked();
}

void CDevice::FailAllLocked(DWORD error)
{
    for (auto* fifo : {&m_reads, &m_writes, &m_controls}) {
        for (auto& r : *fifo)
            CompleteLocked(*r, error, 0);
        fifo->clear();
    }
    m_outgoing.clear();
}

void CDevice::GoneLocked(DWORD error, DWORD greetError)
{
    if (m_state == State::Greeting)
        EndGreetingLocked(greetError);
    if (m_state == State::Greeting || m_state == State::Open) {
        m_state = State::Gone;
        FailAllLocked(error);
        m_bulkIn.clear();
        m_bulkInBytes = 0;
        ::shutdown(m_fd, SHUT_RDWR);
    }
}

bool CDevice::SendLocked(Request& r, uint8_t type, const void* data, std::size_t size)
{
    if (m_outgoing.empty()) {
        iovec parts[2] = {{&type, 1}, {const_cast<void*>(data), size}};
        msghdr message{};
        message.msg_iov = parts;
        message.msg_iovlen = size ? 2 : 1;
        ssize_t rc;
        do
            rc = ::sendmsg(m_fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
        while (rc < 0 && errno == EINTR);
        if (rc >= 0) {
            r.sent = true;
            return true;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return false;
    }
    // No room now: keep a copy (the caller's buffer may go away) and let the reader send it.
    r.unsent.resize(1 + size);
    r.unsent[0] = type;
    if (size)
        std::memcpy(r.unsent.data() + 1, data, size);
    m_outgoing.push_back(&r);
    WakeReaderLocked();
    return true;
}

void CDevice::FlushLocked()
{
    while (!m_outgoing.empty()) {
        Request* r = m_outgoing.front();
        const ssize_t rc = ::send(m_fd, r->unsent.data(), r->unsent.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (rc < 0) {
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                GoneLocked(ERROR_DEVICE_NOT_CONNECTED, ERROR_DEVICE_NOT_CONNECTED);
            return;
        }
        r->sent = true;
        r->unsent = {};
        m_outgoing.pop_front();
    }
}

void CDevice::DropUnsentLocked(Request* r)
{
    for (auto it = m_outgoing.begin(); it != m_outgoing.end(); ++it)
        if (*it == r) {
            m_outgoing.erase(it);
            return;
        }
}

void CDevice::ExpireLocked(Clock::time_point now)
{
    if (m_state == State::Greeting && m_greetDeadline && *m_greetDeadline <= now) {
        GoneLocked(ERROR_DEVICE_NOT_CONNECTED, ERROR_SEM_TIMEOUT);
        return;
    }
    for (auto* fifo : {&m_writes, &m_controls}) {
        for (auto it = fifo->begin(); it != fifo->end();) {
            Request& r = **it;
            if (r.overlapped && r.deadline && *r.deadline <= now) {
                CompleteLocked(r, ERROR_SEM_TIMEOUT, 0);
                if (!r.sent) {
                    DropUnsentLocked(&r);
                    it = fifo->erase(it);
                    continue;
                }
            }
            ++it;
        }
    }
}

int CDevice::PollTimeoutLocked(Clock::time_point now) const
{
    bool any = m_state == State::Greeting && m_greetDeadline.has_value();
    Clock::time_point first = any ? *m_greetDeadline : now;
    for (auto* fifo : {&m_writes, &m_controls})
        for (const auto& r : *fifo)
            if (r->overlapped && r->deadline && (!any || *r->deadline < first)) {
                first = *r->deadline;
                any = true;
            }
    if (!any)
        return -1;
    if (first <= now)
        return 0;
    return int(std::chrono::ceil<std::chrono::milliseconds>(first - now).count());
}

void CDevice::ReaderMain()
{
    std::vector<uint8_t> buffer(VUsb::kMaxPacket + 1);
    for (;;) {
        pollfd fds[2] = {{m_fd, 0, 0}, {m_wake, POLLIN, 0}};
        int timeout;
        {
            std::lock_guard lock(m_lock);
            if (m_stop)
                return;
            const auto now = Clock::now();
            ExpireLocked(now);
            const bool live = m_state == State::Greeting || m_state == State::Open;
            if (live)
                fds[0].events |= POLLIN;
            if (live && !m_outgoing.empty())
                fds[0].events |= POLLOUT;
            timeout = PollTimeoutLocked(now);
        }
        if (!fds[0].events)
            fds[0].fd = -1;
        if (::poll(fds, 2, timeout) < 0 && errno != EINTR)
            return;
        if (fds[1].revents) {
            eventfd_t ignored;
            ::eventfd_read(m_wake, &ignored);
        }
        std::lock_guard lock(m_lock);
        if (m_stop)
            return;
        if (m_state != State::Greeting && m_state != State::Open)
            continue;
        if (fds[0].revents & POLLOUT)
            FlushLocked();
        if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR)))
            continue;
        for (int taken = 0; taken < kReadBatch && (m_state == State::Greeting || m_state == State::Open);
             ++taken) {
            const ssize_t n = ::recv(m_fd, buffer.data(), buffer.size(), MSG_DONTWAIT | MSG_TRUNC);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                break;
            if (n <= 0) {
                // The device closed the connection: it was unplugged or restarted.
                GoneLocked(ERROR_DEVICE_NOT_CONNECTED, ERROR_DEVICE_NOT_CONNECTED);
                break;
            }
            if (std::size_t(n) > VUsb::kMaxPacket || !HandlePacketLocked(buffer.data(), std::size_t(n))) {
                // A malformed packet is a protocol fault: close the connection.
                GoneLocked(ERROR_DEVICE_NOT_CONNECTED, ERROR_GEN_FAILURE);
                break;
            }
        }
    }
}

bool CDevice::HandlePacketLocked(const uint8_t* p, std::size_t n)
{
    if (m_state == State::Greeting) {
        const auto hello = VUsb::DecodeHello(p, n);
        if (!hello)
            return false;
        if (hello->status == VUsb::kHelloBusy) {
            GoneLocked(ERROR_DEVICE_NOT_CONNECTED, ERROR_ACCESS_DENIED);
            return true;
        }
        m_hello = hello->hello;
        m_state = State::Open;
        EndGreetingLocked(0);
        return true;
    }
    switch (p[0]) {
    case VUsb::kBulkOutDone: {
        if (n != 6 || m_writes.empty() || !m_writes.front()->sent)
            return false;
        const uint32_t count = VUsb::Get32(p + 2);
        if (count > m_writes.front()->length)
            return false;
        auto r = std::move(m_writes.front());
        m_writes.pop_front();
        CompleteLocked(*r, p[1] == 0 ? 0 : ERROR_GEN_FAILURE, count);
        return true;
    }
    case VUsb::kControlDone: {
        if (n < 2 || m_controls.empty() || !m_controls.front()->sent)
            return false;
        const std::size_t data = n - 2;
        const uint8_t status = p[1];
        Request& r = *m_controls.front();
        if (data > r.length || status > VUsb::kControlStall || (status == VUsb::kControlStall && data))
            return false;
        auto owned = std::move(m_controls.front());
        m_controls.pop_front();
        if (status == VUsb::kControlStall) {
            CompleteLocked(r, ERROR_GEN_FAILURE, 0);
        } else {
            if (r.overlapped && data)
                std::memcpy(r.out, p + 2, data);
            CompleteLocked(r, 0, DWORD(data));
        }
        return true;
    }
    case VUsb::kBulkIn: {
        if (n < 2 || n - 1 > VUsb::kMaxTransfer)
            return false;
        if (!m_reads.empty()) {
            auto r = std::move(m_reads.front());
            m_reads.pop_front();
            const std::size_t fit = std::min<std::size_t>(n - 1, r->outSize);
            std::memcpy(r->out, p + 1, fit);
            CompleteLocked(*r, fit == n - 1 ? 0 : ERROR_MORE_DATA, DWORD(fit));
        } else if (m_bulkInBytes + (n - 1) + kTransferKeeping <= kBulkInBudget) {
            m_bulkIn.emplace_back(p + 1, p + n);
            m_bulkInBytes += (n - 1) + kTransferKeeping;
        }
        return true;
    }
    case VUsb::kInterrupt: {
        if (n != 1 + VUsb::kInterruptSize)
            return false;
        if (m_interrupts.size() < kInterruptLimit) {
            auto& record = m_interrupts.emplace_back();
            std::memcpy(record.data(), p + 1, VUsb::kInterruptSize);
        }
        if (m_interruptEvent) {
            std::lock_guard kernel(KernelLock());
            m_interruptEvent->SetLocked();
        }
        return true;
    }
    default:
        return false;
    }
}

BOOL CDevice::FinishSync(OVERLAPPED& o, LPDWORD transferred)
{
    ULONG_PTR status;
    DWORD bytes;
    {
        std::unique_lock lock(KernelLock());
        WaitLocked(lock, {this}, std::nullopt, [&] { return LoadStatus(&o) != STATUS_PENDING; });
        status = LoadStatus(&o);
        bytes = DWORD(o.InternalHigh);
    }
    if (transferred)
        *transferred = bytes;
    if (status != 0) {
        SetLastError(ErrorOf(status));
        return FALSE;
    }
    return TRUE;
}

BOOL CDevice::FinishNow(OVERLAPPED* o, bool queuePacket, DWORD error, DWORD bytes, LPDWORD transferred)
{
    if (o)
        CompleteOverlapped(*this, o, error, bytes, queuePacket);
    if (transferred)
        *transferred = bytes;
    if (error) {
        SetLastError(error);
        return FALSE;
    }
    return TRUE;
}

BOOL CDevice::Read(LPVOID buffer, DWORD size, LPDWORD read, LPOVERLAPPED o)
{
    if (!(m_access & GENERIC_READ)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    if ((overlapped && !o) || (!buffer && size)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    OVERLAPPED local{};
    OVERLAPPED* use = overlapped ? o : &local;
    std::unique_lock lock(m_lock);
    if (m_state != State::Open) {
        SetLastError(StateErrorLocked());
        return FALSE;
    }
    StorePending(use);
    if (size == 0)
        return FinishNow(use, overlapped, 0, 0, read);
    if (!m_bulkIn.empty()) {
        const auto transfer = std::move(m_bulkIn.front());
        m_bulkIn.pop_front();
        m_bulkInBytes -= transfer.size() + kTransferKeeping;
        const std::size_t fit = std::min<std::size_t>(transfer.size(), size);
        std::memcpy(buffer, transfer.data(), fit);
        return FinishNow(use, overlapped, fit == transfer.size() ? 0 : ERROR_MORE_DATA, DWORD(fit), read);
    }
    auto r = std::make_unique<Request>(Request::Kind::Read, use, overlapped, GetCurrentThreadId());
    r->out = static_cast<uint8_t*>(buffer);
    r->outSize = size;
    m_reads.push_back(std::move(r));
    lock.unlock();
    if (!overlapped)
        return FinishSync(local, read);
    if (read)
        *read = 0;
    SetLastError(ERROR_IO_PENDING);
    return FALSE;
}

BOOL CDevice::Write(LPCVOID buffer, DWORD size, LPDWORD written, LPOVERLAPPED o)
{
    if (!(m_access & GENERIC_WRITE)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    if ((overlapped && !o) || (!buffer && size) || size > VUsb::kMaxTransfer) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    OVERLAPPED local{};
    OVERLAPPED* use = overlapped ? o : &local;
    std::unique_lock lock(m_lock);
    if (m_state != State::Open) {
        SetLastError(StateErrorLocked());
        return FALSE;
    }
    auto r = std::make_unique<Request>(Request::Kind::Write, use, overlapped, GetCurrentThreadId());
    r->length = size;
    // A blocking call waits for the answer at most 5 s; an overlapped write as long as it takes.
    if (!overlapped)
        r->deadline = Clock::now() + kAnswerLimit;
    StorePending(use);
    if (!SendLocked(*r, VUsb::kBulkOut, buffer, size)) {
        GoneLocked(ERROR_DEVICE_NOT_CONNECTED, ERROR_DEVICE_NOT_CONNECTED);
        SetLastError(ERROR_DEVICE_NOT_CONNECTED);
        return FALSE;
    }
    // The reader times a blocking write out: it must look at the new deadline.
    if (r->deadline)
        WakeReaderLocked();
    m_writes.push_back(std::move(r));
    lock.unlock();
    if (!overlapped)
        return FinishSync(local, written);
    if (written)
        *written = 0;
    SetLastError(ERROR_IO_PENDING);
    return FALSE;
}

BOOL CDevice::Control(DWORD code, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize, LPDWORD returned,
                      LPOVERLAPPED o)
{
    // Without an OVERLAPPED (or on a blocking handle) the call completes before it returns.
    const bool async = overlapped && o;
    OVERLAPPED local{};
    OVERLAPPED* use = async ? o : &local;
    auto fail = [&](DWORD error) {
        SetLastError(error);
        return FALSE;
    };
    if ((!in && inSize) || (!out && outSize))
        return fail(ERROR_INVALID_PARAMETER);
    auto* outBytes = static_cast<uint8_t*>(out);
    std::unique_lock lock(m_lock);

    if (code == Driver::IOCTL_REGISTER_EVENT || code == Driver::IOCTL_UNREGISTER_EVENT) {
        if (inSize != 4 && inSize != 8)
            return fail(ERROR_INVALID_PARAMETER);
        uint64_t value = 0;
        std::memcpy(&value, in, inSize); // the handle as the caller's integer, zero-extended
        auto event =
            LookupAs<CEventObject>(reinterpret_cast<HANDLE>(std::uintptr_t(value)), CObject::Kind::Event);
        if (!event)
            return fail(ERROR_INVALID_HANDLE);
        if (code == Driver::IOCTL_UNREGISTER_EVENT) {
            // The driver can always stop using an event, also after the device has gone.
            if (m_interruptEvent != event)
                return fail(ERROR_INVALID_PARAMETER);
            m_interruptEvent.reset();
        } else {
            if (m_state != State::Open)
                return fail(StateErrorLocked());
            m_interruptEvent = event;
            if (!m_interrupts.empty()) {
                std::lock_guard kernel(KernelLock());
                event->SetLocked();
            }
        }
        StorePending(use);
        return FinishNow(use, async, 0, 0, returned);
    }

    if (code == Driver::IOCTL_READ_INTERRUPT) {
        if (outSize < VUsb::kInterruptSize)
            return fail(ERROR_INSUFFICIENT_BUFFER);
        if (m_interrupts.empty()) {
            if (m_state != State::Open)
                return fail(StateErrorLocked());
            StorePending(use);
            return FinishNow(use, async, 0, 0, returned);
        }
        std::memcpy(outBytes, m_interrupts.front().data(), VUsb::kInterruptSize);
        m_interrupts.pop_front();
        StorePending(use);
        return FinishNow(use, async, 0, VUsb::kInterruptSize, returned);
    }

    if (m_state != State::Open)
        return fail(StateErrorLocked());

    auto answer = [&](const void* data, DWORD size) {
        if (outSize < size)
            return fail(ERROR_INSUFFICIENT_BUFFER);
        std::memcpy(outBytes, data, size);
        StorePending(use);
        return FinishNow(use, async, 0, size, returned);
    };
    switch (code) {
    case Driver::IOCTL_GET_IDENTIFICATION: {
        const std::string text = m_hello.identification.empty() ? "QUELTUSB" : m_hello.identification;
        return answer(text.data(), DWORD(text.size()));
    }
    case Driver::IOCTL_GET_MANUFACTURER_INDEX:
        return answer(&m_hello.manufacturerIndex, 1);
    case Driver::IOCTL_GET_PRODUCT_INDEX:
        return answer(&m_hello.productIndex, 1);
    case Driver::IOCTL_GET_THIRD_STRING_INDEX:
        return answer(&m_hello.thirdIndex, 1);
    case Driver::IOCTL_GET_KIND_INDEX:
        return answer(&m_hello.kindIndex, 1);
    case Driver::IOCTL_GET_INTERFACE_NUMBER: {
        uint8_t value[2];
        VUsb::Put16(value, m_hello.interfaceNumber);
        return answer(value, 2);
    }
    case Driver::IOCTL_CONTROL_TRANSFER:
        break;
    default:
        return fail(ERROR_INVALID_FUNCTION);
    }

    if (inSize != VUsb::kSetupSize)
        return fail(ERROR_INVALID_PARAMETER);
    const VUsb::SetupPacket setup = VUsb::DecodeSetup(static_cast<const uint8_t*>(in));
    // The packet carries no host-to-device data stage.
    if (!setup.DeviceToHost() && setup.length)
        return fail(ERROR_INVALID_PARAMETER);
    if (setup.DeviceToHost() && outSize < setup.length)
        return fail(ERROR_INSUFFICIENT_BUFFER);
    auto r = std::make_unique<Request>(Request::Kind::Control, use, async, GetCurrentThreadId());
    r->out = outBytes;
    r->outSize = outSize;
    r->length = setup.length;
    r->deadline = Clock::now() + kAnswerLimit;
    StorePending(use);
    if (!SendLocked(*r, VUsb::kControl, in, VUsb::kSetupSize)) {
        GoneLocked(ERROR_DEVICE_NOT_CONNECTED, ERROR_DEVICE_NOT_CONNECTED);
        return fail(ERROR_DEVICE_NOT_CONNECTED);
    }
    m_controls.push_back(std::move(r));
    WakeReaderLocked();
    lock.unlock();
    if (!async)
        return FinishSync(local, returned);
    if (returned)
        *returned = 0;
    return fail(ERROR_IO_PENDING);
}

BOOL CDevice::Cancel()
{
    const DWORD self = GetCurrentThreadId();
    std::lock_guard lock(m_lock);
    for (auto* fifo : {&m_reads, &m_writes, &m_controls}) {
        for (auto it = fifo->begin(); it != fifo->end();) {
            Request& r = **it;
            if (!r.overlapped || r.thread != self) {
                ++it;
                continue;
            }
            CompleteLocked(r, ERROR_OPERATION_ABORTED, 0);
            // A transfer the device has seen stays in line to absorb its answer.
            if (r.kind == Request::Kind::Read || !r.sent) {
                DropUnsentLocked(&r);
                it = fifo->erase(it);
            } else {
                ++it;
            }
        }
    }
    return TRUE;
}

std::shared_ptr<CDevice> DeviceOf(HANDLE h)
{
    auto device = LookupAs<CDevice>(h, CObject::Kind::Device);
    if (!device)
        SetLastError(ERROR_INVALID_HANDLE);
    return device;
}

DWORD OpenError(int error)
{
    switch (error) {
    case EACCES:
    case EPERM:
        return ERROR_ACCESS_DENIED;
    case ENAMETOOLONG:
        return ERROR_FILENAME_EXCED_RANGE;
    case ENOMEM:
    case ENOBUFS:
    case EMFILE:
    case ENFILE:
        return ERROR_NOT_ENOUGH_MEMORY;
    default:
        return ERROR_FILE_NOT_FOUND; // no node, or nobody listening on it
    }
}

// Connects to a node; a device that takes no connections (its backlog is full) is tried again
// until `deadline`. The socket, or -1 with the open's error set.
int Connect(const char* path, Clock::time_point deadline)
{
    for (;;) {
        const int fd = VUsb::ConnectNode(path);
        if (fd >= 0)
            return fd;
        if (errno != EAGAIN) {
            SetLastError(OpenError(errno));
            return -1;
        }
        const auto now = Clock::now();
        if (now >= deadline) {
            SetLastError(ERROR_SEM_TIMEOUT);
            return -1;
        }
        std::unique_lock lock(KernelLock());
        WaitLocked(lock, {}, std::min(now + kConnectRetry, deadline), [] { return false; });
    }
}

} // namespace

} // namespace Platform

using namespace Platform;

HANDLE CreateFileA(LPCSTR path, DWORD access, DWORD, LPSECURITY_ATTRIBUTES, DWORD creationDisposition,
                   DWORD flags, HANDLE)
{
    Platform::TerminationPoint();
    if (!path || creationDisposition != OPEN_EXISTING) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    if (!*path) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    // Taking the connection and greeting share one limit.
    const auto deadline = Clock::now() + kAnswerLimit;
    const int fd = Connect(path, deadline);
    if (fd < 0)
        return INVALID_HANDLE_VALUE;
    auto device = std::make_shared<CDevice>(fd, (flags & FILE_FLAG_OVERLAPPED) != 0, access);
    if (const DWORD error = device->Greet(deadline)) {
        device.reset();
        SetLastError(error);
        return INVALID_HANDLE_VALUE;
    }
    return InsertHandle(device);
}

BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD toRead, LPDWORD read, LPOVERLAPPED o)
{
    Platform::TerminationPoint();
    auto device = DeviceOf(file);
    return device ? device->Read(buffer, toRead, read, o) : FALSE;
}

BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD toWrite, LPDWORD written, LPOVERLAPPED o)
{
    Platform::TerminationPoint();
    auto device = DeviceOf(file);
    return device ? device->Write(buffer, toWrite, written, o) : FALSE;
}

BOOL DeviceIoControl(HANDLE file, DWORD code, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize,
                     LPDWORD returned, LPOVERLAPPED o)
{
    Platform::TerminationPoint();
    auto device = DeviceOf(file);
    return device ? device->Control(code, in, inSize, out, outSize, returned, o) : FALSE;
}

BOOL CancelIo(HANDLE file)
{
    Platform::TerminationPoint();
    auto device = DeviceOf(file);
    return device ? device->Cancel() : FALSE;
}
