// Suspend, resume and inhibitor locks against a stand-in logind on a private message bus.
#include "platform/Windows.h"
#include "platform/linux/tests/FakeLogind.h"
#include "tests/support/TempBus.h"
#include "tests/support/WxTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <future>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

// Guards g_power, the wParam of each WM_POWERBROADCAST in the order of arrival. Read it through
// Power(), which returns a copy made under the lock.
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
        // A skip in SetUp() keeps the body of the test from running, so the tests may take a
        // started bus for granted.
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
    // Polled, as the lock may be granted only after CreateWindowExA has returned.
    ASSERT_TRUE(TestSupport::RunUntil([&] { return fake.Locks().size() == 1; }));
    const CInhibitorLock delay = fake.Locks()[0];
    EXPECT_EQ(delay.what, "sleep");
    EXPECT_EQ(delay.mode, "delay");
    EXPECT_FALSE(CFakeLogind::Released(delay));

    fake.PrepareForSleep(true);
    ASSERT_TRUE(TestSupport::RunUntil([] { return Power().size() == 1; }));
    EXPECT_EQ(Power()[0], PBT_APMSUSPEND);
    // The window has its suspend message before this is checked. In logind a "delay" lock holds
    // sleep back only until it is closed or a time limit passes, so it has to be let go after the
    // windows have heard.
    EXPECT_TRUE(TestSupport::RunUntil([&] { return CFakeLogind::Released(delay); }));

    fake.PrepareForSleep(false);
    ASSERT_TRUE(TestSupport::RunUntil([] { return Power().size() == 2; }));
    EXPECT_EQ(Power()[1], PBT_APMRESUMEAUTOMATIC);
    // The first lock was spent on the suspend, so a new one is needed for the next. Locks() keeps
    // released locks as well, hence a size of 2 and the new one at index 1.
    ASSERT_TRUE(TestSupport::RunUntil([&] { return fake.Locks().size() == 2; }));
    EXPECT_EQ(fake.Locks()[1].mode, "delay");

    DestroyWindow(window);
    // With the last window gone nobody needs to hear of a suspend, so the second lock has to go
    // too.
    EXPECT_TRUE(TestSupport::RunUntil([&] { return CFakeLogind::Released(fake.Locks()[1]); }));
    UnregisterClassA("PowerWindow", nullptr);
}

TEST_F(Logind, KeepingTheSystemAwakeHoldsASleepBlockLockUntilAllowedAgain)
{
    SetThreadExecutionState(ES_CONTINUOUS | ES_SYSTEM_REQUIRED);
    // Checked without polling: the lock has to be granted by the time SetThreadExecutionState
    // returns.
    ASSERT_EQ(fake.Locks().size(), 1u);
    const CInhibitorLock awake = fake.Locks()[0];
    EXPECT_EQ(awake.what, "sleep");
    EXPECT_EQ(awake.mode, "block");
    SetThreadExecutionState(ES_CONTINUOUS | ES_SYSTEM_REQUIRED);
    // The list never shrinks, so a size of 1 rules out a second request, even one released at
    // once.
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
    // Copies the terminating zero too; the path with it has to fit in sun_path, which has 108
    // bytes on Linux.
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Nothing accepts yet: the kernel completes connections into the backlog, so a client connects
    // and then waits for an answer that does not come.
    ASSERT_EQ(::listen(server, 4), 0);
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + path).c_str(), 1);
    // Lets the watcher's call fail, so that it ends.
    auto answerNothing = [server] {
        // Closing the accepted connection gives the client an end of file. accept blocks when
        // nobody is waiting, so call this only once a connection is pending.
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
    // A listening socket becomes readable when a connection is pending; poll leaves it in the
    // queue for answerNothing.
    ASSERT_TRUE(TestSupport::RunUntil([&] {
        pollfd p{server, POLLIN, 0};
        return ::poll(&p, 1, 0) > 0;
    })) << "the watcher calls the system bus";

    std::promise<void> destroyed;
    std::atomic<bool> rescued{false};
    // If DestroyWindow hangs, this thread frees it after 20 seconds, so the test fails instead of
    // standing still.
    std::thread watchdog([&, gone = destroyed.get_future()] {
        if (gone.wait_for(20s) != std::future_status::ready) {
            rescued = true;
            answerNothing();
        }
    });
    DestroyWindow(window);
    destroyed.set_value();
    watchdog.join();
    // Read after the join, so exactly one of the two threads answers; a second accept could block
    // for ever.
    if (!rescued)
        answerNothing();
    ::close(server);
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    UnregisterClassA("MuteBusWindow", nullptr);
    EXPECT_FALSE(rescued) << "the last window waited for the system bus";
}
