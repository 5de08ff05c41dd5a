// Suspend, resume and inhibitor locks against a stand-in logind on a private message bus.
#include "platform/Windows.h"
#include "tests/support/TempBus.h"
#include "tests/support/WxTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <future>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <mutex>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

using namespace std::chrono_literals;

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

struct Lock
{
    std::string what, mode;
    int readEnd; // reaches end of file once every holder has closed the lock
};

// A message bus of our own with a logind that grants every inhibitor lock.
class CFakeLogind
{
public:
    bool Start()
    {
        int out[2];
        if (::pipe(out) != 0)
            return false;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        const char* argv[] = {"dbus-daemon", "--session", "--nofork", "--print-address", nullptr};
        const int rc =
            posix_spawnp(&m_daemon, "dbus-daemon", &actions, nullptr, const_cast<char**>(argv), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        if (rc != 0) {
            ::close(out[0]);
            return false;
        }
        char address[512] = {};
        std::size_t used = 0;
        while (used + 1 < sizeof address) {
            const ssize_t n = ::read(out[0], address + used, sizeof address - 1 - used);
            if (n <= 0 || std::memchr(address + used, '\n', std::size_t(n)))
                break;
            used += std::size_t(n);
        }
        ::close(out[0]);
        m_address = address;
        m_address.erase(m_address.find_last_not_of("\n") + 1);
        if (m_address.empty())
            return false;
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", m_address.c_str(), 1);
        m_context = g_main_context_new();
        m_loop = g_main_loop_new(m_context, FALSE);
        std::promise<void> ready;
        m_thread = std::thread([this, &ready] {
            g_main_context_push_thread_default(m_context);
            m_bus = g_dbus_connection_new_for_address_sync(
                m_address.c_str(),
                GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                     G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, nullptr, nullptr);
            if (m_bus) {
                GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
                static const GDBusInterfaceVTable vtable = {&CFakeLogind::OnCall, nullptr, nullptr, {}};
                g_dbus_connection_register_object(m_bus, "/org/freedesktop/login1", node->interfaces[0],
                                                  &vtable, this, nullptr, nullptr);
                g_dbus_node_info_unref(node);
                GVariant* owned = g_dbus_connection_call_sync(
                    m_bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                    "RequestName", g_variant_new("(su)", "org.freedesktop.login1", 0u), nullptr,
                    G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
                if (owned)
                    g_variant_unref(owned);
            }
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

    ~CFakeLogind()
    {
        if (m_loop) {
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
        for (const Lock& l : m_locks)
            ::close(l.readEnd);
        if (m_daemon > 0) {
            ::kill(m_daemon, SIGTERM);
            ::waitpid(m_daemon, nullptr, 0);
        }
        ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    }

    void PrepareForSleep(bool sleeping)
    {
        g_dbus_connection_emit_signal(m_bus, nullptr, "/org/freedesktop/login1",
                                      "org.freedesktop.login1.Manager", "PrepareForSleep",
                                      g_variant_new("(b)", sleeping), nullptr);
        g_dbus_connection_flush_sync(m_bus, nullptr, nullptr);
    }

    std::vector<Lock> Locks()
    {
        std::lock_guard lock(m_lock);
        return m_locks;
    }

    // Whether the lock has been let go by everybody who held it.
    static bool Released(const Lock& l)
    {
        pollfd p{l.readEnd, POLLIN, 0};
        return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLIN));
    }

private:
    static void OnCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                       GVariant* parameters, GDBusMethodInvocation* invocation, gpointer p)
    {
        auto* self = static_cast<CFakeLogind*>(p);
        if (g_strcmp0(method, "Inhibit") != 0)
            return;
        const gchar *what, *who, *why, *mode;
        g_variant_get(parameters, "(&s&s&s&s)", &what, &who, &why, &mode);
        int ends[2];
        if (::pipe(ends) != 0)
            return;
        GUnixFDList* fds = g_unix_fd_list_new();
        const gint index = g_unix_fd_list_append(fds, ends[1], nullptr);
        ::close(ends[1]);
        {
            std::lock_guard lock(self->m_lock);
            self->m_locks.push_back({what, mode, ends[0]});
        }
        g_dbus_method_invocation_return_value_with_unix_fd_list(invocation, g_variant_new("(h)", index), fds);
        g_object_unref(fds);
    }

    pid_t m_daemon = 0;
    std::string m_address;
    GMainContext* m_context = nullptr;
    GMainLoop* m_loop = nullptr;
    GDBusConnection* m_bus = nullptr;
    std::thread m_thread;
    std::mutex m_lock;
    std::vector<Lock> m_locks;
};

std::mutex g_lock;
std::vector<WPARAM> g_power;

LRESULT Procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_POWERBROADCAST) {
        std::lock_guard lock(g_lock);
        g_power.push_back(wParam);
        return TRUE;
    }
    return DefWindowProcA(window, message, wParam, lParam);
}

std::vector<WPARAM> Power()
{
    std::lock_guard lock(g_lock);
    return g_power;
}

class Logind : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!fake.Start())
            GTEST_SKIP() << "no dbus-daemon to stand in for the system bus";
    }
    CTempBus bus;
    CFakeLogind fake;
};

} // namespace

TEST_F(Logind, SuspendAndResumeReachTheWindowsWhichHoldOffSleepUntilTheyHaveHeard)
{
    WNDCLASSA wc{};
    wc.lpfnWndProc = Procedure;
    wc.lpszClassName = "PowerWindow";
    ASSERT_NE(RegisterClassA(&wc), 0);
    HWND window = CreateWindowExA(0, "PowerWindow", "NULL", WS_OVERLAPPEDWINDOW, 0, 0, 200, 150, nullptr,
                                  nullptr, nullptr, nullptr);
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(TestSupport::RunUntil([&] { return fake.Locks().size() == 1; }));
    const Lock delay = fake.Locks()[0];
    EXPECT_EQ(delay.what, "sleep");
    EXPECT_EQ(delay.mode, "delay");
    EXPECT_FALSE(CFakeLogind::Released(delay));

    fake.PrepareForSleep(true);
    ASSERT_TRUE(TestSupport::RunUntil([] { return Power().size() == 1; }));
    EXPECT_EQ(Power()[0], PBT_APMSUSPEND);
    EXPECT_TRUE(TestSupport::RunUntil([&] { return CFakeLogind::Released(delay); }));

    fake.PrepareForSleep(false);
    ASSERT_TRUE(TestSupport::RunUntil([] { return Power().size() == 2; }));
    EXPECT_EQ(Power()[1], PBT_APMRESUMEAUTOMATIC);
    ASSERT_TRUE(TestSupport::RunUntil([&] { return fake.Locks().size() == 2; }));
    EXPECT_EQ(fake.Locks()[1].mode, "delay");

    DestroyWindow(window);
    EXPECT_TRUE(TestSupport::RunUntil([&] { return CFakeLogind::Released(fake.Locks()[1]); }));
    UnregisterClassA("PowerWindow", nullptr);
}

TEST_F(Logind, KeepingTheSystemAwakeHoldsASleepBlockLockUntilAllowedAgain)
{
    SetThreadExecutionState(ES_CONTINUOUS | ES_SYSTEM_REQUIRED);
    ASSERT_EQ(fake.Locks().size(), 1u);
    const Lock awake = fake.Locks()[0];
    EXPECT_EQ(awake.what, "sleep");
    EXPECT_EQ(awake.mode, "block");
    SetThreadExecutionState(ES_CONTINUOUS | ES_SYSTEM_REQUIRED);
    EXPECT_EQ(fake.Locks().size(), 1u) << "one lock however often it is asked for";
    EXPECT_FALSE(CFakeLogind::Released(awake));
    SetThreadExecutionState(ES_CONTINUOUS);
    EXPECT_TRUE(TestSupport::RunUntil([&] { return CFakeLogind::Released(awake); }));
}

// A system bus that takes the connection and never answers: the watcher hangs in its first call
// to it. The last window goes without waiting for that call.
TEST(SystemBus, LastWindowGoesWhileTheSystemBusDoesNotAnswer)
{
    CTempBus bus;
    const std::string path = bus.Folder() + "/mute-system-bus";
    const int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(server, 4), 0);
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + path).c_str(), 1);
    // Lets the watcher's call fail, so that it ends.
    auto answerNothing = [server] {
        const int connection = ::accept(server, nullptr, nullptr);
        if (connection >= 0)
            ::close(connection);
    };

    WNDCLASSA wc{};
    wc.lpfnWndProc = Procedure;
    wc.lpszClassName = "MuteBusWindow";
    ASSERT_NE(RegisterClassA(&wc), 0);
    HWND window = CreateWindowExA(0, "MuteBusWindow", "NULL", WS_OVERLAPPEDWINDOW, 0, 0, 200, 150, nullptr,
                                  nullptr, nullptr, nullptr);
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(TestSupport::RunUntil([&] {
        pollfd p{server, POLLIN, 0};
        return ::poll(&p, 1, 0) > 0;
    })) << "the watcher calls the system bus";

    std::promise<void> destroyed;
    std::atomic<bool> rescued{false};
    std::thread watchdog([&, gone = destroyed.get_future()] {
        if (gone.wait_for(20s) != std::future_status::ready) {
            rescued = true;
            answerNothing();
        }
    });
    DestroyWindow(window);
    destroyed.set_value();
    watchdog.join();
    if (!rescued)
        answerNothing();
    ::close(server);
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    UnregisterClassA("MuteBusWindow", nullptr);
    EXPECT_FALSE(rescued) << "the last window waited for the system bus";
}
