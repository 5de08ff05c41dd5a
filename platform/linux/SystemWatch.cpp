// The bus folder and logind, watched from a GLib main loop on a thread of its own; USB devices
// through libusb's hotplug, on its event thread.
#include "platform/linux/SystemWatch.h"
#include "platform/linux/BusFolder.h"
#include "platform/linux/BusProtocol.h"
#include "platform/linux/LibusbContext.h"
#include "platform/linux/Logind.h"

#include <condition_variable>
#include <gio/gio.h>
#include <glib-unix.h>
#include <mutex>
#include <sys/inotify.h>
#include <thread>
#include <unistd.h>

namespace Platform {

namespace {

// How long the last window's going waits for the watcher to stop. It may be in a call to the
// system bus, which can take seconds; past this it stops on its own, in the background.
constexpr auto kStopLimit = std::chrono::seconds(1);

} // namespace

struct CSystemWatch::Impl : std::enable_shared_from_this<CSystemWatch::Impl>
{
    Impl(std::string folder, std::string owner) : folder(std::move(folder)), owner(std::move(owner))
    {
        context = g_main_context_new();
        loop = g_main_loop_new(context, FALSE);
    }
    ~Impl()
    {
        g_main_loop_unref(loop);
        g_main_context_unref(context);
        ReleaseDelay();
    }

    void Main();
    void Watch();
    static gboolean OnInotify(gint fd, GIOCondition, gpointer self);
    static void OnPrepareForSleep(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                                  GVariant* parameters, gpointer self);

    // logind waits for this lock before a sleep, so the windows can handle the suspend first.
    void TakeDelay()
    {
        const int fd = TakeInhibitor("sleep", "delay", owner, "Devices are closed before the system sleeps");
        std::lock_guard lock(delayLock);
        if (delayFd >= 0)
            ::close(delayFd);
        delayFd = fd;
    }
    void ReleaseDelay()
    {
        std::lock_guard lock(delayLock);
        if (delayFd >= 0)
            ::close(delayFd);
        delayFd = -1;
    }

    const std::string folder;
    const std::string owner;
    GMainContext* context;
    GMainLoop* loop;
    int inotifyFd = -1;
    std::mutex delayLock;
    int delayFd = -1;
    std::thread thread;
    std::mutex stopLock;
    std::condition_variable stopped;
    bool ended = false; // stopLock
};

void CSystemWatch::Impl::Watch()
{
    // A refused folder is not watched (enumeration says why); the watch is on the very folder
    // that was checked, reached through its descriptor.
    const int dir = VUsb::OpenBusFolder(folder);
    if (dir < 0)
        return;
    inotify_add_watch(inotifyFd, ("/proc/self/fd/" + std::to_string(dir)).c_str(),
                      IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF |
                          IN_ONLYDIR);
    ::close(dir);
}

gboolean CSystemWatch::Impl::OnInotify(gint fd, GIOCondition, gpointer p)
{
    auto* self = static_cast<Impl*>(p);
    alignas(inotify_event) char buffer[16 * 1024];
    bool changed = false;
    bool lost = false;
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0)
            break;
        for (ssize_t at = 0; at + ssize_t(sizeof(inotify_event)) <= n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            at += ssize_t(sizeof(inotify_event) + event->len);
            if (event->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_Q_OVERFLOW)) {
                lost = (event->mask & IN_Q_OVERFLOW) == 0 || lost;
                changed = true;
                continue;
            }
            // Only device nodes count; other files in the folder are not devices.
            if (event->len && VUsb::NodeClass(event->name)) {
                Broadcast(WM_DEVICECHANGE, DBT_DEVNODES_CHANGED, 0);
            }
        }
    }
    if (lost)
        self->Watch(); // the folder went away: make it again and watch the new one
    if (changed)
        Broadcast(WM_DEVICECHANGE, DBT_DEVNODES_CHANGED, 0);
    return G_SOURCE_CONTINUE;
}

void CSystemWatch::Impl::OnPrepareForSleep(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                           const gchar*, GVariant* parameters, gpointer p)
{
    auto* self = static_cast<Impl*>(p);
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)")))
        return;
    gboolean sleeping = FALSE;
    g_variant_get(parameters, "(b)", &sleeping);
    if (sleeping) {
        Broadcast(WM_POWERBROADCAST, PBT_APMSUSPEND, 0);
        // Once the windows have had the suspend message, the system may go to sleep.
        std::weak_ptr<Impl> weak = self->shared_from_this();
        PostToGui([weak] {
            if (auto watch = weak.lock())
                watch->ReleaseDelay();
        });
    } else {
        self->TakeDelay();
        Broadcast(WM_POWERBROADCAST, PBT_APMRESUMEAUTOMATIC, 0);
    }
}

void CSystemWatch::Impl::Main()
{
    g_main_context_push_thread_default(context);

    GSource* source = nullptr;
    if (inotifyFd >= 0) {
        source = g_unix_fd_source_new(inotifyFd, G_IO_IN);
        g_source_set_callback(source, reinterpret_cast<GSourceFunc>(reinterpret_cast<void (*)()>(&OnInotify)),
                              this, nullptr);
        g_source_attach(source, context);
    }

    // Power broadcasts exist only where logind is reachable on the system bus.
    GDBusConnection* bus = ConnectSystemBus();
    guint subscription = 0;
    if (bus) {
        subscription = g_dbus_connection_signal_subscribe(
            bus, "org.freedesktop.login1", "org.freedesktop.login1.Manager", "PrepareForSleep",
            "/org/freedesktop/login1", nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &OnPrepareForSleep, this, nullptr);
        // A round trip after the subscription: the bus has the match rule before we go on.
        if (GVariant* id = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                       "org.freedesktop.DBus", "GetId", nullptr, nullptr,
                                                       G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, nullptr))
            g_variant_unref(id);
        TakeDelay();
    }

    g_main_loop_run(loop);

    if (bus) {
        g_dbus_connection_signal_unsubscribe(bus, subscription);
        g_dbus_connection_close_sync(bus, nullptr, nullptr);
        g_object_unref(bus);
    }
    if (source) {
        g_source_destroy(source);
        g_source_unref(source);
    }
    if (inotifyFd >= 0)
        ::close(inotifyFd);
    // Let the connection's last callbacks run before the context goes.
    while (g_main_context_iteration(context, FALSE)) { }
    g_main_context_pop_thread_default(context);
}

CSystemWatch::CSystemWatch(std::string folder, std::string owner)
    : m(std::make_shared<Impl>(std::move(folder), std::move(owner)))
{
    // The folder is watched before the first window exists: no change after it can be missed.
    m->inotifyFd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (m->inotifyFd >= 0)
        m->Watch();
    // USB arrivals and removals come as the folder's changes do.
    Usb::SetUsbChangeListener([] { Broadcast(WM_DEVICECHANGE, DBT_DEVNODES_CHANGED, 0); });
    Usb::LibusbContext();
    // The thread keeps the watcher alive for as long as it runs, also past our destructor.
    m->thread = std::thread([self = m] {
        self->Main();
        std::lock_guard lock(self->stopLock);
        self->ended = true;
        self->stopped.notify_all();
    });
}

CSystemWatch::~CSystemWatch()
{
    Usb::SetUsbChangeListener({});
    g_main_context_invoke(
        m->context,
        [](gpointer loop) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
        },
        m->loop);
    bool ended;
    {
        std::unique_lock lock(m->stopLock);
        ended = m->stopped.wait_for(lock, kStopLimit, [&] { return m->ended; });
    }
    if (ended)
        m->thread.join();
    else
        m->thread.detach();
    m->ReleaseDelay();
}

} // namespace Platform
