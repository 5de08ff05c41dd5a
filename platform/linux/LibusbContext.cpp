// The libusb context, its event thread and its hotplug callback.
#include "platform/linux/LibusbContext.h"

#include "platform/DriverInterface.h"

#include <cerrno>
#include <cstdio>
#include <libusb.h>
#include <map>
#include <mutex>
#include <thread>

namespace Platform::Usb {

namespace {

// An event loop whose libusb keeps failing (a kernel in trouble) pauses between tries instead
// of spinning, and says so once it has failed this many times in a row.
constexpr auto kEventErrorPause = std::chrono::milliseconds(100);
constexpr int kEventErrorsToSay = 3;

struct CShared
{
    std::mutex mu;
    std::function<void()> listener;
    std::map<int, DepartureWatcher> watchers;
    int nextId = 0;
    // Held while a hotplug callback calls out, so that Unwatch can wait for it.
    std::recursive_mutex calling;
};

CShared& Shared()
{
    static CShared* const shared = new CShared; // lasts as long as the event thread
    return *shared;
}

int OnHotplug(libusb_context*, libusb_device* device, libusb_hotplug_event event, void*)
{
    CShared& shared = Shared();
    std::lock_guard calling(shared.calling);
    std::function<void()> listener;
    std::map<int, DepartureWatcher> watchers;
    {
        std::lock_guard lock(shared.mu);
        listener = shared.listener;
        if (event == LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT)
            watchers = shared.watchers;
    }
    for (auto& [id, watcher] : watchers)
        watcher(device);
    if (listener)
        listener();
    return 0; // stay registered
}

libusb_context* Start()
{
    libusb_context* context = nullptr;
    // A system without usbfs has no USB devices for us, which is no fault worth words.
    if (libusb_init(&context) != 0)
        return nullptr;
    if (libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG)) {
        libusb_hotplug_register_callback(
            context, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED | LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT, LIBUSB_HOTPLUG_NO_FLAGS,
            Driver::kMakerVendorId, LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY, &OnHotplug, nullptr,
            nullptr);
    }
    // Sleeps in poll() between events: completions and hotplug wake it, nothing else.
    std::thread([context] {
        int errors = 0;
        for (;;) {
            const int rc = libusb_handle_events_completed(context, nullptr);
            if (rc == 0 || rc == LIBUSB_ERROR_INTERRUPTED) {
                errors = 0;
                continue;
            }
            if (++errors == kEventErrorsToSay)
                std::fprintf(stderr, "%s: USB events keep failing (%s); trying again every %lld ms\n",
                             program_invocation_short_name, libusb_error_name(rc),
                             static_cast<long long>(kEventErrorPause.count()));
            std::this_thread::sleep_for(kEventErrorPause);
        }
    }).detach();
    return context;
}

} // namespace

libusb_context* LibusbContext()
{
    static libusb_context* const context = Start();
    return context;
}

void SetUsbChangeListener(std::function<void()> listener)
{
    CShared& shared = Shared();
    std::lock_guard lock(shared.mu);
    shared.listener = std::move(listener);
}

int WatchDepartures(DepartureWatcher watcher)
{
    CShared& shared = Shared();
    std::lock_guard lock(shared.mu);
    const int id = ++shared.nextId;
    shared.watchers.emplace(id, std::move(watcher));
    return id;
}

void UnwatchDepartures(int id)
{
    CShared& shared = Shared();
    {
        std::lock_guard lock(shared.mu);
        shared.watchers.erase(id);
    }
    // A callback that copied the watcher before it went may still be calling it.
    std::lock_guard calling(shared.calling);
}

} // namespace Platform::Usb
