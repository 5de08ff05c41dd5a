// The calls a device handle takes: reads, writes, control requests and cancelling.
#include "platform/linux/UsbDevice.h"

namespace Platform::Usb {

// Turns the calls on a device handle into requests to the device, or answers them on the spot from
// what has already arrived. After checking its arguments and, under m_lock, the state, a call
// marks its OVERLAPPED pending and either finishes at once or leaves a Request in m_reads,
// m_writes or m_controls. The lock is let go before FinishStarted, so that the request can be
// completed meanwhile. Cancel walks the same three queues under the same lock and ends what the
// calling thread has started.
BOOL CDevice::Read(LPVOID buffer, DWORD size, LPDWORD read, LPOVERLAPPED o)
{
    if (!CheckTransfer(false, buffer, size, o))
        return FALSE;
    OVERLAPPED local{};
    // On a blocking handle the request points at this stack variable, so the function must not
    // return while the request can still be completed.
    OVERLAPPED* use = overlapped ? o : &local;
    std::unique_lock lock(m_lock);
    if (m_state != State::Open) {
        SetLastError(StateErrorLocked());
        return FALSE;
    }
    // Set before the request is queued: a mark stored later could overwrite the result of a
    // completion.
    StorePending(use);
    // Succeeds without using up a waiting transfer, but after the state check, so a device that is
    // not open still fails.
    if (size == 0)
        return FinishNow(use, overlapped, 0, 0, read);
    if (!m_bulkIn.empty()) {
        // A read takes one transfer whole. With 64 bytes waiting and a size of 16 the caller gets
        // 16 bytes and ERROR_MORE_DATA; the other 48 are dropped and the next read starts at the
        // next transfer.
        const auto transfer = std::move(m_bulkIn.front());
        m_bulkIn.pop_front();
        // The count includes kTransferKeeping for a transfer besides its data, so both come off
        // together.
        m_bulkInBytes -= transfer.size() + kTransferKeeping;
        const std::size_t fit = std::min<std::size_t>(transfer.size(), size);
        std::memcpy(buffer, transfer.data(), fit);
        return FinishNow(use, overlapped, fit == transfer.size() ? 0 : ERROR_MORE_DATA, DWORD(fit), read);
    }
    auto r = std::make_unique<Request>(Request::Kind::Read, use, overlapped, GetCurrentThreadId());
    r->out = static_cast<uint8_t*>(buffer);
    r->outSize = size;
    // Nothing is sent for a read; it waits in line for data to come in.
    m_reads.push_back(std::move(r));
    lock.unlock();
    return FinishStarted(!overlapped, local, read);
}

BOOL CDevice::Write(LPCVOID buffer, DWORD size, LPDWORD written, LPOVERLAPPED o)
{
    if (!CheckTransfer(true, buffer, size, o))
        return FALSE;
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
    // The answer may come as soon as the packet is out. Because m_lock has been held since before
    // the send, the request is in line before anyone else can look at the queue.
    m_writes.push_back(std::move(r));
    lock.unlock();
    return FinishStarted(!overlapped, local, written);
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
    if (const DWORD error = CheckControlBuffers(in, inSize, out, outSize))
        return fail(error);
    auto* outBytes = static_cast<uint8_t*>(out);
    std::unique_lock lock(m_lock);

    // Answered from m_interrupts without a packet. The state's error is handed in instead of
    // returned here, which leaves it to m_interrupts what a lost device means for a code.
    if (IsInterruptControl(code)) {
        DWORD bytes = 0;
        CInterruptRecords::EPipe pipe;
        const DWORD stateError = m_state == State::Open ? 0 : StateErrorLocked();
        if (const DWORD error = m_interrupts.Control(code, in, inSize, outBytes, outSize, stateError, bytes, pipe))
            return fail(error);
        StorePending(use);
        return FinishNow(use, async, 0, bytes, returned); // the bus sends records unasked
    }

    if (m_state != State::Open)
        return fail(StateErrorLocked());

    if (code != Driver::IOCTL_CONTROL_TRANSFER) {
        // Built from the device's hello, so these codes cost no exchange with the device.
        const CIdentity identity{m_hello.interfaceNumber, m_hello.manufacturerIndex, m_hello.productIndex,
                                 m_hello.thirdIndex,      m_hello.kindIndex,         m_hello.identification};
        return AnswerIdentity(code, identity, out, outSize, use, async, returned);
    }

    VUsb::SetupPacket setup;
    if (const DWORD error = CheckControlSetup(in, inSize, outSize, setup))
        return fail(error);
    auto r = std::make_unique<Request>(Request::Kind::Control, use, async, GetCurrentThreadId());
    r->out = outBytes;
    r->outSize = outSize;
    r->length = setup.length;
    // Unlike a write, a control request has a deadline even when overlapped, hence the reader is
    // woken unconditionally below.
    r->deadline = Clock::now() + kAnswerLimit;
    StorePending(use);
    if (!SendLocked(*r, VUsb::kControl, in, VUsb::kSetupSize)) {
        GoneLocked(ERROR_DEVICE_NOT_CONNECTED, ERROR_DEVICE_NOT_CONNECTED);
        return fail(ERROR_DEVICE_NOT_CONNECTED);
    }
    m_controls.push_back(std::move(r));
    WakeReaderLocked();
    lock.unlock();
    return FinishStarted(!async, local, returned);
}

// Ends the calling thread's overlapped requests with ERROR_OPERATION_ABORTED; those of other
// threads go on. Finding none is a success too.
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
                // Needs the request alive, so it comes before the erase that destroys it.
                DropUnsentLocked(&r);
                it = fifo->erase(it);
            } else {
                ++it;
            }
        }
    }
    return TRUE;
}

} // namespace Platform::Usb
