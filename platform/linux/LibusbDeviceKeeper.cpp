// A USB device handle's keeper thread: what must not run on libusb's event thread (clearing a
// halted endpoint, a synchronous request) and what waits for its time (a request held after a
// transaction error, the interrupt endpoint's next read after one).
#include "platform/linux/LibusbDevice.h"

#include <libusb.h>

namespace Platform::Usb {

void CLibusbDevice::KeeperMain()
{
    std::unique_lock lock(m_lock);
    while (m_state != State::Closed) {
        if (!m_halts.empty() && m_state == State::Open) {
            ClearHaltNow(lock, *m_halts.begin());
            continue;
        }
        // What is done may set the next time (a retry that failed again): look once more.
        bool acted = false;
        const std::optional<Clock::time_point> next = KeepDueLocked(Clock::now(), acted);
        if (acted)
            continue;
        if (next)
            m_keeperWake.wait_until(lock, *next);
        else
            m_keeperWake.wait(lock);
    }
}

void CLibusbDevice::ClearHaltNow(std::unique_lock<std::mutex>& lock, uint8_t endpoint)
{
    // Outside the lock: a control request to the device, which the event thread completes.
    lock.unlock();
    const int rc = libusb_clear_halt(m_handle, endpoint);
    lock.lock();
    // Left halted when the clear failed: the pipe's next transfer stalls and it is tried again.
    m_halts.erase(endpoint);
    if (rc == LIBUSB_ERROR_NO_DEVICE) {
        GoneLocked();
        return;
    }
    if (endpoint == m_interruptIn)
        StartInterruptLocked();
    for (Pipe pipe : {Pipe::Read, Pipe::Write})
        if (EndpointOf(pipe) == endpoint)
            SubmitNextLocked(pipe);
}

std::optional<Clock::time_point> CLibusbDevice::KeepDueLocked(Clock::time_point now, bool& acted)
{
    std::optional<Clock::time_point> next;
    auto soonest = [&](Clock::time_point at) {
        if (!next || at < *next)
            next = at;
    };
    for (std::size_t pipe = 0; pipe < m_lines.size(); ++pipe) {
        auto& line = m_lines[pipe];
        if (line.empty() || line.front()->stage != Stage::Held)
            continue;
        if (line.front()->heldUntil > now) {
            soonest(line.front()->heldUntil);
            continue;
        }
        // The device stayed: the transaction error was its own.
        CompleteLocked(*line.front(), ERROR_GEN_FAILURE, 0);
        line.pop_front();
        SubmitNextLocked(Pipe(pipe));
        acted = true;
    }
    if (m_interruptRetryAt) {
        if (*m_interruptRetryAt > now) {
            soonest(*m_interruptRetryAt);
        } else {
            m_interruptRetryAt.reset();
            StartInterruptLocked();
            acted = true;
        }
    }
    return next;
}

} // namespace Platform::Usb
