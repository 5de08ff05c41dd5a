#pragma once
// The process's one libusb context, and the one thread of this layer that handles its events:
// every transfer's completion and every hotplug callback runs there. It starts on first use
// and lasts as long as the process (a handle may be closed while the process ends).

#include <functional>

struct libusb_context;
struct libusb_device;

namespace Platform::Usb {

// Any thread. The context, or null when libusb cannot start here: then no USB device exists
// for this process.
libusb_context* LibusbContext();

// Told of every arrival and removal of one of the maker's USB devices, on the event thread.
// One listener (the system watch); an empty one stops it. Any thread.
void SetUsbChangeListener(std::function<void()> listener);

// A device that has left: handles on it learn of it even with no transfer in flight. The
// watcher is called on the event thread with the departed device; it must not call libusb's
// synchronous functions. Any thread; returns an id for UnwatchDepartures, which waits for a
// call under way to end (never from the event thread).
using DepartureWatcher = std::function<void(libusb_device*)>;
int WatchDepartures(DepartureWatcher watcher);
void UnwatchDepartures(int id);

} // namespace Platform::Usb
