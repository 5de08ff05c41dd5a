#pragma once

#include <chrono>
#include <functional>

namespace TestSupport {

// Runs the GUI event loop (events, pending events, timers) until `done` is true
// or `limit` has passed; returns whether `done` became true. Use generous limits:
// they bound a broken test, they do not measure speed.
bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20));

// Runs the event loop for a while, handling whatever arrives. For checking
// that something does NOT happen; never a way to wait for something.
void RunFor(std::chrono::milliseconds span);

} // namespace TestSupport
