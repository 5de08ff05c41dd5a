#pragma once
// Connections to the D-Bus message buses, through GDBus.

struct _GDBusConnection;

namespace Platform {

enum class EMessageBus
{
    System,
    Session,
};

// A private connection to the bus, or null when none is reachable. An address that would start
// a bus of its own ("autolaunch:", where no session has one) counts as none: a program outside
// a desktop session starts no daemons. The caller closes and unreferences it. Any thread.
::_GDBusConnection* ConnectMessageBus(EMessageBus which);

} // namespace Platform
