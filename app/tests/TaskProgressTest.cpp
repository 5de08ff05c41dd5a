// The update's progress outside the window, as the desktop receives it. On Linux: the launcher
// entry's signal on a session bus of the test's own, read as a dock reads it. On Windows: the
// task bar button's progress, as far as Wine has one.
#include "app/tests/DialogFixture.h"

#ifdef _WIN32

#include "app/TaskProgress.h"

#include <wx/appprogress.h>

// Wine has no task bar to show the progress on: this shows that the program finds the task bar
// button's interface, and that showing and taking away the progress asks nothing else of it.
TEST_F(DialogTest, ProgressGoesToTheTaskBarButton)
{
    Open();
    ASSERT_TRUE(TestSupport::RunUntil([this] { return m_frame->IsShownOnScreen(); }));
    wxAppProgressIndicator button(m_frame);
    RecordProperty("task_bar_button", button.IsAvailable() ? "available" : "unavailable");
    CTaskProgress progress(m_frame);
    for (const int percent : {0, 60, 100}) {
        progress.Show(percent);
        EXPECT_TRUE(progress.IsShown()) << percent;
    }
    progress.Hide();
    EXPECT_FALSE(progress.IsShown());
}

#else

#include "app/LauncherEntry.h"
#include "tests/support/PrivateMessageBus.h"

#include <gio/gio.h>

using namespace std::chrono_literals;

namespace {

struct CEntryUpdate
{
    std::string application;
    double progress = -1;
    bool visible = false;
};

// Every launcher entry update sent on the bus, in order. The signals arrive through the GUI
// thread's event loop.
class CLauncherEntryWatch
{
public:
    explicit CLauncherEntryWatch(const std::string& address)
    {
        m_bus = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        if (m_bus)
            m_subscription = g_dbus_connection_signal_subscribe(
                m_bus, nullptr, CLauncherEntry::kInterface, CLauncherEntry::kSignal, nullptr, nullptr,
                G_DBUS_SIGNAL_FLAGS_NONE, &CLauncherEntryWatch::OnUpdate, this, nullptr);
    }
    ~CLauncherEntryWatch()
    {
        if (!m_bus)
            return;
        g_dbus_connection_signal_unsubscribe(m_bus, m_subscription);
        g_dbus_connection_close_sync(m_bus, nullptr, nullptr);
        g_object_unref(m_bus);
    }
    CLauncherEntryWatch(const CLauncherEntryWatch&) = delete;
    CLauncherEntryWatch& operator=(const CLauncherEntryWatch&) = delete;

    bool Connected() const { return m_bus != nullptr; }
    const std::vector<CEntryUpdate>& Updates() const { return m_updates; }
    // Waits for the latest update to show `visible` at `progress` (any progress when hidden).
    bool WaitFor(bool visible, double progress)
    {
        return TestSupport::RunUntil([&] {
            if (m_updates.empty())
                return false;
            const CEntryUpdate& last = m_updates.back();
            return last.visible == visible && (!visible || std::abs(last.progress - progress) < 1e-9);
        });
    }

private:
    static void OnUpdate(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                         GVariant* parameters, gpointer self)
    {
        const gchar* application = nullptr;
        GVariant* properties = nullptr;
        g_variant_get(parameters, "(&s@a{sv})", &application, &properties);
        CEntryUpdate update{application};
        g_variant_lookup(properties, "progress", "d", &update.progress);
        gboolean visible = FALSE;
        g_variant_lookup(properties, "progress-visible", "b", &visible);
        update.visible = visible;
        g_variant_unref(properties);
        static_cast<CLauncherEntryWatch*>(self)->m_updates.push_back(update);
    }

    GDBusConnection* m_bus = nullptr;
    guint m_subscription = 0;
    std::vector<CEntryUpdate> m_updates;
};

// The session bus the dialog finds, for one test.
class CSessionBus
{
public:
    bool Start()
    {
        if (!m_bus.Start())
            return false;
        ::setenv("DBUS_SESSION_BUS_ADDRESS", m_bus.Address().c_str(), 1);
        return true;
    }
    ~CSessionBus() { ::unsetenv("DBUS_SESSION_BUS_ADDRESS"); }
    const std::string& Address() const { return m_bus.Address(); }

private:
    CPrivateMessageBus m_bus;
};

const std::string kApplication = "application://" ORBIT_APP_ID ".desktop";

} // namespace

TEST_F(UpdateRunningTest, ProgressShowsOnTheLauncherEntryFromThePressToTheEnd)
{
    CSessionBus session;
    if (!session.Start())
        GTEST_SKIP() << "no dbus-daemon";
    CLauncherEntryWatch dock(session.Address());
    ASSERT_TRUE(dock.Connected());

    StartUpdate();
    EXPECT_TRUE(dock.WaitFor(true, 0)) << "shown from the press";
    m_frame->SetProgress(60);
    EXPECT_TRUE(dock.WaitFor(true, 0.6));
    m_frame->UpdateDone(); // as the application passes on the engine's verified update
    EXPECT_TRUE(dock.WaitFor(false, 0)) << "taken away at the end";
    for (const CEntryUpdate& update : dock.Updates())
        EXPECT_EQ(update.application, kApplication);
}

TEST_F(UpdateRunningTest, ProgressLeavesTheLauncherEntryWhenTheWindowCloses)
{
    CSessionBus session;
    if (!session.Start())
        GTEST_SKIP() << "no dbus-daemon";
    CLauncherEntryWatch dock(session.Address());
    StartUpdate();
    m_frame->SetProgress(30);
    ASSERT_TRUE(dock.WaitFor(true, 0.3));
    const CExpectBox yes(m_frame, "Kelo Update Tool", kQuestion, kQuitButtons, 0, wxID_YES);
    wxTEST_DIALOG(m_frame->Close(), yes);
    ASSERT_TRUE(WaitGone());
    EXPECT_TRUE(dock.WaitFor(false, 0)) << "a dock shows no progress of a program that ended";
}

#endif
