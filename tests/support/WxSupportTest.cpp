/*
 * Checks that RunUntil's loop delivers both a wxTimer and a CallAfter call, and that a one-shot
 * timer does not fire again.
 */
#include <gtest/gtest.h>

#include <wx/app.h>
#include <wx/timer.h>

#include "tests/support/WxTestSupport.h"

namespace {

class CCountingTimer : public wxTimer
{
public:
    void Notify() override { ++fired; }
    int fired = 0;
};

TEST(WxTestSupport, TimersAndQueuedCallsRunInTheLoop)
{
    CCountingTimer timer;
    timer.StartOnce(20);
    bool called = false;
    wxTheApp->CallAfter([&] { called = true; });
    EXPECT_TRUE(TestSupport::RunUntil([&] { return timer.fired == 1 && called; }));
    // 50 ms leaves room for a second 20 ms shot to show itself.
    TestSupport::RunFor(std::chrono::milliseconds(50));
    EXPECT_EQ(timer.fired, 1); // one-shot
}

} // namespace
