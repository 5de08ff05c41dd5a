// Events, waits, threads and the last error.
#include "platform/Windows.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

namespace {

constexpr DWORD kLimit = 20000; // bounds a broken test; never a speed check

// Owns one handle and closes it at the end of the scope; null, as a failed create call returns it,
// is left alone. It cannot be copied, since two owners would close the same handle twice, and it
// converts to HANDLE so that it can be passed straight to the calls under test.
struct Handle
{
    explicit Handle(HANDLE h = nullptr) : h(h) { }
    ~Handle()
    {
        if (h)
            CloseHandle(h);
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    operator HANDLE() const { return h; }
    HANDLE h;
};

// The number travels in the pointer itself, so a parameter of 42 becomes exit code 42; nothing is
// dereferenced.
DWORD ReturnParameter(LPVOID p)
{
    return DWORD(reinterpret_cast<std::uintptr_t>(p));
}

// Ends by itself with 7 once the event is set. The tests terminate with 99, so the exit code tells
// which way a thread ended.
DWORD WaitForever(LPVOID p)
{
    HANDLE event = p;
    WaitForSingleObject(event, INFINITE);
    return 7;
}

DWORD SleepForever(LPVOID)
{
    Sleep(INFINITE);
    return 7;
}

// A thread that TerminateThread finds outside any wait.
struct Victim
{
    HANDLE port = nullptr;
    std::atomic<bool> release{false}; // lets it go on to a wait, where it surely ends
    std::atomic<bool> ranOn{false};   // it ran code of its own after a call it should have ended in
};

// Never blocks and never returns: every round makes a call that fails at once, so termination has
// to take effect in a failing call. If it does not, release sends the thread into a Sleep as a
// second chance to end.
DWORD PollClosedPort(LPVOID p)
{
    auto* victim = static_cast<Victim*>(p);
    for (;;) {
        DWORD n;
        ULONG_PTR key;
        OVERLAPPED* o;
        GetQueuedCompletionStatus(victim->port, &n, &key, &o, INFINITE); // fails at once: closed
        if (victim->release)
            Sleep(INFINITE);
    }
}

// Makes no call of this layer until release is set, so a termination stays pending meanwhile.
// CloseHandle is then the first call where it can strike, and ranOn becomes true only if that call
// came back.
DWORD SpinInOwnCode(LPVOID p)
{
    auto* victim = static_cast<Victim*>(p);
    while (!victim->release)
        std::this_thread::yield();
    CloseHandle(nullptr); // fails at once
    victim->ranOn = true;
    Sleep(INFINITE);
    return 7;
}

} // namespace

TEST(Events, AutoResetEventWakesOneWaitAndResets)
{
    // Auto-reset (second argument FALSE) and signalled from the start (third argument TRUE): the
    // first wait takes the signal, so the second finds none.
    Handle event(CreateEventA(nullptr, FALSE, TRUE, nullptr));
    ASSERT_TRUE(event);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
    EXPECT_TRUE(SetEvent(event));
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
}

TEST(Events, ManualResetEventStaysSignalledUntilReset)
{
    Handle event(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    EXPECT_EQ(WaitForSingleObject(event, 10), WAIT_TIMEOUT);
    SetEvent(event);
    // Two waits in a row succeed, because a wait does not take the signal of a manual-reset event;
    // only ResetEvent does.
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
    ResetEvent(event);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
}

TEST(Events, NamedEventsAreNotSupported)
{
    EXPECT_EQ(CreateEventA(nullptr, FALSE, FALSE, "name"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
}

TEST(Waits, RejectsBadCountsAndHandles)
{
    Handle event(CreateEventA(nullptr, FALSE, FALSE, nullptr));
    // 65 is one more than the 64 objects that Win32 allows in one wait. The handles are valid, so
    // only the count can be the reason for the refusal.
    std::vector<HANDLE> many(65, event.h);
    EXPECT_EQ(WaitForMultipleObjects(0, many.data(), FALSE, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(WaitForMultipleObjects(65, many.data(), FALSE, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // The first handle is valid and unsignalled, so a wait that skipped the bad second one would
    // give WAIT_TIMEOUT instead of WAIT_FAILED.
    HANDLE bogus[] = {event.h, reinterpret_cast<HANDLE>(0x7FF0)};
    EXPECT_EQ(WaitForMultipleObjects(2, bogus, FALSE, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(CloseHandle(bogus[1]));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST(Waits, WaitAllNeedsEveryObjectAndConsumesThemTogether)
{
    Handle a(CreateEventA(nullptr, FALSE, TRUE, nullptr));
    Handle b(CreateEventA(nullptr, FALSE, FALSE, nullptr));
    HANDLE both[] = {a, b};
    // Only a is signalled, so the wait for both times out. The next wait takes the signal of a,
    // which is why both events are set again afterwards.
    EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, 10), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_OBJECT_0) << "a timed-out wait-all consumes nothing";
    SetEvent(a);
    SetEvent(b);
    EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, 0), WAIT_OBJECT_0);
    // Waits for either one this time: a timeout shows that the wait-all above consumed both
    // signals, not just one.
    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), WAIT_TIMEOUT);
}

// The interrupt listener's wait: a stop event first, then one auto-reset event per slot.
TEST(Waits, TwentySlotEventsAndAStopEventInOneWait)
{
    constexpr int kSlots = 20;
    Handle stop(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    // Handle can be neither copied nor moved, so the vector holds pointers to them in order to
    // grow.
    std::vector<std::unique_ptr<Handle>> slots;
    // The stop event has index 0 and slot i has index i + 1. As the lowest signalled index wins,
    // stop comes before any slot that is signalled at the same time.
    std::vector<HANDLE> list{stop.h};
    for (int i = 0; i < kSlots; ++i) {
        slots.push_back(std::make_unique<Handle>(CreateEventA(nullptr, FALSE, FALSE, nullptr)));
        list.push_back(slots.back()->h);
    }
    Handle handled(CreateEventA(nullptr, FALSE, FALSE, nullptr));
    // Has no lock: the listener alone writes it, and the test reads it only after the join.
    std::vector<int> seen;
    std::thread listener([&] {
        for (;;) {
            const DWORD r = WaitForMultipleObjects(DWORD(list.size()), list.data(), FALSE, INFINITE);
            if (r == WAIT_OBJECT_0)
                return;
            ASSERT_GE(r, WAIT_OBJECT_0 + 1);
            ASSERT_LE(r, WAIT_OBJECT_0 + kSlots);
            // Takes the stop event's place off again: slot 19 is reported as WAIT_OBJECT_0 + 20,
            // and 20 - 1 gives 19.
            seen.push_back(int(r - WAIT_OBJECT_0 - 1));
            SetEvent(handled);
        }
    });
    for (int i : {19, 0, 7, 12}) {
        SetEvent(*slots[std::size_t(i)]);
        // Each slot is handled before the next is set. Otherwise 19 and 0 could be signalled
        // together, and the wait would report 0 first.
        ASSERT_EQ(WaitForSingleObject(handled, 20000), WAIT_OBJECT_0);
    }
    SetEvent(stop);
    listener.join();
    EXPECT_EQ(seen, (std::vector<int>{19, 0, 7, 12}));
}

TEST(Waits, LowestSignalledIndexWins)
{
    Handle a(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    Handle b(CreateEventA(nullptr, TRUE, TRUE, nullptr));
    Handle c(CreateEventA(nullptr, TRUE, TRUE, nullptr));
    HANDLE list[] = {a, b, c};
    // b and c are both signalled; the answer is index 1 for b, not 2 for c, and the unsignalled a
    // is passed over.
    EXPECT_EQ(WaitForMultipleObjects(3, list, FALSE, 0), WAIT_OBJECT_0 + 1);
}

TEST(Threads, ExitCodeIsStillActiveUntilTheThreadReturns)
{
    Handle gate(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    DWORD id = 0;
    Handle thread(CreateThread(nullptr, 0, WaitForever, gate.h, 0, &id));
    ASSERT_TRUE(thread);
    EXPECT_NE(id, 0u);
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeThread(thread, &code));
    // STILL_ACTIVE is an ordinary number, 259, so a thread that returned it would look as if it
    // still ran. The wait with timeout 0 below is the check without that doubt.
    EXPECT_EQ(code, STILL_ACTIVE);
    EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_TIMEOUT);
    SetEvent(gate);
    EXPECT_EQ(WaitForSingleObject(thread, 20000), WAIT_OBJECT_0);
    ASSERT_TRUE(GetExitCodeThread(thread, &code));
    EXPECT_EQ(code, 7u);

    // Also shows that the pointer for the thread id may be null.
    Handle other(CreateThread(nullptr, 0, ReturnParameter, reinterpret_cast<LPVOID>(42), 0, nullptr));
    EXPECT_EQ(WaitForSingleObject(other, 20000), WAIT_OBJECT_0);
    ASSERT_TRUE(GetExitCodeThread(other, &code));
    EXPECT_EQ(code, 42u);
}

TEST(Threads, PriorityIsRecordedAndBadLevelsRefused)
{
    Handle gate(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    Handle thread(CreateThread(nullptr, 0, WaitForever, gate.h, 0, nullptr));
    EXPECT_TRUE(SetThreadPriority(thread, THREAD_PRIORITY_ABOVE_NORMAL));
    EXPECT_EQ(GetThreadPriority(thread), THREAD_PRIORITY_ABOVE_NORMAL);
    // 5 lies between THREAD_PRIORITY_HIGHEST (2) and THREAD_PRIORITY_TIME_CRITICAL (15) and is
    // none of the Win32 levels.
    EXPECT_FALSE(SetThreadPriority(thread, 5));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    SetEvent(gate);
    // Lets the thread finish with the gate before both handles are closed at the end of the scope.
    WaitForSingleObject(thread, 20000);
}

// A thread blocked in any of our waits ends where it stands; nothing stays locked.
TEST(Threads, TerminateEndsAThreadBlockedInAWait)
{
    Handle never(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    Handle port(CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0));
    struct Case
    {
        const char* what;
        LPTHREAD_START_ROUTINE body;
        LPVOID parameter;
    };
    const Case cases[] = {
        {"WaitForSingleObject", WaitForever, never.h},
        {"Sleep", SleepForever, nullptr},
        {"GetQueuedCompletionStatus",
         [](LPVOID p) -> DWORD {
             DWORD n;
             ULONG_PTR key;
             OVERLAPPED* o;
             GetQueuedCompletionStatus(p, &n, &key, &o, INFINITE);
             return 7;
         },
         port.h},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Handle thread(CreateThread(nullptr, 0, c.body, c.parameter, 0, nullptr));
        // The 50 ms give the thread time to reach its wait, and the timeout shows that it has not
        // ended by itself.
        EXPECT_EQ(WaitForSingleObject(thread, 50), WAIT_TIMEOUT);
        EXPECT_TRUE(TerminateThread(thread, 99));
        // With a timeout of 0 this passes only if the thread had already ended when
        // TerminateThread returned.
        EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_OBJECT_0);
        DWORD code = 0;
        ASSERT_TRUE(GetExitCodeThread(thread, &code));
        EXPECT_EQ(code, 99u);
    }
    // The objects it waited on still work for everybody else.
    SetEvent(never);
    EXPECT_EQ(WaitForSingleObject(never, 0), WAIT_OBJECT_0);
}

// A thread outside any wait ends at its next call of this layer, also one that fails at once;
// TerminateThread waits only so long for a thread that stays in code of its own.
TEST(Threads, TerminateEndsAThreadAtItsNextCallAndWaitsForItOnlySoLong)
{
    // Closed before any thread starts, so every call on it fails at once and no thread can block
    // in it.
    HANDLE closed = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
    ASSERT_TRUE(CloseHandle(closed));
    struct Case
    {
        const char* what;
        LPTHREAD_START_ROUTINE body;
        bool callsIn;
    };
    const Case cases[] = {
        {"a completion loop on a closed port", PollClosedPort, true},
        {"a loop in its own code", SpinInOwnCode, false},
    };
    static Victim victims[std::size(cases)]; // outlive threads that a failure leaves running
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.what);
        Victim& victim = victims[i];
        victim.port = closed;
        // The victims are static, so a repeated run of the test in the same process would find the
        // flags of the run before.
        victim.release = false;
        victim.ranOn = false;
        Handle thread(CreateThread(nullptr, 0, c.body, &victim, 0, nullptr));
        std::promise<BOOL> result;
        // TerminateThread runs on a thread of its own, so that the test can notice when it does
        // not come back within kLimit. In that case release is set, which sends the victim to a
        // wait where it can end, and the join below can finish.
        std::thread terminator([&] { result.set_value(TerminateThread(thread, 99)); });
        auto returned = result.get_future();
        const bool came = returned.wait_for(std::chrono::milliseconds(kLimit)) == std::future_status::ready;
        if (!came)
            victim.release = true;
        terminator.join();
        ASSERT_TRUE(came) << "TerminateThread did not come back";
        EXPECT_TRUE(returned.get());
        // TerminateThread has come back although this victim is still spinning, hence the timeout.
        // Setting release lets it go on to its next call, where it has to end. The order matters:
        // released before the check, it might already be gone.
        if (!c.callsIn) {
            EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_TIMEOUT);
            victim.release = true;
        }
        ASSERT_EQ(WaitForSingleObject(thread, kLimit), WAIT_OBJECT_0);
        // Read only after the wait for the thread has succeeded, when the victim can no longer
        // change it.
        EXPECT_FALSE(victim.ranOn);
        DWORD code = 0;
        ASSERT_TRUE(GetExitCodeThread(thread, &code));
        EXPECT_EQ(code, 99u);
    }
}

// The write-id counter's lock: threads take turns, the owner may take it again.
TEST(CriticalSections, OwnerEntersAgainWhileOthersWaitTheirTurn)
{
    struct Shared
    {
        CRITICAL_SECTION section;
        std::atomic<bool> inside{false};
        int count = 0; // under the section
    } shared;
    InitializeCriticalSection(&shared.section);
    EnterCriticalSection(&shared.section);
    // The same thread enters a second time without blocking. Each entry needs its own leave, so
    // the first LeaveCriticalSection below still keeps the other thread out.
    EnterCriticalSection(&shared.section);
    Handle other(CreateThread(
        nullptr, 0,
        [](LPVOID p) -> DWORD {
            auto* s = static_cast<Shared*>(p);
            EnterCriticalSection(&s->section);
            s->inside = true;
            LeaveCriticalSection(&s->section);
            return 0;
        },
        &shared, 0, nullptr));
    LeaveCriticalSection(&shared.section);
    EXPECT_EQ(WaitForSingleObject(other, 50), WAIT_TIMEOUT) << "entered twice, left once: still held";
    EXPECT_FALSE(shared.inside);
    LeaveCriticalSection(&shared.section);
    ASSERT_EQ(WaitForSingleObject(other, kLimit), WAIT_OBJECT_0);
    EXPECT_TRUE(shared.inside);

    // 4 threads of 2000 rounds have to give exactly 8000. The counter is a plain int, so two
    // threads inside at once could lose an increment and the sum would fall short.
    constexpr int kThreads = 4, kRounds = 2000;
    std::vector<std::thread> counters;
    for (int t = 0; t < kThreads; ++t)
        counters.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                EnterCriticalSection(&shared.section);
                ++shared.count;
                LeaveCriticalSection(&shared.section);
            }
        });
    for (auto& c : counters)
        c.join();
    EXPECT_EQ(shared.count, kThreads * kRounds);
    DeleteCriticalSection(&shared.section);
}

TEST(CriticalSections, TerminateEndsAThreadWaitingToEnter)
{
    static CRITICAL_SECTION section; // outlives the ended thread, whose stack is never unwound
    InitializeCriticalSection(&section);
    EnterCriticalSection(&section);
    Handle waiter(CreateThread(
        nullptr, 0,
        [](LPVOID) -> DWORD {
            EnterCriticalSection(&section);
            return 7;
        },
        nullptr, 0, nullptr));
    // Still waiting after 50 ms, because this thread owns the section; the waiter is thus ended
    // while it waits to enter.
    EXPECT_EQ(WaitForSingleObject(waiter, 50), WAIT_TIMEOUT);
    EXPECT_TRUE(TerminateThread(waiter, 99));
    ASSERT_EQ(WaitForSingleObject(waiter, kLimit), WAIT_OBJECT_0);
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeThread(waiter, &code));
    EXPECT_EQ(code, 99u);
    // The section is as it was: its owner leaves it, and it can be taken again.
    LeaveCriticalSection(&section);
    // Done by another thread, since an owner could always enter again and would prove nothing. It
    // would hang here if the section were still held or had passed to the ended waiter.
    std::thread([] {
        EnterCriticalSection(&section);
        LeaveCriticalSection(&section);
    }).join();
    DeleteCriticalSection(&section);
}

TEST(Threads, LastErrorBelongsToEachThread)
{
    SetLastError(1234);
    std::thread other([] {
        // A new thread starts with 0 and not with the 1234 of its creator; the error it sets
        // itself must not show up here after the join.
        EXPECT_EQ(GetLastError(), 0u);
        SetLastError(ERROR_ACCESS_DENIED);
    });
    other.join();
    EXPECT_EQ(GetLastError(), 1234u);
}
