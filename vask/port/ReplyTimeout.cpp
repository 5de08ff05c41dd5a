// The reply time-out, alone in its file: a copy of the program for tests links this file
// compiled with a shorter ORBIT_REPLY_TIMEOUT_MS, and the library's copy is then left out.
#include "vask/port/ReplyTimeout.h"

#ifndef ORBIT_REPLY_TIMEOUT_MS
#define ORBIT_REPLY_TIMEOUT_MS 20000
#endif

namespace Vask::Port {

const unsigned kReplyTimeoutMs = ORBIT_REPLY_TIMEOUT_MS;

} // namespace Vask::Port
