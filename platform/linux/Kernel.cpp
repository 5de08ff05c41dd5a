// Handles, events, waits, threads and the calling thread's last error.
#include "platform/linux/Kernel.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <pthread.h>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

namespace Platform {

namespace {

thread_local DWORD t_lastError = 0;

// How long TerminateThread waits for a thread that runs code outside this layer.
constexpr auto kTerminateWait = std::chrono::seconds(2);

// One entry per handle, guarded by the kernel lock. A null entry is a closed handle whose slot
// number is in FreeSlots.
std::vector<std::shared_ptr<CObject>>& Table()
{
    static std::vector<std::shared_ptr<CObject>> table;
    return table;
}

std::vector<std::size_t>& FreeSlots()
{
    static std::vector<std::size_t> slots;
    return slots;
}

// Undoes the numbering of InsertHandle: 4 is slot 0, 12 is slot 2. Refuses 0, values such as 6,
// values above 32 bits and closed slots. The caller holds the kernel lock, as the table may grow
// or move.
bool SlotOf(HANDLE h, std::size_t& slot)
{
    const auto value = reinterpret_cast<std::uintptr_t>(h);
    if (value == 0 || value % 4 != 0 || value > 0xFFFFFFFFu)
        return false;
    slot = value / 4 - 1;
    return slot < Table().size() && Table()[slot] != nullptr;
}

class CThreadObject : public CObject
{
public:
    CThreadObject() : CObject(Kind::Thread) { }
    bool IsSignalledLocked() const override { return ended; }

    // All under the kernel lock.
    bool started = false;
    bool ended = false;
    DWORD exitCode = STILL_ACTIVE;
    int priority = THREAD_PRIORITY_NORMAL;
    pid_t tid = 0;
    std::atomic<bool> terminate{false}; // set under the kernel lock, read without it too
    DWORD terminateCode = 0;
    // Where TerminateThread finds the condition variable to wake when this thread is blocked in a
    // wait; null otherwise.
    CWaiter* currentWaiter = nullptr;
};

// Stays null on threads that CreateThread did not start, so termination checks do nothing there.
thread_local CThreadObject* t_self = nullptr;

struct StartInfo
{
    std::shared_ptr<CThreadObject> thread;
    LPTHREAD_START_ROUTINE start;
    LPVOID parameter;
};

void* ThreadMain(void* p)
{
    std::unique_ptr<StartInfo> info(static_cast<StartInfo*>(p));
    // Keeps the object alive while the thread runs, even if its handles are closed, so that t_self
    // stays valid.
    const std::shared_ptr<CThreadObject> self = info->thread;
    t_self = self.get();
    {
        std::lock_guard lock(KernelLock());
        self->tid = ::gettid();
        // CreateThread waits for this flag; the tid is stored first so that it can be handed out
        // by then.
        self->started = true;
        self->WakeLocked();
    }
    const DWORD result = info->start(info->parameter);
    {
        std::lock_guard lock(KernelLock());
        if (!self->ended) {
            self->ended = true;
            // A routine that returns after TerminateThread asked for its end, but before it
            // reached a termination point, still reports the terminator's code.
            self->exitCode = self->terminate ? self->terminateCode : result;
            self->WakeLocked();
        }
    }
    // Cleared before `self` lets go of the object, so that t_self cannot dangle.
    t_self = nullptr;
    return nullptr;
}

// Windows priority levels as nice values.
int NiceOf(int priority)
{
    switch (priority) {
    case THREAD_PRIORITY_IDLE:
        return 19;
    case THREAD_PRIORITY_LOWEST:
        return 10;
    case THREAD_PRIORITY_BELOW_NORMAL:
        return 5;
    case THREAD_PRIORITY_NORMAL:
        return 0;
    case THREAD_PRIORITY_ABOVE_NORMAL:
        return -5;
    case THREAD_PRIORITY_HIGHEST:
        return -10;
    case THREAD_PRIORITY_TIME_CRITICAL:
        return -20;
    default:
        // Marks an unknown level; it lies outside the range of nice values, so SetThreadPriority
        // can tell it apart.
        return INT_MIN;
    }
}

template <class T> std::shared_ptr<T> LookupKind(HANDLE h, CObject::Kind kind)
{
    auto object = LookupAs<T>(h, kind);
    if (!object)
        ::SetLastError(ERROR_INVALID_HANDLE);
    return object;
}

} // namespace

// One lock for the whole layer, and not recursive: functions ending in Locked expect it held,
// while InsertHandle, LookupHandle and TerminationPoint may take it themselves and would deadlock
// under it.
std::mutex& KernelLock()
{
    static std::mutex lock;
    return lock;
}

Deadline DeadlineAfter(DWORD milliseconds)
{
    // No value means no time limit. Otherwise the limit is a fixed point in time, so waking early
    // and waiting again does not lengthen the wait.
    if (milliseconds == INFINITE)
        return std::nullopt;
    return Clock::now() + std::chrono::milliseconds(milliseconds);
}

void CObject::WakeLocked()
{
    // All waiters are woken, since each has a condition of its own to check again. A CWaiter
    // belongs to one thread, so notify_one is enough for it.
    for (CWaiter* w : waiters)
        w->cv.notify_one();
}

void CPortObject::OnHandleClosed()
{
    std::lock_guard lock(KernelLock());
    closed = true;
    packets.clear();
    // Lets threads waiting on the port wake and see `closed`.
    WakeLocked();
}

HANDLE InsertHandle(std::shared_ptr<CObject> object)
{
    std::lock_guard lock(KernelLock());
    auto& table = Table();
    std::size_t slot;
    if (!FreeSlots().empty()) {
        // The slot freed last is reused first: after closing handle 8, the next new handle is 8
        // again, so a stale handle value can soon mean another object.
        slot = FreeSlots().back();
        FreeSlots().pop_back();
        table[slot] = std::move(object);
    } else {
        slot = table.size();
        table.push_back(std::move(object));
    }
    // The 1 added keeps slot 0 from becoming a null handle.
    return reinterpret_cast<HANDLE>((slot + 1) * 4);
}

std::shared_ptr<CObject> LookupHandleLocked(HANDLE h)
{
    std::size_t slot;
    // The caller shares ownership, so the object outlives a CloseHandle on another thread.
    return SlotOf(h, slot) ? Table()[slot] : nullptr;
}

std::shared_ptr<CObject> LookupHandle(HANDLE h)
{
    std::lock_guard lock(KernelLock());
    return LookupHandleLocked(h);
}

CWaiter& ThisWaiter()
{
    thread_local CWaiter waiter;
    return waiter;
}

bool TerminationRequestedLocked()
{
    return t_self && t_self->terminate.load(std::memory_order_relaxed);
}

void TerminationPoint()
{
    // Checked without the lock to keep the usual case cheap; the lock is taken once an end has
    // been requested.
    if (t_self && t_self->terminate.load(std::memory_order_acquire)) {
        std::unique_lock lock(KernelLock());
        EndTerminatedThreadLocked(lock);
    }
}

void EndTerminatedThreadLocked(std::unique_lock<std::mutex>& lock)
{
    t_self->currentWaiter = nullptr;
    t_self->ended = true;
    t_self->exitCode = t_self->terminateCode;
    // Wakes TerminateThread and whoever waits on the thread's handle. Unlocking must follow, as
    // this function does not return and would otherwise block the whole layer.
    t_self->WakeLocked();
    lock.unlock();
    // As on Windows nothing more of this thread runs: its stack stays as it was, holding none
    // of our locks.
    for (;;)
        ::pause();
}

void SetCurrentWaiterLocked(CWaiter* waiter)
{
    if (t_self)
        t_self->currentWaiter = waiter;
}

} // namespace Platform

using namespace Platform;

DWORD GetLastError()
{
    return t_lastError;
}
void SetLastError(DWORD error)
{
    t_lastError = error;
}

BOOL CloseHandle(HANDLE h)
{
    TerminationPoint();
    // The pseudo handle has no slot in the table; closing it succeeds and does nothing.
    if (h == GetCurrentProcess())
        return TRUE;
    std::shared_ptr<CObject> object;
    {
        std::lock_guard lock(KernelLock());
        std::size_t slot;
        if (!SlotOf(h, slot)) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        object = std::move(Table()[slot]);
        Table()[slot] = nullptr;
        FreeSlots().push_back(slot);
    }
    // Called after the lock is released, because an override such as CPortObject's takes it again.
    // The object itself may also be destroyed here, outside the lock.
    object->OnHandleClosed();
    return TRUE;
}

HANDLE CreateEventA(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState, LPCSTR name)
{
    TerminationPoint();
    if (name) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    return InsertHandle(std::make_shared<CEventObject>(manualReset != FALSE, initialState != FALSE));
}

BOOL SetEvent(HANDLE h)
{
    TerminationPoint();
    auto event = LookupKind<CEventObject>(h, CObject::Kind::Event);
    if (!event)
        return FALSE;
    std::lock_guard lock(KernelLock());
    event->SetLocked();
    return TRUE;
}

BOOL ResetEvent(HANDLE h)
{
    TerminationPoint();
    auto event = LookupKind<CEventObject>(h, CObject::Kind::Event);
    if (!event)
        return FALSE;
    std::lock_guard lock(KernelLock());
    // Nobody is woken: clearing an event cannot satisfy a wait.
    event->signalled = false;
    return TRUE;
}

DWORD WaitForSingleObject(HANDLE h, DWORD milliseconds)
{
    return WaitForMultipleObjects(1, &h, FALSE, milliseconds);
}

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds)
{
    TerminationPoint();
    if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || !handles) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    // Fixed before the lock is taken, so time spent getting the lock counts towards the limit.
    const Deadline deadline = DeadlineAfter(milliseconds);
    std::unique_lock lock(KernelLock());
    // Holds the objects for the length of the wait, so the raw pointers in `objects` stay valid if
    // another thread closes a handle.
    std::vector<std::shared_ptr<CObject>> held;
    std::vector<CObject*> objects;
    held.reserve(count);
    objects.reserve(count);
    for (DWORD i = 0; i < count; ++i) {
        auto object = LookupHandleLocked(handles[i]);
        if (!object ||
            (object->GetKind() != CObject::Kind::Event && object->GetKind() != CObject::Kind::Thread)) {
            lock.unlock();
            SetLastError(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
        objects.push_back(object.get());
        held.push_back(std::move(object));
    }
    DWORD index = 0;
    auto ready = [&] {
        // Nothing is consumed until all objects are signalled together. With one of two events
        // set, that event stays set for other waiters while this wait goes on.
        if (waitAll) {
            if (!std::all_of(objects.begin(), objects.end(),
                             [](CObject* o) { return o->IsSignalledLocked(); }))
                return false;
            for (CObject* o : objects)
                o->ConsumeLocked();
            index = 0;
            return true;
        }
        // The lowest index wins: with objects 1 and 3 signalled the result is WAIT_OBJECT_0 + 1,
        // and object 3 is left untouched.
        for (DWORD i = 0; i < count; ++i)
            if (objects[i]->IsSignalledLocked()) {
                objects[i]->ConsumeLocked();
                index = i;
                return true;
            }
        return false;
    };
    if (!WaitLocked(lock, objects, deadline, ready))
        return WAIT_TIMEOUT;
    return WAIT_OBJECT_0 + index;
}

void Sleep(DWORD milliseconds)
{
    TerminationPoint();
    std::unique_lock lock(KernelLock());
    // The deadline has already been reached, so this does not sleep. The lock is released before
    // the yield so that other threads can use it.
    if (milliseconds == 0) {
        WaitLocked(lock, {}, Clock::now(), [] { return false; });
        lock.unlock();
        std::this_thread::yield();
        return;
    }
    // The condition is never true, so the deadline ends the sleep; with INFINITE there is none and
    // the call does not return.
    WaitLocked(lock, {}, DeadlineAfter(milliseconds), [] { return false; });
}

HANDLE CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T stackSize, LPTHREAD_START_ROUTINE start, LPVOID parameter,
                    DWORD creationFlags, LPDWORD threadId)
{
    TerminationPoint();
    if (!start || (creationFlags & CREATE_SUSPENDED)) {
        SetLastError(start ? ERROR_NOT_SUPPORTED : ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto thread = std::make_shared<CThreadObject>();
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // Nobody joins the thread; its end is learned from the CThreadObject instead.
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    // A request for 64 KB gets 256 KB; a size of 0 keeps the system's default.
    if (stackSize)
        pthread_attr_setstacksize(&attr, std::max<SIZE_T>(stackSize, 256 * 1024));
    // Belongs to ThreadMain once the thread is created; it is deleted here only if creation fails.
    auto* info = new StartInfo{thread, start, parameter};
    pthread_t id;
    const int rc = pthread_create(&id, &attr, ThreadMain, info);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        delete info;
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    {
        std::unique_lock lock(KernelLock());
        // Without this wait the tid could still be 0 when it is returned in `threadId` or used by
        // SetThreadPriority.
        WaitLocked(lock, {thread.get()}, std::nullopt, [&] { return thread->started; });
        if (threadId)
            *threadId = DWORD(thread->tid);
    }
    return InsertHandle(thread);
}

BOOL SetThreadPriority(HANDLE h, int priority)
{
    TerminationPoint();
    auto thread = LookupKind<CThreadObject>(h, CObject::Kind::Thread);
    if (!thread)
        return FALSE;
    const int nice = NiceOf(priority);
    if (nice == INT_MIN) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::lock_guard lock(KernelLock());
    thread->priority = priority;
    // After the end the system may give the tid to another thread, whose priority would then
    // change. The call succeeds whatever setpriority returns, and GetThreadPriority gives the
    // level asked for.
    if (!thread->ended)
        ::setpriority(PRIO_PROCESS, id_t(thread->tid), nice); // may lack the privilege; see header
    return TRUE;
}

int GetThreadPriority(HANDLE h)
{
    TerminationPoint();
    auto thread = LookupKind<CThreadObject>(h, CObject::Kind::Thread);
    if (!thread)
        return THREAD_PRIORITY_ERROR_RETURN;
    std::lock_guard lock(KernelLock());
    return thread->priority;
}

BOOL GetExitCodeThread(HANDLE h, LPDWORD exitCode)
{
    TerminationPoint();
    auto thread = LookupKind<CThreadObject>(h, CObject::Kind::Thread);
    if (!thread)
        return FALSE;
    if (!exitCode) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::lock_guard lock(KernelLock());
    *exitCode = thread->ended ? thread->exitCode : STILL_ACTIVE;
    return TRUE;
}

BOOL TerminateThread(HANDLE h, DWORD exitCode)
{
    TerminationPoint();
    auto thread = LookupKind<CThreadObject>(h, CObject::Kind::Thread);
    if (!thread)
        return FALSE;
    std::unique_lock lock(KernelLock());
    if (thread->ended)
        return TRUE;
    // The first request decides the exit code; a later one just waits for the end as well.
    if (!thread->terminate) {
        thread->terminateCode = exitCode;
        thread->terminate = true;
    }
    // A thread that terminates itself does not come back from this call.
    if (thread.get() == t_self)
        EndTerminatedThreadLocked(lock);
    // A blocked thread would not notice the flag until its wait ended, so it is woken to look.
    if (thread->currentWaiter)
        thread->currentWaiter->cv.notify_one();
    // A thread running code of its own ends only at its next call of this layer: the wait is
    // bounded, and the ending stays asked for (as on Windows, where it is asynchronous).
    WaitLocked(lock, {thread.get()}, Clock::now() + kTerminateWait, [&] { return thread->ended; });
    return TRUE;
}

DWORD GetCurrentThreadId()
{
    thread_local const DWORD id = DWORD(::gettid()); // asked for on every transfer
    return id;
}

HANDLE GetCurrentProcess()
{
    return INVALID_HANDLE_VALUE;
}
