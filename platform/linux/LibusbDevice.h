#pragma once
// A device handle of the stand-in USB driver on a real USB device, through libusb: the
// interface claimed for the handle's life, and the driver's pipes as asynchronous transfers,
// at most one read, one write, one control request and the interrupt endpoint in flight. Calls
// that come while their pipe is busy wait in line. Completions run on the libusb event thread
// (LibusbContext.h); what must not run there (clearing a halted endpoint) or must wait (a
// retry, a transaction error that may be an unplug) runs on the handle's own keeper thread.
// Opening, closing and the transfers' ends: LibusbDevice.cpp; the calls a handle takes:
// LibusbDeviceCalls.cpp; the keeper: LibusbDeviceKeeper.cpp.

#include "platform/DriverInterface.h"
#include "platform/linux/DeviceHandle.h"
#include "platform/linux/InterruptRecords.h"

#include <array>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

struct libusb_device;
struct libusb_device_handle;
struct libusb_transfer;

namespace Platform::Usb {

class CLibusbDevice final : public CDeviceHandle
{
public:
    // Opens the interface at `path` ("usb:...") and claims it. Any thread. The handle, or null
    // with the error set: ERROR_FILE_NOT_FOUND (no such interface), ERROR_ACCESS_DENIED
    // (another process holds it), ERROR_PRIVILEGE_NOT_HELD (no permission on the device node).
    static std::shared_ptr<CLibusbDevice> Open(const std::string& path, DWORD access, bool overlapped);
    ~CLibusbDevice() override;

    void OnHandleClosed() override { Shutdown(); }

    BOOL Read(LPVOID buffer, DWORD size, LPDWORD read, LPOVERLAPPED o) override;
    BOOL Write(LPCVOID buffer, DWORD size, LPDWORD written, LPOVERLAPPED o) override;
    BOOL Control(DWORD code, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize, LPDWORD returned,
                 LPOVERLAPPED o) override;
    BOOL Cancel() override;

    // Use Open.
    CLibusbDevice(bool overlapped, DWORD access);

private:
    enum class Pipe
    {
        Read,
        Write,
        Control,
        Count
    };
    enum class State
    {
        Open,
        Gone,
        Closed
    };
    enum class Stage
    {
        Waiting, // in line
        OnWire,  // submitted: ends in its callback
        Held,    // ended with a transaction error: an unplug, or not, is known by `heldUntil`
    };
    struct CRequest
    {
        CRequest(OVERLAPPED* o, bool queuePacket, DWORD thread) : overlapped(o), queuePacket(queuePacket), thread(thread)
        { }
        OVERLAPPED* overlapped; // null once completed early (close): only absorbed
        bool queuePacket;
        DWORD thread;
        uint8_t* out = nullptr; // read buffer, control data stage
        DWORD outSize = 0;
        std::vector<uint8_t> bytes; // the write's bytes, the control request's setup
        Stage stage = Stage::Waiting;
        Clock::time_point heldUntil{};
    };

    DWORD Claim(libusb_device* device, uint8_t interfaceNumber);
    void Shutdown();
    static void OnTransfer(libusb_transfer* transfer);
    static void OnInterrupt(libusb_transfer* transfer);
    void OnDeparture(libusb_device* device);
    // The keeper thread (LibusbDeviceKeeper.cpp).
    void KeeperMain();
    void ClearHaltNow(std::unique_lock<std::mutex>& lock, uint8_t endpoint);
    // Ends the held requests and starts the retry that are due; the next time one is.
    std::optional<Clock::time_point> KeepDueLocked(Clock::time_point now, bool& acted);

    // m_lock held for these.
    DWORD StateErrorLocked() const
    {
        return m_state == State::Gone ? ERROR_DEVICE_NOT_CONNECTED : ERROR_INVALID_HANDLE;
    }
    void CompleteLocked(CRequest& r, DWORD error, DWORD bytes);
    // Puts a request in its pipe's line, and on the wire when the pipe is free.
    void QueueLocked(Pipe pipe, std::unique_ptr<CRequest> request);
    void SubmitNextLocked(Pipe pipe);
    // What the transfer that ended says for its request: the error and the bytes it gives.
    DWORD TransferErrorLocked(Pipe pipe, const libusb_transfer& t, CRequest& r, DWORD& bytes);
    void GoneLocked();
    // Reads the interrupt endpoint when reading is wanted and nothing keeps it from it.
    void StartInterruptLocked();
    void InterruptFailedLocked(int status);
    void CancelInFlightLocked();
    // Every request in line or held ends with `error`; those on the wire end in their callbacks.
    void EndOffWireLocked(DWORD error);
    // The endpoint stalled: the keeper clears its halt before it is used again.
    void ClearHaltLater(uint8_t endpoint);
    bool ClearingLocked(uint8_t endpoint) const { return m_halts.count(endpoint) > 0; }
    uint8_t EndpointOf(Pipe pipe) const;

    libusb_device_handle* m_handle = nullptr;
    libusb_device* m_device = nullptr; // not referenced: compared only
    CIdentity m_identity;
    uint8_t m_bulkIn = 0, m_bulkOut = 0, m_interruptIn = 0;
    uint16_t m_outPacket = 0;
    int m_watch = 0;

    std::mutex m_lock;
    std::condition_variable m_idle; // no transfer in flight
    State m_state = State::Open;
    std::array<std::deque<std::unique_ptr<CRequest>>, std::size_t(Pipe::Count)> m_lines;
    std::array<libusb_transfer*, std::size_t(Pipe::Count)> m_transfers{};
    std::vector<uint8_t> m_readBuffer;    // one bulk-in transfer
    std::vector<uint8_t> m_controlBuffer; // setup packet and data stage
    libusb_transfer* m_interrupt = nullptr;
    std::array<uint8_t, Driver::kInterruptRecordSize> m_interruptBuffer{};
    bool m_interruptWanted = false;
    bool m_interruptOnWire = false;
    int m_interruptErrors = 0; // in a row
    std::optional<Clock::time_point> m_interruptRetryAt;
    int m_inFlight = 0;
    CInterruptRecords m_interrupts;

    // The keeper: halts to clear (an endpoint stays in the set until its halt is cleared),
    // the held requests' and the interrupt retry's times.
    std::set<uint8_t> m_halts;
    std::condition_variable m_keeperWake;
    std::thread m_keeper;
};

} // namespace Platform::Usb
