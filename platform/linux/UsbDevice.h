#pragma once
// A device handle of the stand-in USB driver: an open connection to a node of the virtual USB
// bus. A reader thread takes the device's packets off the socket, matches answers to the
// transfers waiting for them, keeps bulk-in transfers and interrupt records until they are
// asked for, and fails calls that wait too long for an answer (UsbDevice.cpp); the calls a
// handle takes are in UsbDeviceCalls.cpp.
#include "platform/DriverInterface.h"
#include "platform/linux/BusProtocol.h"
#include "platform/linux/DeviceHandle.h"
#include "platform/linux/InterruptRecords.h"
#include "platform/linux/Kernel.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace Platform::Usb {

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
// Packets taken off the socket under one hold of the device lock.
constexpr int kReadBatch = 64;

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

class CDevice final : public CDeviceHandle
{
public:
    CDevice(int fd, bool overlapped, DWORD access) : CDeviceHandle(overlapped, access), m_fd(fd)
    {
        m_wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    }
    ~CDevice() override { Shutdown(ERROR_OPERATION_ABORTED); }

    // Starts the reader and waits for the device's HELLO until `deadline`. 0 or the reason
    // the open fails.
    DWORD Greet(Clock::time_point deadline);
    void OnHandleClosed() override { Shutdown(ERROR_OPERATION_ABORTED); }

    BOOL Read(LPVOID buffer, DWORD size, LPDWORD read, LPOVERLAPPED o) override;
    BOOL Write(LPCVOID buffer, DWORD size, LPDWORD written, LPOVERLAPPED o) override;
    BOOL Control(DWORD code, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize, LPDWORD returned,
                 LPOVERLAPPED o) override;
    BOOL Cancel() override;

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

    int m_fd;
    int m_wake;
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
    CInterruptRecords m_interrupts;

    // Kernel lock.
    bool m_greeted = false;
    DWORD m_greetError = 0;
};

} // namespace Platform::Usb
