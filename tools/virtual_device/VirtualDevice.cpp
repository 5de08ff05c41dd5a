/*
 * Puts the device's public calls on top of Impl, whose own thread serves the sockets. Settings and
 * counters are read and written directly under mu. Lifecycle calls and pausing are queued as work
 * for that thread, and callers on other threads wait until it has run. Sends go out from the
 * calling thread, except that bulk-in data from a bulk-out handler waits for that transfer's
 * answer. The helpers at the end build USB descriptors for control handlers.
 */
#include "tools/virtual_device/VirtualDeviceImpl.h"

#include <cstring>
#include <sys/eventfd.h>
#include <unistd.h>

namespace VUsb {

CVirtualDevice::CVirtualDevice(std::string classGuid, std::string instance, Hello hello, std::string folder)
    : m(std::make_unique<Impl>(std::move(classGuid), std::move(instance), std::move(hello),
                               std::move(folder)))
{ }

CVirtualDevice::~CVirtualDevice() = default;

// The device thread copies the handler under mu before calling it, so a handler may be replaced
// while it runs, even by itself; the new one gets the next request.
void CVirtualDevice::OnControl(ControlHandler handler)
{
    std::lock_guard lock(m->mu);
    m->controlHandler = std::move(handler);
}

void CVirtualDevice::OnBulkOut(BulkOutHandler handler)
{
    std::lock_guard lock(m->mu);
    m->bulkOutHandler = std::move(handler);
}

void CVirtualDevice::SetHello(Hello hello)
{
    std::lock_guard lock(m->mu);
    m->hello = std::move(hello);
}

void CVirtualDevice::SetHoldBusy(bool busy)
{
    std::lock_guard lock(m->mu);
    m->holdBusy = busy;
}

void CVirtualDevice::OnHostEvent(HostHandler handler)
{
    std::lock_guard lock(m->mu);
    m->hostHandler = std::move(handler);
}

void CVirtualDevice::SetRecording(bool on)
{
    std::lock_guard lock(m->mu);
    m->recording = on;
    if (!on)
        m->received.clear();
}

bool CVirtualDevice::Plug(std::string* error)
{
    // Shared, because Plug called from a handler returns before the queued work runs. The handler
    // then gets the initial values, true and no error text; other threads read what DoPlug stored.
    auto result = std::make_shared<std::pair<bool, std::string>>(true, std::string());
    m->Run([this, result] {
        {
            std::lock_guard lock(m->mu);
            m->replugAt.reset();
        }
        result->first = m->DoPlug(&result->second);
    });
    if (error)
        *error = result->second;
    return result->first;
}

void CVirtualDevice::Unplug()
{
    m->RunClosing([this] {
        {
            std::lock_guard lock(m->mu);
            // A replug still pending would otherwise bring the node back after the unplug.
            m->replugAt.reset();
        }
        m->DoUnplug();
    });
}

void CVirtualDevice::Replug(Milliseconds absence, const std::string& newInstance)
{
    m->RunClosing([this, absence, newInstance] {
        // DoUnplug removes the node by its current name, so renaming first would leave the old
        // node in the folder. It also locks mu itself, so the lock is taken after it.
        m->DoUnplug();
        std::lock_guard lock(m->mu);
        if (!newInstance.empty())
            m->instance = newInstance;
        m->replugAt = Clock::now() + absence;
    });
}

void CVirtualDevice::DropHost()
{
    m->RunClosing([this] { m->CloseHost(); });
}

// Set between two pieces of the device thread's work, so no packet is half handled when another
// thread's call returns. The sockets stay open, and direct sends still go out.
void CVirtualDevice::Pause()
{
    m->Run([this] {
        std::lock_guard lock(m->mu);
        m->paused = true;
    });
}

void CVirtualDevice::Resume()
{
    m->Run([this] {
        std::lock_guard lock(m->mu);
        m->paused = false;
    });
}

bool CVirtualDevice::SendBulkIn(std::span<const uint8_t> transfer)
{
    if (transfer.empty() || transfer.size() > kMaxTransfer)
        return false;
    std::vector<uint8_t> packet(1 + transfer.size());
    packet[0] = kBulkIn;
    std::memcpy(packet.data() + 1, transfer.data(), transfer.size());
    // In a bulk-out handler, true means queued, not sent. In a control handler `answering` is
    // null, so the packet goes out ahead of the control answer.
    if (std::this_thread::get_id() == m->thread.get_id() && m->answering) { // only its thread reads it
        m->answering->push_back(std::move(packet));
        return true;
    }
    return m->Send(packet);
}

bool CVirtualDevice::SendInterrupt(const std::array<uint8_t, kInterruptSize>& record)
{
    uint8_t packet[1 + kInterruptSize];
    packet[0] = kInterrupt;
    std::memcpy(packet + 1, record.data(), kInterruptSize);
    return m->Send(packet);
}

bool CVirtualDevice::SendRaw(std::span<const uint8_t> packet)
{
    return m->Send(packet);
}

void CVirtualDevice::ReleaseBulkOut(BulkOutReply reply)
{
    std::lock_guard lock(m->mu);
    // The oldest held answer may stand behind a delayed one; it then still waits its turn. The
    // write to `wake` makes the device thread work out its timeout again.
    for (auto& a : m->bulkAnswers)
        if (a.held) {
            a.packet = BulkOutDone(reply, a.size);
            a.held = false;
            a.ready = Clock::now() + reply.delay;
            break;
        }
    ::eventfd_write(m->wake, 1);
}

void CVirtualDevice::ReleaseControl(ControlReply reply)
{
    std::lock_guard lock(m->mu);
    for (auto& a : m->controlAnswers)
        if (a.held) {
            // The kept setup limits the data stage: 18 bytes released to a device-to-host request
            // of length 8 leave as 8.
            a.packet = ControlDone(reply, a.setup);
            a.held = false;
            a.ready = Clock::now() + reply.delay;
            break;
        }
    ::eventfd_write(m->wake, 1);
}

std::string CVirtualDevice::Path() const
{
    std::lock_guard lock(m->mu);
    return m->folder + "/" + m->NodeName();
}

bool CVirtualDevice::IsPlugged() const
{
    std::lock_guard lock(m->mu);
    return m->plugged;
}

bool CVirtualDevice::HasHost() const
{
    std::lock_guard lock(m->mu);
    return m->connected;
}

bool CVirtualDevice::WaitForHost(Milliseconds limit) const
{
    std::unique_lock lock(m->mu);
    return m->cv.wait_for(lock, limit, [&] { return m->connected; });
}

bool CVirtualDevice::WaitForNoHost(Milliseconds limit) const
{
    std::unique_lock lock(m->mu);
    return m->cv.wait_for(lock, limit, [&] { return !m->connected; });
}

int CVirtualDevice::GrantedCount() const
{
    std::lock_guard lock(m->mu);
    return m->granted;
}

int CVirtualDevice::BusyCount() const
{
    std::lock_guard lock(m->mu);
    return m->busy;
}

std::optional<std::vector<uint8_t>> CVirtualDevice::WaitBulkOut(Milliseconds limit)
{
    std::unique_lock lock(m->mu);
    if (!m->cv.wait_for(lock, limit, [&] { return !m->received.empty(); }))
        return std::nullopt;
    auto transfer = std::move(m->received.front());
    m->received.pop_front();
    return transfer;
}

std::vector<uint8_t> StringDescriptor(std::string_view text)
{
    // The length byte covers the header too: 126 characters give 2 + 252 = 254, while 127 would
    // give 256 and wrap to 0. "K3" becomes 6, 3, 'K', 0, '3', 0.
    const std::size_t chars = std::min<std::size_t>(text.size(), 126);
    std::vector<uint8_t> out(2 + 2 * chars);
    out[0] = uint8_t(out.size());
    out[1] = 3;
    for (std::size_t i = 0; i < chars; ++i)
        out[2 + 2 * i] = uint8_t(text[i]);
    return out;
}

std::vector<uint8_t> LanguageDescriptor()
{
    return {4, 3, 0x09, 0x04};
}

std::vector<uint8_t> DeviceDescriptor(uint16_t vendorId, uint16_t productId, uint16_t bcdDevice,
                                      uint8_t manufacturerIndex, uint8_t productIndex, uint8_t serialIndex)
{
    std::vector<uint8_t> d(18);
    d[0] = 18;
    d[1] = 1;             // device descriptor
    Put16(&d[2], 0x0200); // USB 2.0
    d[4] = 0xFF;          // vendor-specific class
    d[7] = 64;            // control endpoint size
    Put16(&d[8], vendorId);
    Put16(&d[10], productId);
    Put16(&d[12], bcdDevice);
    d[14] = manufacturerIndex;
    d[15] = productIndex;
    d[16] = serialIndex;
    d[17] = 1; // one configuration
    return d;
}

} // namespace VUsb
