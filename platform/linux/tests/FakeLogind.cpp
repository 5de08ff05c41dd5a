/*
 * Serves a small part of logind's D-Bus interface from a thread that has its own GLib main
 * context. Start() brings up the bus, has that thread connect and register the object, and waits
 * until this is done. Calls of Inhibit then arrive on the thread in OnCall, which makes a pipe,
 * hands the write end to the caller and keeps the read end in m_locks; Released() polls that read
 * end. The list is shared between the serving thread and the callers of Locks(), so m_lock guards
 * it.
 */
#include "platform/linux/tests/FakeLogind.h"

#include <cstdlib>
#include <cstring>
#include <future>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <poll.h>
#include <unistd.h>

namespace {

constexpr const char* kIntrospection = R"(
<node>
  <interface name="org.freedesktop.login1.Manager">
    <method name="Inhibit">
      <arg type="s" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/>
      <arg type="h" direction="out"/>
    </method>
    <signal name="PrepareForSleep"><arg type="b"/></signal>
  </interface>
</node>)";

} // namespace

bool CFakeLogind::Start()
{
    if (!m_daemon.Start())
        return false;
    m_address = m_daemon.Address();
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", m_address.c_str(), 1);
    m_context = g_main_context_new();
    m_loop = g_main_loop_new(m_context, FALSE);
    std::promise<void> ready;
    m_thread = std::thread([this, &ready] {
        // Must come before the registration: GDBus delivers method calls in the context that is
        // the thread's default when the object is registered, so OnCall runs in m_loop on this
        // thread.
        g_main_context_push_thread_default(m_context);
        m_bus = g_dbus_connection_new_for_address_sync(
            m_address.c_str(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        if (m_bus) {
            GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
            static const GDBusInterfaceVTable vtable = {&CFakeLogind::OnCall, nullptr, nullptr, {}};
            g_dbus_connection_register_object(m_bus, "/org/freedesktop/login1", node->interfaces[0], &vtable,
                                              this, nullptr, nullptr);
            g_dbus_node_info_unref(node);
            // The name is asked for after the object is registered, so whoever finds the name on
            // the bus finds the object too.
            GVariant* owned = g_dbus_connection_call_sync(
                m_bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                g_variant_new("(su)", "org.freedesktop.login1", 0u), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
                nullptr, nullptr);
            if (owned)
                g_variant_unref(owned);
        }
        // Set on failure as well, or Start() would wait for ever; m_bus is written before it, so
        // Start() may read it after the wait.
        ready.set_value();
        g_main_loop_run(m_loop);
        if (m_bus) {
            g_dbus_connection_close_sync(m_bus, nullptr, nullptr);
            g_object_unref(m_bus);
        }
        g_main_context_pop_thread_default(m_context);
    });
    ready.get_future().wait();
    return m_bus != nullptr;
}

CFakeLogind::~CFakeLogind()
{
    if (m_loop) {
        // Start() may return before the loop runs, and a direct quit would then be lost; as a
        // source in the context it waits until the loop gets to it.
        g_main_context_invoke(
            m_context,
            [](gpointer loop) -> gboolean {
                g_main_loop_quit(static_cast<GMainLoop*>(loop));
                return G_SOURCE_REMOVE;
            },
            m_loop);
        m_thread.join();
        g_main_loop_unref(m_loop);
        g_main_context_unref(m_context);
    }
    // Only after the join, when OnCall can add no more. Copies from Locks() share these
    // descriptors and are of no use afterwards.
    for (const CInhibitorLock& l : m_locks)
        ::close(l.readEnd);
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

void CFakeLogind::PrepareForSleep(bool sleeping)
{
    g_dbus_connection_emit_signal(m_bus, nullptr, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                  "PrepareForSleep", g_variant_new("(b)", sleeping), nullptr);
    // Emitting only queues the signal; the flush sends it out before the return, but waits for no
    // listener.
    g_dbus_connection_flush_sync(m_bus, nullptr, nullptr);
}

std::vector<CInhibitorLock> CFakeLogind::Locks()
{
    std::lock_guard lock(m_lock);
    return m_locks;
}

bool CFakeLogind::Released(const CInhibitorLock& l)
{
    // With a timeout of 0 this only looks: a pipe reports POLLHUP once its last write end,
    // duplicates included, is closed.
    pollfd p{l.readEnd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLIN));
}

void CFakeLogind::OnCall(GDBusConnection*, const char*, const char*, const char*, const char* method,
                         GVariant* parameters, GDBusMethodInvocation* invocation, void* p)
{
    auto* self = static_cast<CFakeLogind*>(p);
    if (g_strcmp0(method, "Inhibit") != 0)
        return;
    const gchar *what, *who, *why, *mode;
    // "&s" lends pointers into parameters; the strings in m_locks are copies.
    g_variant_get(parameters, "(&s&s&s&s)", &what, &who, &why, &mode);
    int ends[2];
    if (::pipe(ends) != 0)
        return;
    GUnixFDList* fds = g_unix_fd_list_new();
    // The list duplicates the descriptor, so our own write end has to be closed, or the pipe would
    // never hang up.
    const gint index = g_unix_fd_list_append(fds, ends[1], nullptr);
    ::close(ends[1]);
    {
        // Recorded before the reply, so a caller that has its answer already finds the lock in
        // Locks().
        std::lock_guard lock(self->m_lock);
        self->m_locks.push_back({what, mode, ends[0]});
    }
    g_dbus_method_invocation_return_value_with_unix_fd_list(invocation, g_variant_new("(h)", index), fds);
    g_object_unref(fds);
}
