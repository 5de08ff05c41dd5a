// The device handle's connection: its greeting, the reader thread, packets and their answers.
#include "platform/linux/UsbDevice.h"

namespace Platform::Usb {

// Carries the traffic of an open device handle. Greet starts the reader thread and blocks until
// the greeting succeeds or fails; Shutdown stops and joins that thread before closing the
// descriptors. In between, the reader polls the socket and a wake descriptor, sends packets that
// found no room, expires late transfers and matches answers to the oldest request of their kind.
// m_lock guards state and queues; the greeting's result is under the kernel lock, which is taken
// inside m_lock.
DWORD CDevice::Greet(Clock::time_point deadline)
{
    {
        std::lock_guard lock(m_lock);
        m_greetDeadline = deadline;
    }
    m_reader = std::thread([this] { ReaderMain(); });
    std::unique_lock lock(KernelLock());
    // The reader enforces the deadline in ExpireLocked, which also ends the greeting. m_lock is
    // free by now, as the reader needs it to get that far.
    WaitLocked(lock, {this}, std::nullopt, [&] { return m_greeted; });
    return m_greetError;
}

// May run twice, on handle close and again from the destructor: the second pass finds the state
// Closed, no thread to join and both descriptors at -1. It must not run on the reader thread,
// which it joins.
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
    // Joined without m_lock, which the reader takes to see m_stop. The descriptors are closed
    // afterwards because the reader polls them outside the lock.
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
    // These are raw pointers to the requests just destroyed, so they have to go in the same hold
    // of the lock.
    m_outgoing.clear();
}

// The first error goes to the waiting transfers, greetError to an open still in Greet. Only the
// first call has an effect; afterwards the state is Gone.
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
    // A packet may go out directly only if none is queued, or it would overtake them and answers
    // would be matched to the wrong request.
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
            // GoneLocked destroys the queued requests, r among them, so r must not be used after
            // it.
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
                // A sent request stays queued though its caller has been told: its late answer
                // must still be absorbed, or it would be taken for the next request's. An unsent
                // one will get no answer and is removed, from m_outgoing first.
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
    // Rounded up, so 1.2 ms waits 2: rounding down would wake the reader before the deadline and
    // make it spin through zero timeouts.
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
            // Runs first, as it can end the connection or remove requests, which changes the
            // events and timeout computed below.
            ExpireLocked(now);
            const bool live = m_state == State::Greeting || m_state == State::Open;
            if (live)
                fds[0].events |= POLLIN;
            if (live && !m_outgoing.empty())
                fds[0].events |= POLLOUT;
            timeout = PollTimeoutLocked(now);
        }
        // poll skips a negative descriptor. Left in, a hung-up socket would report POLLHUP each
        // time and keep the loop spinning.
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
        // The limit gives callers a chance at the lock under steady traffic; packets left over
        // make the next poll return at once.
        for (int taken = 0; taken < kReadBatch && (m_state == State::Greeting || m_state == State::Open);
             ++taken) {
            // MSG_TRUNC reports a packet's full length even when it is cut to the buffer, so the
            // size test below catches oversized ones before they are parsed.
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

// False means a protocol fault, on which the caller drops the connection. A busy hello is a valid
// packet, so it returns true although the connection ends.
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
        // Type, status and a four-byte count make 6. An answer with no sent request in front is a
        // fault.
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
            // Once the caller gave up, overlapped is null and its buffer may be gone.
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
            // A 512-byte transfer meeting a 64-byte read fills 64 and reports ERROR_MORE_DATA; the
            // rest is discarded. The copy does not test overlapped, so m_reads may hold only reads
            // whose buffer is still valid.
            const std::size_t fit = std::min<std::size_t>(n - 1, r->outSize);
            std::memcpy(r->out, p + 1, fit);
            CompleteLocked(*r, fit == n - 1 ? 0 : ERROR_MORE_DATA, DWORD(fit));
        } else if (m_bulkInBytes + (n - 1) + kTransferKeeping <= kBulkInBudget) {
            m_bulkIn.emplace_back(p + 1, p + n);
            // 512 bytes are charged as 576; whoever takes the transfer out has to give back the
            // same sum.
            m_bulkInBytes += (n - 1) + kTransferKeeping;
        }
        return true;
    }
    case VUsb::kInterrupt: {
        if (n != 1 + VUsb::kInterruptSize)
            return false;
        m_interrupts.Add(p + 1);
        return true;
    }
    default:
        return false;
    }
}

} // namespace Platform::Usb
