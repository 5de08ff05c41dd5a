#pragma once

namespace Vask::Port {

// How long every protocol client waits for the instrument's reply to a request (20 s): one
// constant for the whole program, defined in ReplyTimeout.cpp. The fault tests build a copy
// of the program that links a shorter one (CMake option ORBIT_FAULT_TESTS), so that a silent
// instrument is given up on in seconds; the program itself has no way to change it.
extern const unsigned kReplyTimeoutMs;

} // namespace Vask::Port
