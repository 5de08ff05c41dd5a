// Per-slot I/O: opening and closing a device, the continuously read bulk-in pipe,
// asynchronous and synchronous bulk writes, and their completions.
#include <array>
#include <chrono>

#include "holt/port/BitBuffer.h"
#include "holt/port/Checksum.h"
#include "holt/port/PortUSBBase.h"
#include "holt/protocol/ctrl/CtrlBase.h"
#include "holt/protocol/ctrl/CtrlMessages.h"
#include "vask/usb/USBException.h"
#include "vask/usb/USBMan.h"

namespace Vask::USB {

namespace {

using Clock = std::chrono::steady_clock;

constexpr DWORD kStartWindowMs = 50; // a first read failing this soon is not a failure
constexpr auto kSyncWriteWaitLimit = std::chrono::milliseconds(100); // for the write record
// The previous asynchronous write: a block of data is usually taken a moment after the answer
// to the one before, but a busy device or computer may take a good part of a second.
constexpr auto kAsyncWriteWaitLimit = std::chrono::milliseconds(1000);
constexpr auto kWriteWaitYielding = std::chrono::milliseconds(5);
constexpr DWORD kSyncWriteLimitMs = 5000;
// The version query a close sends may meet a stalled pipe: a user closing the window waits
// for it no longer than this.
constexpr DWORD kCloseWriteLimitMs = 500;
constexpr DWORD kSyncWritePollMs = 10;
constexpr int kCloseReadWaitTries = 100; // 5 ms each, for the read the version query answers
constexpr DWORD kCloseReadWaitMs = 5;
constexpr int kMaxStaleRecords = 1024;
constexpr auto kWorkerLimit = std::chrono::seconds(1); // bounds a wait for a worker thread

[[noreturn]] void Throw(uint32_t code, uint32_t systemError)
{
    throw XUSBException({code, systemError});
}

// The control protocol's version query, which the instrument always answers: a read in
// flight ends with its reply.
std::array<uint8_t, Holt::Port::CPortUSBBase::kMinFrameSize> VersionQueryFrame()
{
    std::array<uint8_t, Holt::Port::CPortUSBBase::kMinFrameSize> frame{};
    CBitBuffer bits(frame.data(), uint32_t(frame.size() * 8));
    bits.Write32(uint32_t(frame.size()));
    bits.Write32(Holt::Protocol::Ctrl::CCtrlBase::kProtocolId);
    bits.Write32(Holt::Protocol::Ctrl::CCtrlBase::kVersion);
    bits.Write32(Holt::Protocol::Ctrl::CQryVersion::kId);
    bits.Write16(Crc16(frame.data(), frame.size() - 2, 0xFFFF));
    return frame;
}

// Waits (bounded) until `done`, sleeping between looks.
template <typename Done> bool WaitBriefly(Done done)
{
    const auto deadline = Clock::now() + kWorkerLimit;
    while (!done()) {
        if (Clock::now() >= deadline)
            return false;
        Sleep(1);
    }
    return true;
}

// A synchronous write waits while an asynchronous write is in flight, or a synchronous one
// (also one that timed out) until its own completion. An asynchronous write has a record of
// its own and waits only for the previous asynchronous write.
bool WriteInFlight(const CDeviceSlot& slot)
{
    return slot.writePending || slot.syncWritePending || !HasOverlappedIoCompleted(&slot.syncWriteOverlapped);
}

// Waits at most `limit` until the slot's write record is free. A write usually completes a
// moment after the answer to it has arrived: yield for the first few milliseconds before
// sleeping whole ones.
template <typename Busy> bool WaitForWriteRecord(Clock::duration limit, Busy busy)
{
    const auto start = Clock::now();
    while (busy()) {
        const auto waited = Clock::now() - start;
        if (waited >= limit)
            return false;
        Sleep(waited < kWriteWaitYielding ? 0 : 1);
    }
    return true;
}

void ClearOverlapped(OVERLAPPED& o)
{
    o.Internal = o.InternalHigh = 0;
    o.Offset = o.OffsetHigh = 0;
    o.hEvent = nullptr;
}

} // namespace

void CUSBMan::OpenPort(uint8_t index, IStreamCallback* callback, bool startReading)
{
    CDeviceSlot* slot = Slot(index);
    if (!slot || slot->path.empty())
        Throw(ResultOpenFailed, ERROR_FILE_NOT_FOUND);
    HANDLE h = CreateFileA(slot->path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OVERLAPPED, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        if (error == ERROR_ACCESS_DENIED) {
            MarkInUse(index, true);
            m_owner->OnDeviceError(index, {ResultDeviceInUse, error});
            Throw(ResultDeviceInUse, 0);
        }
        Throw(ResultOpenFailed, error);
    }
    slot->handle = h;
    slot->callback = callback;

    // All or nothing: a device that fails any later step is closed again and the slot keeps
    // no trace of this open, so the device can be opened again and no stream stays its callback.
    bool eventRegistered = false;
    try {
        if (slot->usesInterruptEvents) {
            std::array<uint8_t, Driver::kInterruptRecordSize> record{};
            for (int i = 0; i < kMaxStaleRecords; ++i) {
                DWORD n = 0;
                if (!DeviceIoControl(h, Driver::IOCTL_READ_INTERRUPT, nullptr, 0, record.data(),
                                     DWORD(record.size()), &n, nullptr))
                    Throw(ResultInterruptReadFailed, GetLastError());
                if (n == 0)
                    break;
            }
            const CUSBResult registered = RegisterEvent(index, m_slotEvents[index]);
            if (registered.code != ResultSuccess)
                throw XUSBException(registered);
            eventRegistered = true;
        }
        slot->open = true;
        slot->closing = slot->writePending = slot->readPending = false;
        if (startReading) {
            slot->starting = true;
            if (!CreateIoCompletionPort(h, m_completionPort, index, 0))
                Throw(ResultCompletionPortFailed, GetLastError());
            slot->completesOnPort = true;
            ReadAsync(index, slot->readBuffer.get(), Driver::kMaxTransferSize);
            Sleep(kStartWindowMs);
            slot->starting = false;
        }
    } catch (...) {
        AbandonOpen(*slot, eventRegistered);
        throw;
    }
    // The listener may have taken the event's signal before the slot was open, and left the
    // records it announced waiting: let it look again.
    if (eventRegistered)
        SetEvent(m_slotEvents[index]);
}

void CUSBMan::AbandonOpen(CDeviceSlot& slot, bool eventRegistered)
{
    slot.closing = true;
    WaitBriefly([&] { return slot.inCallback == 0; });
    if (eventRegistered)
        UnregisterEvent(slot.index, m_slotEvents[slot.index]); // the handle closes all the same
    FinishClose(slot);
}

void CUSBMan::ClosePort(uint8_t index)
{
    CDeviceSlot* slot = Slot(index);
    if (!slot || !slot->IsOpen())
        return;
    slot->closing = true;
    // A worker that looked before `closing` was set may still be inside the callback.
    WaitBriefly([&] { return slot->inCallback == 0; });
    if (slot->readPending || slot->writePending)
        CancelPendingIO(index);
    if (slot->usesInterruptEvents) {
        const CUSBResult result = UnregisterEvent(index, m_slotEvents[index]);
        if (result.code != ResultSuccess) {
            FinishClose(*slot);
            // A reset slot forgets its device: the next refresh finds it anew.
            m_knownDevices.Remove(slot->path);
            slot->Reset();
            throw XUSBException(result);
        }
    }
    FinishClose(*slot);
}

void CUSBMan::FinishClose(CDeviceSlot& slot)
{
    CloseHandle(slot.handle);
    // The transfers the close ended complete on the completion thread; let them go through
    // before the record can serve another open.
    WaitBriefly([&] { return !slot.readPending && !WriteInFlight(slot); });
    slot.handle = INVALID_HANDLE_VALUE;
    slot.open = slot.starting = slot.readPending = slot.writePending = slot.syncWritePending = false;
    slot.completesOnPort = slot.suspended = false;
    slot.failedReadError = 0;
    slot.callback = nullptr;
    if (slot.index < m_slotEvents.size())
        ResetEvent(m_slotEvents[slot.index]);
}

void CUSBMan::CancelPendingIO(uint8_t index)
{
    CDeviceSlot* slot = Slot(index);
    if (!slot)
        return;
    if (slot->writePending)
        CancelIo(slot->handle);
    if (!slot->readPending)
        return;
    try {
        const auto frame = VersionQueryFrame();
        if (WriteSyncWithin(index, frame.data(), DWORD(frame.size()), kCloseWriteLimitMs) == frame.size())
            for (int i = 0; i < kCloseReadWaitTries && slot->readPending; ++i)
                Sleep(kCloseReadWaitMs);
    } catch (const XUSBException&) { }
}

void CUSBMan::ReadAsync(uint8_t index, uint8_t* buffer, DWORD size)
{
    CDeviceSlot* slot = Slot(index);
    if (!slot)
        Throw(ResultBulkReadFailed, ERROR_INVALID_PARAMETER);
    if (slot->readPending)
        Throw(ResultReadPending, 0);
    slot->readPending = true;
    ClearOverlapped(slot->readOverlapped);
    if (ReadFile(slot->handle, buffer, size, nullptr, &slot->readOverlapped) ||
        GetLastError() == ERROR_IO_PENDING)
        return;
    const DWORD error = GetLastError();
    slot->readPending = false;
    Throw(ResultBulkReadFailed, error);
}

int32_t CUSBMan::WriteAsync(uint8_t index, const uint8_t* data, DWORD size, uintptr_t context)
{
    CDeviceSlot* slot = Slot(index);
    if (!slot || size > Driver::kMaxTransferSize || (!data && size))
        Throw(ResultBulkWriteFailed, ERROR_INVALID_PARAMETER);
    // The GUI thread never waits for ever: a write that does not finish fails this one.
    if (!WaitForWriteRecord(kAsyncWriteWaitLimit, [&] { return slot->writePending.load(); }))
        Throw(ResultBulkWriteFailed, GetLastError());
    slot->writePending = true;
    slot->writeContext = context;
    const int32_t id = m_writeIds.Next();
    slot->writeId = id;
    if (size)
        std::copy(data, data + size, slot->writeBuffer.get());
    ClearOverlapped(slot->writeOverlapped);
    if (WriteFile(slot->handle, slot->writeBuffer.get(), size, nullptr, &slot->writeOverlapped) ||
        GetLastError() == ERROR_IO_PENDING)
        return id;
    const DWORD error = GetLastError();
    slot->writePending = false;
    Throw(ResultBulkWriteFailed, error);
}

DWORD CUSBMan::WriteSync(uint8_t index, const uint8_t* data, DWORD size)
{
    return WriteSyncWithin(index, data, size, kSyncWriteLimitMs);
}

DWORD CUSBMan::WriteSyncWithin(uint8_t index, const uint8_t* data, DWORD size, DWORD limitMs)
{
    CDeviceSlot* slot = Slot(index);
    if (!slot || size > Driver::kMaxTransferSize || (!data && size))
        Throw(ResultBulkWriteFailed, ERROR_INVALID_PARAMETER);
    if (!WaitForWriteRecord(kSyncWriteWaitLimit, [&] { return WriteInFlight(*slot); }))
        Throw(ResultBulkWriteFailed, GetLastError());
    slot->writeContext = 0;
    ClearOverlapped(slot->syncWriteOverlapped);
    // Only a handle tied to the completion port brings the completion that clears this.
    slot->syncWritePending = slot->completesOnPort.load();
    DWORD written = 0;
    if (WriteFile(slot->handle, data, size, &written, &slot->syncWriteOverlapped))
        return written;
    if (GetLastError() != ERROR_IO_PENDING) {
        const DWORD error = GetLastError();
        slot->syncWritePending = false;
        Throw(ResultBulkWriteFailed, error);
    }
    // Polled, not waited for: the write may never finish, and then it stays in flight.
    const auto start = Clock::now();
    for (;;) {
        if (Clock::now() - start >= std::chrono::milliseconds(limitMs))
            Throw(ResultBulkWriteFailed, ERROR_SEM_TIMEOUT);
        const BOOL done = GetOverlappedResult(slot->handle, &slot->syncWriteOverlapped, &written, FALSE);
        const DWORD error = GetLastError();
        Sleep(kSyncWritePollMs);
        if (done)
            return written;
        if (error != ERROR_IO_INCOMPLETE)
            Throw(ResultBulkWriteFailed, error);
    }
}

void CUSBMan::ReadCompleted(uint8_t index)
{
    CDeviceSlot& slot = *m_slots[index];
    ++slot.inCallback;
    CUSBResult result{ResultUnset, 0};
    DWORD n = 0;
    if (GetOverlappedResult(slot.handle, &slot.readOverlapped, &n, TRUE)) {
        result = {ResultSuccess, 0};
    } else {
        result.systemError = GetLastError();
        if (slot.starting)
            result.code = ResultSuccess;
        else if (!slot.suspended)
            result.code = ResultBulkReadFailed;
    }
    IStreamCallback* callback = slot.closing ? nullptr : slot.callback.load();
    // What came in while the computer goes to sleep is the instrument's answer all the same:
    // dropped, it would leave the update waiting for it. A failure then is not reported, and
    // the next read waits for the resume.
    const bool deliver = callback && n > 0 && (!slot.suspended || result.code == ResultSuccess);
    if (deliver)
        callback->OnReadComplete(result, slot.readBuffer.get(), std::min<DWORD>(n, Driver::kMaxTransferSize));
    // Only now: the buffer is free again, and a close waits for this.
    slot.readPending = false;
    if (!slot.closing && !slot.suspended) {
        if (result.code == ResultSuccess) {
            if (!PostMessageA(m_window, WM_USB_READ_NEXT, index, 0) && callback)
                callback->OnError({ResultPostMessageFailed, GetLastError()});
        } else if (n == 0) {
            // Nothing was delivered and the pipe is not read again: somebody must hear of it.
            LoseConnection(slot, result.systemError ? result.systemError : DWORD(ERROR_GEN_FAILURE));
        }
    }
    --slot.inCallback;
}

void CUSBMan::WriteCompleted(uint8_t index)
{
    CDeviceSlot& slot = *m_slots[index];
    CompleteWrite(slot, slot.writeOverlapped, slot.writeContext, slot.writePending);
}

void CUSBMan::SyncWriteCompleted(uint8_t index)
{
    CDeviceSlot& slot = *m_slots[index];
    CompleteWrite(slot, slot.syncWriteOverlapped, 0, slot.syncWritePending);
}

void CUSBMan::CompleteWrite(CDeviceSlot& slot, OVERLAPPED& overlapped, uintptr_t context,
                            std::atomic<bool>& pending)
{
    ++slot.inCallback;
    DWORD n = 0;
    CUSBResult result{ResultSuccess, 0};
    if (!GetOverlappedResult(slot.handle, &overlapped, &n, TRUE))
        result = {ResultBulkWriteFailed, GetLastError()};
    if (IStreamCallback* callback = slot.callback; callback && !slot.closing)
        callback->OnWriteComplete(result, n, context, slot.writeId);
    pending = false;
    --slot.inCallback;
}

void CUSBMan::LoseConnection(CDeviceSlot& slot, DWORD error)
{
    slot.failedReadError = error;
    if (!PostMessageA(m_window, WM_USB_READ_FAILED, slot.index, 0))
        if (IStreamCallback* callback = slot.callback; callback && !slot.closing)
            callback->OnError({ResultPostMessageFailed, GetLastError()});
}

void CUSBMan::ReportFailedRead(CDeviceSlot& slot)
{
    const DWORD error = slot.failedReadError.exchange(0);
    if (!error || slot.closing || !slot.IsOpen())
        return;
    if (IStreamCallback* callback = slot.callback)
        callback->OnError({ResultBulkReadFailed, error});
}

void CUSBMan::StartNextRead(CDeviceSlot& slot)
{
    if (slot.closing || !slot.IsOpen())
        return;
    try {
        ReadAsync(slot.index, slot.readBuffer.get(), Driver::kMaxTransferSize);
    } catch (const XUSBException& e) {
        const CUSBResult& result = e.GetResult();
        // A read still pending (transfers live on across a sleep) needs no successor.
        if (result.code == ResultReadPending)
            return;
        // An unplug reports itself at the next refresh, which reports a lost connection.
        if (result.systemError == ERROR_DEVICE_NOT_CONNECTED) {
            slot.failedReadError = result.systemError;
            RestartRefreshTimer();
            return;
        }
        if (IStreamCallback* callback = slot.callback)
            callback->OnError(result);
    }
}

} // namespace Vask::USB
