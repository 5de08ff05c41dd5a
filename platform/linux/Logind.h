#pragma once
// systemd-logind over the system bus, through GDBus. Every call gives up quietly when no
// system bus is reachable or logind does not answer.

#include <string>

struct _GDBusConnection;

namespace Platform {

// Takes an inhibitor lock ("sleep", "idle", ... in mode "block" or "delay"). The lock lasts
// while the returned descriptor is open; -1 when it could not be taken.
int TakeInhibitor(const char* what, const char* mode, const std::string& who, const char* why);

// A private connection to the system bus, or null when none is reachable. The caller closes
// and unreferences it.
::_GDBusConnection* ConnectSystemBus();

// The name the process gives logind as the one holding its locks.
std::string InhibitorOwnerName();

} // namespace Platform
