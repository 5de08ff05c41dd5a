/*
 * Exercises the one-shot time-out with real timers and with expiries driven by hand. A subclass
 * counts its calls, notes whether the timer was still running at that moment and can run a
 * follow-up action; the tests arm it, turn the event loop and read those records. Arming times of
 * 20 or 30 ms are meant to run out in the loop, while 60 s means that the timer must not expire by
 * itself during the test.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "tests/support/WxTestSupport.h"
#include "vask/port/TimeoutHandler.h"

using namespace std::chrono_literals;
using TestSupport::RunFor;
using TestSupport::RunUntil;

namespace {

class CCountingTimeout : public Vask::Port::CTimeoutHandler
{
public:
    void OnTimeout() override
    {
        ++fired;
        runningInside = IsRunning();
        if (then)
            then();
    }
    int fired = 0;
    // Starts as true, so a test that reads false knows OnTimeout has run and found the timer idle.
    bool runningInside = true;
    std::function<void()> then;
};

TEST(TimeoutHandler, RealTimerFiresOnceAfterItsDuration)
{
    CCountingTimeout t;
    ASSERT_TRUE(t.StartTimeout(30));
    EXPECT_TRUE(t.IsRunning());
    EXPECT_TRUE(t.IsOneShot());
    ASSERT_TRUE(RunUntil([&] { return t.fired == 1; }));
    EXPECT_FALSE(t.runningInside); // idle before OnTimeout runs
    EXPECT_FALSE(t.IsRunning());
    RunFor(100ms);
    EXPECT_EQ(t.fired, 1);
}

TEST(TimeoutHandler, ArmingAgainRestartsTheCountWithTheNewDuration)
{
    CCountingTimeout t;
    t.StartTimeout(60000);
    t.StartTimeout(30); // would not fire within the bound if the first arming held
    ASSERT_TRUE(RunUntil([&] { return t.fired == 1; }, 15s));

    CCountingTimeout u;
    u.StartTimeout(30);
    u.StartTimeout(60000); // the short arming is replaced, not kept beside it
    RunFor(200ms);
    EXPECT_EQ(u.fired, 0);
    EXPECT_TRUE(u.IsRunning());
}

TEST(TimeoutHandler, StoppingDisarmsAndIsHarmlessWhenIdle)
{
    CCountingTimeout t;
    t.StopTimeout(); // idle
    t.StartTimeout(30);
    t.StopTimeout();
    EXPECT_FALSE(t.IsRunning());
    t.StopTimeout();
    RunFor(150ms);
    EXPECT_EQ(t.fired, 0);
}

TEST(TimeoutHandler, DrivenExpiryDisarmsThenCallsOnTimeout)
{
    CCountingTimeout t;
    t.StartTimeout(60000);
    // Calls the expiry directly, so the 60 s needn't pass.
    t.Notify();
    EXPECT_EQ(t.fired, 1);
    EXPECT_FALSE(t.runningInside);
    EXPECT_FALSE(t.IsRunning());
    t.StopTimeout(); // nothing left to stop
    RunFor(50ms);
    EXPECT_EQ(t.fired, 1);
}

TEST(TimeoutHandler, OnTimeoutMayArmItAgain)
{
    CCountingTimeout t;
    t.then = [&] {
        // Arms again after the first call only; without the condition it would go on for ever.
        if (t.fired == 1)
            t.StartTimeout(20);
    };
    t.StartTimeout(20);
    ASSERT_TRUE(RunUntil([&] { return t.fired == 2; }));
    EXPECT_FALSE(t.IsRunning());
}

TEST(TimeoutHandler, DestroyedHandlerIsNeverCalledBack)
{
    // Lives outside the handler, because it is read after the handler is gone.
    int fired = 0;
    {
        CCountingTimeout t;
        t.then = [&] { ++fired; };
        t.StartTimeout(20);
    }
    RunFor(150ms);
    EXPECT_EQ(fired, 0);
}

} // namespace
