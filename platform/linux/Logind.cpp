/*
 * Asks logind for inhibitor locks and hands each back as a plain file descriptor. TakeInhibitor
 * opens a bus connection of its own, makes one synchronous Inhibit call and closes the connection
 * again, so the lock rests on the descriptor alone. A failure on the way, be it no bus or no
 * usable reply, ends as -1.
 */
#include "platform/linux/Logind.h"

#include "platform/linux/MessageBus.h"

#include <cerrno>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>

namespace Platform {

namespace {

constexpr int kCallTimeoutMs = 3000;

} // namespace

GDBusConnection* ConnectSystemBus()
{
    // A private connection: nothing of it outlives this call.
    return ConnectMessageBus(EMessageBus::System);
}

std::string InhibitorOwnerName()
{
    const char* name = g_get_prgname();
    return name ? name : program_invocation_short_name;
}

int TakeInhibitor(const char* what, const char* mode, const std::string& who, const char* why)
{
    GDBusConnection* bus = ConnectSystemBus();
    if (!bus)
        return -1;
    GUnixFDList* fds = nullptr;
    GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
        bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "Inhibit",
        g_variant_new("(ssss)", what, who.c_str(), why, mode), G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE,
        kCallTimeoutMs, nullptr, &fds, nullptr, nullptr);
    int fd = -1;
    // The reply holds only an index; the descriptor itself travels in the list beside it, so both
    // are needed.
    if (reply && fds) {
        gint32 index = -1;
        g_variant_get(reply, "(h)", &index);
        fd = g_unix_fd_list_get(fds, index, nullptr); // our own duplicate
    }
    if (reply)
        g_variant_unref(reply);
    if (fds)
        g_object_unref(fds);
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    return fd;
}

} // namespace Platform
