// The calls a USB device handle takes: reads, writes, the driver's I/O controls and cancelling.
#include "platform/linux/LibusbDevice.h"

#include "platform/linux/BusProtocol.h"

#include <cstring>
#include <libusb.h>

namespace Platform::Usb {

// On a blocking handle the caller's OVERLAPPED is ignored and the request runs on `local`, so both
// kinds of handle share one path. The request then points into this stack frame, so a blocking
// call must not return before its request has ended.
BOOL CLibusbDevice::Read(LPVOID buffer, DWORD size, LPDWORD read, LPOVERLAPPED o)
{
    if (!CheckTransfer(false, buffer, size, o))
        return FALSE;
    OVERLAPPED local{};
    OVERLAPPED* use = overlapped ? o : &local;
    std::unique_lock lock(m_lock);
    if (m_state != State::Open) {
        SetLastError(StateErrorLocked());
        return FALSE;
    }
    StorePending(use);
    // A read of nothing ends here with no error and 0 bytes and never enters the line. Write has
    // no such branch: an empty write is queued like any other.
    if (size == 0)
        return FinishNow(use, overlapped, 0, 0, read);
    auto r = std::make_unique<CRequest>(use, overlapped, GetCurrentThreadId());
    // The pointer is kept, not a copy, so the caller's buffer must stay valid until the request
    // ends.
    r->out = static_cast<uint8_t*>(buffer);
    r->outSize = size;
    QueueLocked(Pipe::Read, std::move(r));
    // Requests are completed with m_lock held (CompleteLocked), so a blocking call that waited
    // without letting go of it would hold up its own completion.
    lock.unlock();
    return FinishStarted(!overlapped, local, read);
}

BOOL CLibusbDevice::Write(LPCVOID buffer, DWORD size, LPDWORD written, LPOVERLAPPED o)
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
    auto r = std::make_unique<CRequest>(use, overlapped, GetCurrentThreadId());
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    // The data is copied into the request, so the device's transfer does not depend on the
    // caller's buffer once this returns.
    r->bytes.assign(bytes, bytes + size);
    StorePending(use);
    QueueLocked(Pipe::Write, std::move(r));
    lock.unlock();
    return FinishStarted(!overlapped, local, written);
}

BOOL CLibusbDevice::Control(DWORD code, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize, LPDWORD returned,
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
    if (IsInterruptControl(code)) {
        DWORD bytes = 0;
        CInterruptRecords::EPipe pipe;
        // The state error is handed on instead of failing here: m_interrupts.Control decides
        // whether a code can still be answered on a handle that is not open.
        const DWORD stateError = m_state == State::Open ? 0 : StateErrorLocked();
        if (const DWORD error = m_interrupts.Control(code, in, inSize, outBytes, outSize, stateError, bytes, pipe))
            return fail(error);
        // The interrupt endpoint is read while an event is registered. A registration also
        // reads again an endpoint whose errors had stopped its reading.
        if (pipe == CInterruptRecords::EPipe::Start) {
            m_interruptWanted = true;
            m_interruptErrors = 0;
            StartInterruptLocked();
        } else if (pipe == CInterruptRecords::EPipe::Stop) {
            m_interruptWanted = false;
            // With a retry time left standing, the keeper's KeepDueLocked would start the endpoint
            // again after this stop.
            m_interruptRetryAt.reset();
            // A closed handle's transfer is gone already.
            if (m_interruptOnWire && m_state != State::Closed)
                libusb_cancel_transfer(m_interrupt);
        }
        StorePending(use);
        return FinishNow(use, async, 0, bytes, returned);
    }
    if (m_state != State::Open)
        return fail(StateErrorLocked());
    if (code != Driver::IOCTL_CONTROL_TRANSFER)
        return AnswerIdentity(code, m_identity, out, outSize, use, async, returned);

    VUsb::SetupPacket setup;
    if (const DWORD error = CheckControlSetup(in, inSize, outSize, setup))
        return fail(error);
    auto r = std::make_unique<CRequest>(use, async, GetCurrentThreadId());
    r->out = outBytes;
    // The limit is the length in the setup packet, not the caller's outSize: a setup asking for 18
    // bytes with a 64-byte buffer gives 18.
    r->outSize = setup.length;
    const auto* setupBytes = static_cast<const uint8_t*>(in);
    r->bytes.assign(setupBytes, setupBytes + VUsb::kSetupSize);
    StorePending(use);
    QueueLocked(Pipe::Control, std::move(r));
    lock.unlock();
    return FinishStarted(!async, local, returned);
}

// Ends the overlapped requests that the calling thread started, on all pipes; those of other
// threads and blocking calls stay. TRUE comes back even when nothing matched, and a request on the
// wire may still be pending then.
BOOL CLibusbDevice::Cancel()
{
    const DWORD self = GetCurrentThreadId();
    std::lock_guard lock(m_lock);
    for (std::size_t pipe = 0; pipe < m_lines.size(); ++pipe) {
        auto& line = m_lines[pipe];
        for (auto it = line.begin(); it != line.end();) {
            CRequest& r = **it;
            if (!r.overlapped || r.thread != self) {
                ++it;
                continue;
            }
            if (r.stage == Stage::OnWire) {
                // Ends through its callback, with ERROR_OPERATION_ABORTED.
                libusb_cancel_transfer(m_transfers[pipe]);
                ++it;
            } else {
                // Completed before it is erased, because `r` refers to the element that the erase
                // destroys.
                CompleteLocked(r, ERROR_OPERATION_ABORTED, 0);
                it = line.erase(it);
            }
        }
        SubmitNextLocked(Pipe(pipe)); // behind a held request that went
    }
    return TRUE;
}

} // namespace Platform::Usb
