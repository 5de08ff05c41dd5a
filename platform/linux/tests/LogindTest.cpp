// Suspend, resume and inhibitor locks against a stand-in logind on a private message bus.
#include "platform/Windows.h"
#include "platform/linux/tests/FakeLogind.h"
#include "tests/support/TempBus.h"
#include "tests/support/WxTestSupport.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

namespace {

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
    const CInhibitorLock delay = fake.Locks()[0];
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
    const CInhibitorLock awake = fake.Locks()[0];
    EXPECT_EQ(awake.what, "sleep");
    EXPECT_EQ(awake.mode, "block");
    SetThreadExecutionState(ES_CONTINUOUS | ES_SYSTEM_REQUIRED);
    EXPECT_EQ(fake.Locks().size(), 1u) << "one lock however often it is asked for";
    EXPECT_FALSE(CFakeLogind::Released(awake));
    SetThreadExecutionState(ES_CONTINUOUS);
    EXPECT_TRUE(TestSupport::RunUntil([&] { return CFakeLogind::Released(awake); }));
}
