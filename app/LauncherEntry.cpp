/*
 * Broadcasts progress as a D-Bus signal over a connection that the first SetProgress opens and the
 * destructor flushes and closes.
 */
#include "app/LauncherEntry.h"

#include "platform/linux/MessageBus.h"

#include <gio/gio.h>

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
    // The flag is set whatever the outcome, so a failed connection is not retried and later calls
    // end at the null check.
    if (!m_connected) {
        m_connected = true;
        m_bus = Platform::ConnectMessageBus(Platform::EMessageBus::Session);
    }
    if (!m_bus)
        return;
    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&properties, "{sv}", "progress", g_variant_new_double(fraction));
    g_variant_builder_add(&properties, "{sv}", "progress-visible", g_variant_new_boolean(visible));
    // The null destination makes it a broadcast. g_variant_new consumes the builder and the emit
    // takes the floating variant, so neither is released here.
    g_dbus_connection_emit_signal(m_bus, nullptr, kPath, kInterface, kSignal,
                                  g_variant_new("(sa{sv})", m_uri.c_str(), &properties), nullptr);
}
