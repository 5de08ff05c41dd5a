// A USB device handle's life: opening and claiming, the transfers' ends on the event thread,
// the device's departure and the handle's close.
#include "platform/linux/LibusbDevice.h"

#include "platform/linux/LibusbContext.h"
#include "platform/linux/UsbInterfaces.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <libusb.h>

namespace Platform::Usb {

namespace {

// How long a close waits for the transfers it cancelled to come back (the kernel gives them
// back at once; libusb_close takes off the wire any that did not come).
constexpr auto kCancelLimit = std::chrono::seconds(10);
// How long a transfer that ended with a transaction error waits to learn whether the device
// has gone: the hub reports a pulled cable within a few hundred milliseconds.
constexpr auto kDepartureWait = std::chrono::milliseconds(500);
// The interrupt endpoint is read again this long after a transaction error, and given up after
// this many errors in a row.
constexpr auto kInterruptRetryPause = std::chrono::milliseconds(50);
constexpr int kInterruptErrorLimit = 20;

DWORD OpenError(int rc)
{
    switch (rc) {
    case LIBUSB_ERROR_ACCESS:
        return ERROR_PRIVILEGE_NOT_HELD;
    case LIBUSB_ERROR_BUSY:
        return ERROR_ACCESS_DENIED; // another process holds the interface
    case LIBUSB_ERROR_NO_DEVICE:
    case LIBUSB_ERROR_NOT_FOUND:
        return ERROR_FILE_NOT_FOUND;
    case LIBUSB_ERROR_NO_MEM:
        return ERROR_NOT_ENOUGH_MEMORY;
    default:
        return ERROR_GEN_FAILURE;
    }
}

} // namespace

CLibusbDevice::CLibusbDevice(bool overlapped, DWORD access)
    : CDeviceHandle(overlapped, access), m_readBuffer(Driver::kMaxTransferSize),
      m_controlBuffer(LIBUSB_CONTROL_SETUP_SIZE + 0xFFFF)
{ }

CLibusbDevice::~CLibusbDevice()
{
    Shutdown();
}

std::shared_ptr<CLibusbDevice> CLibusbDevice::Open(const std::string& path, DWORD access, bool overlapped)
{
    const CUsbInterfaceList list;
    const CUsbInterface* entry = list.Find(path);
    if (!entry) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return nullptr;
    }
    auto device = std::make_shared<CLibusbDevice>(overlapped, access);
    if (const DWORD error = device->Claim(entry->device, entry->interfaceNumber)) {
        device.reset();
        SetLastError(error);
        return nullptr;
    }
    return device;
}

DWORD CLibusbDevice::Claim(libusb_device* device, uint8_t interfaceNumber)
{
    libusb_config_descriptor* config = nullptr;
    if (const int rc = libusb_get_active_config_descriptor(device, &config))
        return OpenError(rc);
    libusb_device_descriptor descriptor{};
    libusb_get_device_descriptor(device, &descriptor);
    const libusb_interface_descriptor* setting = nullptr;
    for (int n = 0; n < config->bNumInterfaces; ++n)
        if (config->interface[n].num_altsetting > 0 &&
            config->interface[n].altsetting[0].bInterfaceNumber == interfaceNumber)
            setting = &config->interface[n].altsetting[0];
    // The pipes are found by type and direction, never by address.
    for (int e = 0; setting && e < setting->bNumEndpoints; ++e) {
        const libusb_endpoint_descriptor& endpoint = setting->endpoint[e];
        const auto type = endpoint.bmAttributes & LIBUSB_TRANSFER_TYPE_MASK;
        const bool in = (endpoint.bEndpointAddress & LIBUSB_ENDPOINT_DIR_MASK) == LIBUSB_ENDPOINT_IN;
        if (type == LIBUSB_TRANSFER_TYPE_BULK && in && !m_bulkIn)
            m_bulkIn = endpoint.bEndpointAddress;
        else if (type == LIBUSB_TRANSFER_TYPE_BULK && !in && !m_bulkOut) {
            m_bulkOut = endpoint.bEndpointAddress;
            m_outPacket = endpoint.wMaxPacketSize;
        } else if (type == LIBUSB_TRANSFER_TYPE_INTERRUPT && in && !m_interruptIn)
            m_interruptIn = endpoint.bEndpointAddress;
    }
    if (setting) {
        m_identity.interfaceNumber = setting->bInterfaceNumber;
        m_identity.kindIndex = setting->iInterface;
    }
    libusb_free_config_descriptor(config);
    if (!setting || !m_bulkIn || !m_bulkOut || !m_interruptIn || !m_outPacket)
        return ERROR_GEN_FAILURE; // not shaped as the driver's devices are
    m_identity.manufacturerIndex = descriptor.iManufacturer;
    m_identity.productIndex = descriptor.iProduct;
    m_identity.thirdIndex = descriptor.iSerialNumber;

    // Watched before it is opened: a departure during the open is not missed.
    m_device = device;
    m_watch = WatchDepartures([this](libusb_device* gone) { OnDeparture(gone); });
    int rc = libusb_open(device, &m_handle);
    if (rc == 0) {
        rc = libusb_claim_interface(m_handle, interfaceNumber);
        if (rc != 0)
            libusb_close(m_handle);
    }
    if (rc != 0) {
        m_handle = nullptr;
        UnwatchDepartures(m_watch);
        m_watch = 0;
        return OpenError(rc);
    }
    for (auto& transfer : m_transfers)
        transfer = libusb_alloc_transfer(0);
    m_interrupt = libusb_alloc_transfer(0);
    m_keeper = std::thread([this] { KeeperMain(); });
    return 0;
}

void CLibusbDevice::Shutdown()
{
    std::unique_lock lock(m_lock);
    if (m_state == State::Closed || !m_handle) {
        m_state = State::Closed;
        return;
    }
    // What is still in line ends now; the transfers on the wire are taken back before the
    // buffers they write into go, and end in their callbacks with what they had received.
    EndOffWireLocked(ERROR_OPERATION_ABORTED);
    m_state = State::Closed;
    m_interruptWanted = false;
    CancelInFlightLocked();
    m_keeperWake.notify_all();
    m_idle.wait_for(lock, kCancelLimit, [&] { return m_inFlight == 0; });
    // A transfer the device never gave back: its caller learns now, and libusb_close takes
    // it off the wire. Its buffer stays until then.
    for (auto& line : m_lines)
        for (auto& r : line)
            CompleteLocked(*r, ERROR_OPERATION_ABORTED, 0);
    const int watch = m_watch;
    m_watch = 0;
    lock.unlock();

    m_keeper.join();
    if (watch)
        UnwatchDepartures(watch);
    libusb_release_interface(m_handle, m_identity.interfaceNumber);
    // Waits for a callback under way on the event thread; none of this handle's comes after.
    libusb_close(m_handle);

    std::vector<libusb_transfer*> transfers(m_transfers.begin(), m_transfers.end());
    transfers.push_back(m_interrupt);
    lock.lock();
    m_handle = nullptr;
    for (auto& line : m_lines)
        line.clear();
    m_transfers.fill(nullptr);
    m_interrupt = nullptr;
    lock.unlock();
    for (auto* transfer : transfers)
        libusb_free_transfer(transfer);
}

void CLibusbDevice::CompleteLocked(CRequest& r, DWORD error, DWORD bytes)
{
    if (r.overlapped)
        CompleteOverlapped(*this, r.overlapped, error, bytes, r.queuePacket);
    r.overlapped = nullptr;
}

void CLibusbDevice::EndOffWireLocked(DWORD error)
{
    for (auto& line : m_lines) {
        for (auto it = line.begin(); it != line.end();) {
            if ((*it)->stage == Stage::OnWire) {
                ++it;
                continue;
            }
            CompleteLocked(**it, error, 0);
            it = line.erase(it);
        }
    }
}

void CLibusbDevice::CancelInFlightLocked()
{
    for (std::size_t pipe = 0; pipe < m_lines.size(); ++pipe)
        if (!m_lines[pipe].empty() && m_lines[pipe].front()->stage == Stage::OnWire)
            libusb_cancel_transfer(m_transfers[pipe]);
    if (m_interruptOnWire)
        libusb_cancel_transfer(m_interrupt);
}

void CLibusbDevice::GoneLocked()
{
    if (m_state != State::Open)
        return;
    m_state = State::Gone;
    // A transfer on the wire ends by itself: the kernel ends it at the unplug, or it was
    // answered before the device left and ends well (as the write that asked for a reboot).
    // One held for its transaction error was the unplug.
    EndOffWireLocked(ERROR_DEVICE_NOT_CONNECTED);
    m_interruptWanted = false;
    m_interruptRetryAt.reset();
    m_keeperWake.notify_all();
}

void CLibusbDevice::OnDeparture(libusb_device* device)
{
    std::lock_guard lock(m_lock);
    if (device == m_device)
        GoneLocked();
}

uint8_t CLibusbDevice::EndpointOf(Pipe pipe) const
{
    switch (pipe) {
    case Pipe::Read:
        return m_bulkIn;
    case Pipe::Write:
        return m_bulkOut;
    default:
        return 0; // the control endpoint: a stall there ends with the request
    }
}

void CLibusbDevice::ClearHaltLater(uint8_t endpoint)
{
    m_halts.insert(endpoint);
    m_keeperWake.notify_all();
}

void CLibusbDevice::QueueLocked(Pipe pipe, std::unique_ptr<CRequest> request)
{
    auto& line = m_lines[std::size_t(pipe)];
    line.push_back(std::move(request));
    if (line.size() == 1)
        SubmitNextLocked(pipe);
}

void CLibusbDevice::SubmitNextLocked(Pipe pipe)
{
    auto& line = m_lines[std::size_t(pipe)];
    libusb_transfer* t = m_transfers[std::size_t(pipe)];
    // A halted endpoint is cleared before it is used again.
    const uint8_t endpoint = EndpointOf(pipe);
    if (endpoint && ClearingLocked(endpoint))
        return;
    while (!line.empty() && line.front()->stage == Stage::Waiting && m_state == State::Open) {
        CRequest& r = *line.front();
        switch (pipe) {
        case Pipe::Read:
            // The whole buffer: the device ends its transfer with a short or zero-length packet.
            libusb_fill_bulk_transfer(t, m_handle, m_bulkIn, m_readBuffer.data(), int(m_readBuffer.size()),
                                      &OnTransfer, this, 0);
            break;
        case Pipe::Write:
            libusb_fill_bulk_transfer(t, m_handle, m_bulkOut, r.bytes.data(), int(r.bytes.size()), &OnTransfer, this,
                                      overlapped ? 0 : unsigned(std::chrono::milliseconds(kAnswerLimit).count()));
            // The device sees where a transfer of whole packets ends only by a zero-length one.
            t->flags = r.bytes.size() % m_outPacket == 0 ? LIBUSB_TRANSFER_ADD_ZERO_PACKET : 0;
            break;
        case Pipe::Control:
            std::memcpy(m_controlBuffer.data(), r.bytes.data(), LIBUSB_CONTROL_SETUP_SIZE);
            libusb_fill_control_transfer(t, m_handle, m_controlBuffer.data(), &OnTransfer, this,
                                         unsigned(std::chrono::milliseconds(kAnswerLimit).count()));
            break;
        case Pipe::Count:
            return;
        }
        const int rc = libusb_submit_transfer(t);
        if (rc == 0) {
            r.stage = Stage::OnWire;
            ++m_inFlight;
            return;
        }
        if (rc == LIBUSB_ERROR_NO_DEVICE) {
            GoneLocked();
            return;
        }
        CompleteLocked(r, ERROR_GEN_FAILURE, 0);
        line.pop_front();
    }
}

DWORD CLibusbDevice::TransferErrorLocked(Pipe pipe, const libusb_transfer& t, CRequest& r, DWORD& bytes)
{
    bytes = 0;
    switch (t.status) {
    case LIBUSB_TRANSFER_COMPLETED:
        if (pipe == Pipe::Read) {
            bytes = std::min<DWORD>(DWORD(t.actual_length), r.outSize);
            if (r.overlapped)
                std::memcpy(r.out, m_readBuffer.data(), bytes);
            return bytes == DWORD(t.actual_length) ? 0 : ERROR_MORE_DATA;
        }
        if (pipe == Pipe::Control) {
            bytes = std::min<DWORD>(DWORD(t.actual_length), r.outSize);
            if (r.overlapped && bytes)
                std::memcpy(r.out, libusb_control_transfer_get_data(const_cast<libusb_transfer*>(&t)), bytes);
            return 0;
        }
        bytes = DWORD(t.actual_length);
        return 0;
    case LIBUSB_TRANSFER_CANCELLED:
        // What a read had received of the device's transfer is its caller's: the rest comes
        // with the next read.
        if (pipe == Pipe::Read && r.overlapped) {
            bytes = std::min<DWORD>(DWORD(t.actual_length), r.outSize);
            std::memcpy(r.out, m_readBuffer.data(), bytes);
        }
        return m_state == State::Gone ? ERROR_DEVICE_NOT_CONNECTED : ERROR_OPERATION_ABORTED;
    case LIBUSB_TRANSFER_NO_DEVICE:
        return ERROR_DEVICE_NOT_CONNECTED;
    case LIBUSB_TRANSFER_TIMED_OUT:
        return ERROR_SEM_TIMEOUT;
    case LIBUSB_TRANSFER_STALL:
        // The endpoint stays halted until the host clears it (the control endpoint's clears
        // itself at the next request).
        if (const uint8_t endpoint = EndpointOf(pipe))
            ClearHaltLater(endpoint);
        return ERROR_GEN_FAILURE;
    default: // a transaction error, babble
        return ERROR_GEN_FAILURE;
    }
}

void CLibusbDevice::OnTransfer(libusb_transfer* t)
{
    auto* self = static_cast<CLibusbDevice*>(t->user_data);
    std::lock_guard lock(self->m_lock);
    --self->m_inFlight;
    self->m_idle.notify_all();
    std::size_t pipe = 0;
    while (pipe < self->m_transfers.size() && self->m_transfers[pipe] != t)
        ++pipe;
    if (pipe == self->m_transfers.size())
        return;
    auto& line = self->m_lines[pipe];
    if (line.empty() || line.front()->stage != Stage::OnWire)
        return;
    CRequest& r = *line.front();
    // Host controllers end a transfer in flight at an unplug with a transaction error before
    // the hub reports the departure: such an end waits a moment to be told apart.
    if (t->status == LIBUSB_TRANSFER_ERROR && self->m_state == State::Open) {
        r.stage = Stage::Held;
        r.heldUntil = Clock::now() + kDepartureWait;
        self->m_keeperWake.notify_all();
        return;
    }
    DWORD bytes = 0;
    const DWORD error = t->status != LIBUSB_TRANSFER_ERROR   ? self->TransferErrorLocked(Pipe(pipe), *t, r, bytes)
                        : self->m_state == State::Gone ? ERROR_DEVICE_NOT_CONNECTED
                                                       : ERROR_OPERATION_ABORTED; // closed meanwhile
    self->CompleteLocked(r, error, bytes);
    line.pop_front();
    if (t->status == LIBUSB_TRANSFER_NO_DEVICE)
        self->GoneLocked();
    self->SubmitNextLocked(Pipe(pipe));
}

void CLibusbDevice::StartInterruptLocked()
{
    if (!m_interruptWanted || m_interruptOnWire || m_interruptRetryAt || m_state != State::Open ||
        ClearingLocked(m_interruptIn))
        return;
    libusb_fill_interrupt_transfer(m_interrupt, m_handle, m_interruptIn, m_interruptBuffer.data(),
                                   int(m_interruptBuffer.size()), &OnInterrupt, this, 0);
    const int rc = libusb_submit_transfer(m_interrupt);
    if (rc == 0) {
        m_interruptOnWire = true;
        ++m_inFlight;
    } else if (rc == LIBUSB_ERROR_NO_DEVICE) {
        GoneLocked();
    } else {
        InterruptFailedLocked(LIBUSB_TRANSFER_ERROR);
    }
}

void CLibusbDevice::OnInterrupt(libusb_transfer* t)
{
    auto* self = static_cast<CLibusbDevice*>(t->user_data);
    std::lock_guard lock(self->m_lock);
    --self->m_inFlight;
    self->m_idle.notify_all();
    if (t != self->m_interrupt)
        return;
    self->m_interruptOnWire = false;
    switch (t->status) {
    case LIBUSB_TRANSFER_COMPLETED:
        // A record is exactly one full packet: anything else is not one, and is dropped.
        if (std::size_t(t->actual_length) == self->m_interruptBuffer.size())
            self->m_interrupts.Add(self->m_interruptBuffer.data());
        self->m_interruptErrors = 0;
        break;
    case LIBUSB_TRANSFER_CANCELLED: // dropped, and perhaps registered again since
        break;
    case LIBUSB_TRANSFER_NO_DEVICE:
        self->GoneLocked();
        break;
    default:
        self->InterruptFailedLocked(t->status);
        break;
    }
    // Reading goes on while it is wanted, whatever ended the last transfer.
    self->StartInterruptLocked();
}

void CLibusbDevice::InterruptFailedLocked(int status)
{
    if (status == LIBUSB_TRANSFER_STALL)
        ClearHaltLater(m_interruptIn);
    if (++m_interruptErrors < kInterruptErrorLimit) {
        // A transaction error passes (noise, a hub's hiccup): read again shortly.
        if (status != LIBUSB_TRANSFER_STALL)
            m_interruptRetryAt = Clock::now() + kInterruptRetryPause;
        m_keeperWake.notify_all();
        return;
    }
    m_interruptWanted = false;
    m_interruptRetryAt.reset();
    std::fprintf(stderr, "%s: the instrument's interrupt endpoint failed %d times in a row (%s); its records are "
                         "no longer read until its event is registered again\n",
                 program_invocation_short_name, m_interruptErrors,
                 libusb_error_name(status == LIBUSB_TRANSFER_STALL     ? LIBUSB_ERROR_PIPE
                                   : status == LIBUSB_TRANSFER_OVERFLOW ? LIBUSB_ERROR_OVERFLOW
                                   : status == LIBUSB_TRANSFER_TIMED_OUT ? LIBUSB_ERROR_TIMEOUT
                                                                         : LIBUSB_ERROR_IO));
}

} // namespace Platform::Usb
