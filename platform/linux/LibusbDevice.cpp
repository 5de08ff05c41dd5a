// A USB device handle's life: opening and claiming, the transfers' ends on the event thread,
// the device's departure and the handle's close.
#include "platform/linux/LibusbDevice.h"

#include "platform/linux/LibusbContext.h"
#include "platform/linux/UsbInterfaces.h"

#include <cstring>
#include <libusb.h>

namespace Platform::Usb {

namespace {

// How long a close waits for the transfers it cancelled to come back; a device that never
// answers a cancel (none should) leaves them to the process's end instead.
constexpr auto kCancelLimit = std::chrono::seconds(10);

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

    if (const int rc = libusb_open(device, &m_handle)) {
        m_handle = nullptr;
        return OpenError(rc);
    }
    if (const int rc = libusb_claim_interface(m_handle, interfaceNumber)) {
        libusb_close(m_handle);
        m_handle = nullptr;
        return OpenError(rc);
    }
    m_device = device;
    for (auto& transfer : m_transfers)
        transfer = libusb_alloc_transfer(0);
    m_interrupt = libusb_alloc_transfer(0);
    m_watch = WatchDepartures([this](libusb_device* gone) { OnDeparture(gone); });
    return 0;
}

void CLibusbDevice::Shutdown()
{
    int watch;
    {
        std::unique_lock lock(m_lock);
        if (m_state == State::Closed || !m_handle) {
            m_state = State::Closed;
            return;
        }
        // What is still in line ends now; the transfers on the wire are taken back before the
        // buffers they write into go.
        for (auto& line : m_lines)
            for (auto& r : line)
                CompleteLocked(*r, ERROR_OPERATION_ABORTED, 0);
        m_state = State::Closed;
        m_interruptWanted = false;
        CancelInFlightLocked();
        const bool idle = m_idle.wait_for(lock, kCancelLimit, [&] { return m_inFlight == 0; });
        for (auto& line : m_lines)
            line.clear();
        if (!idle) {
            // Leave the transfers (and this object's buffers) to the process's end.
            for (auto& transfer : m_transfers)
                transfer = nullptr;
            m_interrupt = nullptr;
        }
        watch = m_watch;
        m_watch = 0;
    }
    if (watch)
        UnwatchDepartures(watch);
    libusb_release_interface(m_handle, m_identity.interfaceNumber);
    libusb_close(m_handle);
    m_handle = nullptr;
    for (auto* transfer : m_transfers)
        if (transfer)
            libusb_free_transfer(transfer);
    if (m_interrupt)
        libusb_free_transfer(m_interrupt);
}

void CLibusbDevice::CompleteLocked(CRequest& r, DWORD error, DWORD bytes)
{
    if (r.overlapped)
        CompleteOverlapped(*this, r.overlapped, error, bytes, r.queuePacket);
    r.overlapped = nullptr;
}

void CLibusbDevice::CancelInFlightLocked()
{
    for (std::size_t pipe = 0; pipe < m_lines.size(); ++pipe)
        if (!m_lines[pipe].empty() && m_lines[pipe].front()->submitted)
            libusb_cancel_transfer(m_transfers[pipe]);
    if (m_interrupt && m_interrupt->user_data)
        libusb_cancel_transfer(m_interrupt);
}

void CLibusbDevice::GoneLocked()
{
    if (m_state != State::Open)
        return;
    m_state = State::Gone;
    // A transfer on the wire ends by itself: the kernel ends it at the unplug, or it was
    // answered before the device left and ends well (as the write that asked for a reboot).
    for (auto& line : m_lines) {
        for (auto it = line.begin(); it != line.end();) {
            if ((*it)->submitted) {
                ++it;
                continue;
            }
            CompleteLocked(**it, ERROR_DEVICE_NOT_CONNECTED, 0);
            it = line.erase(it);
        }
    }
    m_interruptWanted = false;
}

void CLibusbDevice::OnDeparture(libusb_device* device)
{
    std::lock_guard lock(m_lock);
    if (device == m_device)
        GoneLocked();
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
    while (!line.empty() && m_state == State::Open) {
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
            r.submitted = true;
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

void CLibusbDevice::OnTransfer(libusb_transfer* t)
{
    auto* self = static_cast<CLibusbDevice*>(t->user_data);
    std::lock_guard lock(self->m_lock);
    std::size_t pipe = 0;
    while (pipe < self->m_transfers.size() && self->m_transfers[pipe] != t)
        ++pipe;
    auto& line = self->m_lines[pipe];
    --self->m_inFlight;
    if (line.empty() || !line.front()->submitted) {
        self->m_idle.notify_all();
        return;
    }
    std::unique_ptr<CRequest> r = std::move(line.front());
    line.pop_front();
    DWORD error = 0;
    DWORD bytes = 0;
    switch (t->status) {
    case LIBUSB_TRANSFER_COMPLETED:
        if (Pipe(pipe) == Pipe::Read) {
            bytes = std::min<DWORD>(DWORD(t->actual_length), r->outSize);
            if (r->overlapped)
                std::memcpy(r->out, self->m_readBuffer.data(), bytes);
            error = bytes == DWORD(t->actual_length) ? 0 : ERROR_MORE_DATA;
        } else if (Pipe(pipe) == Pipe::Control) {
            bytes = std::min<DWORD>(DWORD(t->actual_length), r->outSize);
            if (r->overlapped && bytes)
                std::memcpy(r->out, libusb_control_transfer_get_data(t), bytes);
        } else {
            bytes = DWORD(t->actual_length);
        }
        break;
    case LIBUSB_TRANSFER_CANCELLED:
        error = self->m_state == State::Gone ? ERROR_DEVICE_NOT_CONNECTED : ERROR_OPERATION_ABORTED;
        break;
    case LIBUSB_TRANSFER_NO_DEVICE:
        error = ERROR_DEVICE_NOT_CONNECTED;
        break;
    case LIBUSB_TRANSFER_TIMED_OUT:
        error = ERROR_SEM_TIMEOUT;
        break;
    default: // a stall, an overflow, a failed pipe
        error = ERROR_GEN_FAILURE;
        break;
    }
    self->CompleteLocked(*r, error, bytes);
    if (t->status == LIBUSB_TRANSFER_NO_DEVICE)
        self->GoneLocked();
    if (self->m_state == State::Open)
        self->SubmitNextLocked(Pipe(pipe));
    self->m_idle.notify_all();
}

void CLibusbDevice::StartInterruptLocked()
{
    if (m_interrupt->user_data || m_state != State::Open)
        return;
    libusb_fill_interrupt_transfer(m_interrupt, m_handle, m_interruptIn, m_interruptBuffer.data(),
                                   int(m_interruptBuffer.size()), &OnInterrupt, this, 0);
    if (libusb_submit_transfer(m_interrupt) == 0) {
        ++m_inFlight;
        return;
    }
    m_interrupt->user_data = nullptr;
}

void CLibusbDevice::OnInterrupt(libusb_transfer* t)
{
    auto* self = static_cast<CLibusbDevice*>(t->user_data);
    std::lock_guard lock(self->m_lock);
    --self->m_inFlight;
    t->user_data = nullptr;
    // A record is exactly one full packet: anything else is not one, and is dropped.
    if (t->status == LIBUSB_TRANSFER_COMPLETED && std::size_t(t->actual_length) == self->m_interruptBuffer.size())
        self->m_interrupts.Add(self->m_interruptBuffer.data());
    if (t->status == LIBUSB_TRANSFER_NO_DEVICE)
        self->GoneLocked();
    if (self->m_interruptWanted && t->status == LIBUSB_TRANSFER_COMPLETED)
        self->StartInterruptLocked();
    self->m_idle.notify_all();
}

} // namespace Platform::Usb
