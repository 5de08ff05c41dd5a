#include "app/LauncherEntry.h"

#include <gio/gio.h>

namespace {

// The session bus, or null. An address that would start a bus of its own ("autolaunch:", where
// no session has one) counts as none: a program outside a desktop session starts no daemons.
GDBusConnection* ConnectSessionBus()
{
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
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

} // namespace

CLauncherEntry::CLauncherEntry(const std::string& desktopId) : m_uri("application://" + desktopId) { }

CLauncherEntry::~CLauncherEntry()
{
    if (!m_bus)
        return;
    // What was sent last leaves before the connection closes.
    g_dbus_connection_flush_sync(m_bus, nullptr, nullptr);
    g_dbus_connection_close_sync(m_bus, nullptr, nullptr);
    g_object_unref(m_bus);
}

void CLauncherEntry::SetProgress(double fraction, bool visible)
{
    if (!m_connected) {
        m_connected = true;
        m_bus = ConnectSessionBus();
    }
    if (!m_bus)
        return;
    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&properties, "{sv}", "progress", g_variant_new_double(fraction));
    g_variant_builder_add(&properties, "{sv}", "progress-visible", g_variant_new_boolean(visible));
    g_dbus_connection_emit_signal(m_bus, nullptr, kPath, kInterface, kSignal,
                                  g_variant_new("(sa{sv})", m_uri.c_str(), &properties), nullptr);
}
