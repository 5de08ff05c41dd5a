#pragma once
// What the system watcher needs of the window layer.

#include "platform/Windows.h"

#include <functional>
#include <memory>
#include <string>

namespace Platform {

// Any thread: queues `message` for every window that exists now (GUI thread, posting order).
void Broadcast(UINT message, WPARAM wParam, LPARAM lParam);
// Any thread: runs `work` on the GUI thread, in line with the posted messages.
void PostToGui(std::function<void()> work);

// Watches the bus folder (inotify) and logind's PrepareForSleep on a thread of its own, and
// the maker's USB devices (libusb's hotplug), and turns them into WM_DEVICECHANGE and
// WM_POWERBROADCAST broadcasts. The destructor waits at
// most 1 s for that thread; one still in a call to the system bus then ends by itself.
class CSystemWatch
{
public:
    CSystemWatch(std::string folder, std::string owner);
    ~CSystemWatch();
    CSystemWatch(const CSystemWatch&) = delete;
    CSystemWatch& operator=(const CSystemWatch&) = delete;

private:
    struct Impl;
    std::shared_ptr<Impl> m;
};

} // namespace Platform
