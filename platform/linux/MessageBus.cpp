/*
 * Looks up the bus address first and then connects to it directly, instead of taking GLib's shared
 * connection, so that the address can be inspected before use and the caller can close what it
 * gets.
 */
#include "platform/linux/MessageBus.h"

#include <gio/gio.h>

namespace Platform {

GDBusConnection* ConnectMessageBus(EMessageBus which)
{
    gchar* address = g_dbus_address_get_for_bus_sync(
        which == EMessageBus::System ? G_BUS_TYPE_SYSTEM : G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!address)
        return nullptr;
    GDBusConnection* bus = nullptr;
    if (!g_str_has_prefix(address, "autolaunch:"))
        bus = g_dbus_connection_new_for_address_sync(
            address,
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
    g_free(address);
    return bus;
}

} // namespace Platform
