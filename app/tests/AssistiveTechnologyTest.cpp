// What a screen reader meets in the program, over AT-SPI: the program itself, started as users
// start it with GTK's accessibility bridge on, on a message bus of the test's own; the test reads
// the program's accessible objects as assistive technology does (libatspi), and presses "Update"
// through them with the virtual instrument on a private USB bus.
#include "tests/support/InstrumentProcess.h"
#include "tests/support/LoggedSpawn.h"
#include "tests/support/PrivateMessageBus.h"
#include "tests/support/TempBus.h"

#include <gtest/gtest.h>

#include <atspi/atspi.h>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <sys/wait.h>
#include <thread>

using namespace std::chrono_literals;

namespace {

// The session bus, and the folder where the accessibility bus puts its socket: both the test's
// own, so that runs side by side do not meet. GTK's bridge is on for the programs started here.
class CAccessibilityEnvironment : public testing::Environment
{
public:
    void SetUp() override
    {
        char pattern[] = "/tmp/orbit-a11y-XXXXXX";
        m_runtime = ::mkdtemp(pattern);
        ::setenv("XDG_RUNTIME_DIR", m_runtime.c_str(), 1);
        if (!m_bus.Start())
            return;
        ::setenv("DBUS_SESSION_BUS_ADDRESS", m_bus.Address().c_str(), 1);
        ::unsetenv("NO_AT_BRIDGE");
        m_ready = atspi_init() == 0;
    }
    void TearDown() override
    {
        if (m_ready)
            atspi_exit();
        std::error_code ignored;
        std::filesystem::remove_all(m_runtime, ignored);
    }
    bool Ready() const { return m_ready; }

private:
    std::string m_runtime;
    CPrivateMessageBus m_bus;
    bool m_ready = false;
};
auto* const g_environment =
    static_cast<CAccessibilityEnvironment*>(testing::AddGlobalTestEnvironment(new CAccessibilityEnvironment));

// An accessible object the test holds.
using CAccessible = std::unique_ptr<AtspiAccessible, decltype(&g_object_unref)>;
CAccessible Hold(AtspiAccessible* a)
{
    return CAccessible(a, &g_object_unref);
}

std::string Take(gchar* text)
{
    std::string s = text ? text : "";
    g_free(text);
    return s;
}
std::string Name(AtspiAccessible* a)
{
    return Take(atspi_accessible_get_name(a, nullptr));
}
std::string Description(AtspiAccessible* a)
{
    return Take(atspi_accessible_get_description(a, nullptr));
}
bool Has(AtspiAccessible* a, AtspiStateType state)
{
    AtspiStateSet* states = atspi_accessible_get_state_set(a);
    const bool has = states && atspi_state_set_contains(states, state);
    if (states)
        g_object_unref(states);
    return has;
}

// The first object under `root` (itself included), depth first, that `match` accepts.
CAccessible FindUnder(AtspiAccessible* root, const std::function<bool(AtspiAccessible*)>& match)
{
    if (match(root))
        return Hold(static_cast<AtspiAccessible*>(g_object_ref(root)));
    const int count = atspi_accessible_get_child_count(root, nullptr);
    for (int i = 0; i < count; ++i) {
        CAccessible child = Hold(atspi_accessible_get_child_at_index(root, i, nullptr));
        if (!child)
            continue;
        if (CAccessible found = FindUnder(child.get(), match))
            return found;
    }
    return Hold(nullptr);
}

std::function<bool(AtspiAccessible*)> Role(AtspiRole role)
{
    return [role](AtspiAccessible* a) { return atspi_accessible_get_role(a, nullptr) == role; };
}

// Waits for `done`, asking again every few milliseconds; a bound for a broken run, never a
// speed check.
bool WaitFor(const std::function<bool()>& done, std::chrono::seconds limit = 30s)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

class AssistiveTechnologyTest : public testing::Test
{
protected:
    void SetUp() override
    {
        if (!g_environment->Ready())
            GTEST_SKIP() << "no message bus or accessibility bus to run";
        ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run the tests under Xvfb";
        m_program = SpawnLogged({ORBIT_PROGRAM}, m_log);
        ASSERT_GT(m_program, 0);
        ASSERT_TRUE(WaitFor([this] { return (m_frame = FindFrame()) != nullptr; })) << "no window on AT-SPI";
    }
    void TearDown() override
    {
        m_frame.reset();
        if (m_program > 0) {
            ::kill(m_program, SIGTERM);
            ::waitpid(m_program, nullptr, 0);
        }
        m_instrument.reset();
    }

    // The program's window, as the desktop's list of applications gives it.
    CAccessible FindFrame() const
    {
        CAccessible desktop = Hold(atspi_get_desktop(0));
        const int count = atspi_accessible_get_child_count(desktop.get(), nullptr);
        for (int i = 0; i < count; ++i) {
            CAccessible application = Hold(atspi_accessible_get_child_at_index(desktop.get(), i, nullptr));
            if (application && atspi_accessible_get_process_id(application.get(), nullptr) == guint(m_program))
                return FindUnder(application.get(), Role(ATSPI_ROLE_FRAME));
        }
        return Hold(nullptr);
    }
    CAccessible Find(const std::function<bool(AtspiAccessible*)>& match) const
    {
        return FindUnder(m_frame.get(), match);
    }
    CAccessible Button() const { return Find(Role(ATSPI_ROLE_PUSH_BUTTON)); }

    void PlugInstrument()
    {
        m_instrument = std::make_unique<CInstrumentProcess>(ORBIT_INSTRUMENT,
                                                            std::vector<std::string>{"--reboot-delay", "500"}, m_log);
        ASSERT_TRUE(m_instrument->Running());
    }

    CTempBus m_bus; // no instrument but the test's own
    std::string m_log = m_bus.Folder() + ".log";
    pid_t m_program = -1;
    CAccessible m_frame = Hold(nullptr);
    std::unique_ptr<CInstrumentProcess> m_instrument;
};

} // namespace

TEST_F(AssistiveTechnologyTest, EveryControlSaysWhatItIs)
{
    EXPECT_EQ(Name(m_frame.get()), "Kelo Orbit 3 OS Update");
    ASSERT_TRUE(WaitFor([this] { return Button() != nullptr; }));
    EXPECT_EQ(Name(Button().get()), "Update");

    CAccessible bar = Find(Role(ATSPI_ROLE_PROGRESS_BAR));
    ASSERT_TRUE(bar);
    EXPECT_EQ(Name(bar.get()), "Update progress");

    CAccessible logo = Find([](AtspiAccessible* a) {
        const AtspiRole role = atspi_accessible_get_role(a, nullptr);
        return role == ATSPI_ROLE_ICON || role == ATSPI_ROLE_IMAGE;
    });
    ASSERT_TRUE(logo);
    EXPECT_EQ(Name(logo.get()), "Kelo Orbit 3");

    // The version label reads the version as it shows it, and says what the number is.
    const std::regex version("v[0-9]+\\.[0-9]+");
    CAccessible label = Find([&version](AtspiAccessible* a) {
        return atspi_accessible_get_role(a, nullptr) == ATSPI_ROLE_LABEL && std::regex_match(Name(a), version);
    });
    ASSERT_TRUE(label);
    EXPECT_EQ(Description(label.get()), "Version of the OS this program installs");

    EXPECT_TRUE(Find([](AtspiAccessible* a) {
        return Name(a) == "Please connect your Kelo Orbit 3 to the USB port.";
    })) << "the status line";
}

// A screen reader announces the focused control: the button has the focus when it can be
// pressed, and "Done" has it when the update has been verified.
TEST_F(AssistiveTechnologyTest, PressedThroughItTheUpdateEndsWithDoneFocused)
{
    PlugInstrument();
    ASSERT_TRUE(WaitFor([this] {
        CAccessible button = Button();
        return button && Has(button.get(), ATSPI_STATE_ENABLED) && Has(button.get(), ATSPI_STATE_FOCUSED);
    })) << "Update, enabled and focused";

    CAccessible button = Button();
    AtspiAction* action = atspi_accessible_get_action_iface(button.get());
    ASSERT_NE(action, nullptr);
    EXPECT_TRUE(atspi_action_do_action(action, 0, nullptr));
    g_object_unref(action);

    // A bound for a broken run: the update takes seconds.
    EXPECT_TRUE(WaitFor(
        [this] {
            CAccessible now = Button();
            return now && Name(now.get()) == "Done" && Has(now.get(), ATSPI_STATE_FOCUSED);
        },
        120s))
        << "Done, focused";
}
