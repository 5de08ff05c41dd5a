#pragma once
// Kernel objects behind the handles, and the one wait every blocking call goes through.
// One process-wide lock guards the handle table and every object's signal state; a device
// may hold its own lock while taking this one, never the other way round.

#include "platform/Windows.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace Platform {

using Clock = std::chrono::steady_clock;
using Deadline = std::optional<Clock::time_point>;
Deadline DeadlineAfter(DWORD milliseconds); // none for INFINITE

std::mutex& KernelLock();

struct CWaiter;

class CObject
{
public:
    enum class Kind
    {
        Event,
        Thread,
        Port,
        Device,
        Section // critical sections: never in the handle table
    };
    explicit CObject(Kind kind) : m_kind(kind) { }
    virtual ~CObject() = default;
    CObject(const CObject&) = delete;
    CObject& operator=(const CObject&) = delete;

    Kind GetKind() const { return m_kind; }
    // Kernel lock held. Waitable objects (events, threads) answer these.
    virtual bool IsSignalledLocked() const { return false; }
    virtual void ConsumeLocked() { }
    // Called without any lock once the object's handle has been closed.
    virtual void OnHandleClosed() { }

    // Kernel lock held: wakes every thread waiting on this object.
    void WakeLocked();
    std::vector<CWaiter*> waiters; // kernel lock

private:
    Kind m_kind;
};

class CEventObject : public CObject
{
public:
    CEventObject(bool manual, bool signalled) : CObject(Kind::Event), manual(manual), signalled(signalled) { }
    bool IsSignalledLocked() const override { return signalled; }
    void ConsumeLocked() override
    {
        if (!manual)
            signalled = false;
    }
    void SetLocked()
    {
        signalled = true;
        WakeLocked();
    }
    const bool manual;
    bool signalled; // kernel lock
};

struct Packet
{
    DWORD bytes;
    ULONG_PTR key;
    OVERLAPPED* overlapped;
    DWORD error;
};

class CPortObject : public CObject
{
public:
    CPortObject() : CObject(Kind::Port) { }
    void OnHandleClosed() override;
    std::deque<Packet> packets; // kernel lock
    bool closed = false;        // kernel lock
};

// The port a device handle is tied to.
struct PortTie
{
    std::shared_ptr<CPortObject> port;
    ULONG_PTR key = 0;
};

// Base of device handles: what overlapped completion needs of them.
class CFileObject : public CObject
{
public:
    explicit CFileObject(bool overlapped) : CObject(Kind::Device), overlapped(overlapped) { }
    const bool overlapped;
    PortTie tie; // kernel lock
};

// Handle table (kernel lock taken inside).
HANDLE InsertHandle(std::shared_ptr<CObject> object);
std::shared_ptr<CObject> LookupHandle(HANDLE h);
std::shared_ptr<CObject> LookupHandleLocked(HANDLE h);
template <class T> std::shared_ptr<T> LookupAs(HANDLE h, CObject::Kind kind)
{
    auto object = LookupHandle(h);
    if (!object || object->GetKind() != kind)
        return nullptr;
    return std::static_pointer_cast<T>(object);
}

// Blocks until ready() holds (checked under the kernel lock, held by `lock`), the deadline
// passes (false) or the thread is terminated (never returns). `objects` wake the waiter.
template <class Ready>
bool WaitLocked(std::unique_lock<std::mutex>& lock, const std::vector<CObject*>& objects, Deadline deadline,
                Ready ready);

// Overlapped completion: writes the result into the OVERLAPPED, sets its event, wakes the
// file's waiters and, when `queuePacket` and the file is tied to a port, queues one packet.
// Takes the kernel lock.
void CompleteOverlapped(CFileObject& file, OVERLAPPED* overlapped, DWORD error, DWORD bytes,
                        bool queuePacket);
// Status stored in OVERLAPPED::Internal for an error.
inline constexpr ULONG_PTR kErrorTag = 0xE0000000;
inline ULONG_PTR StatusOf(DWORD error)
{
    return error == 0 ? 0 : (kErrorTag | error);
}
inline DWORD ErrorOf(ULONG_PTR status)
{
    return status == 0 ? 0 : DWORD(status & ~kErrorTag);
}
ULONG_PTR LoadStatus(const OVERLAPPED* overlapped);

// ---- wait machinery (used by the template above) ----
struct CWaiter
{
    std::condition_variable cv;
};
CWaiter& ThisWaiter();
// Kernel lock held. Whether TerminateThread asked the calling thread to end.
bool TerminationRequestedLocked();
// Ends the calling thread here when TerminateThread asked for it. First thing in every entry
// point of this layer, while it holds none of its locks.
void TerminationPoint();
// Kernel lock held. Ends the calling thread as TerminateThread asked: releases the lock and
// never returns.
[[noreturn]] void EndTerminatedThreadLocked(std::unique_lock<std::mutex>& lock);
void SetCurrentWaiterLocked(CWaiter* waiter);

template <class Ready>
bool WaitLocked(std::unique_lock<std::mutex>& lock, const std::vector<CObject*>& objects, Deadline deadline,
                Ready ready)
{
    if (TerminationRequestedLocked())
        EndTerminatedThreadLocked(lock);
    if (ready())
        return true;
    CWaiter& self = ThisWaiter();
    for (CObject* o : objects)
        o->waiters.push_back(&self);
    SetCurrentWaiterLocked(&self);
    bool result = false;
    for (;;) {
        const bool timedOut = deadline ? self.cv.wait_until(lock, *deadline) == std::cv_status::timeout
                                       : (self.cv.wait(lock), false);
        if (TerminationRequestedLocked())
            break;
        if (ready()) {
            result = true;
            break;
        }
        if (timedOut)
            break;
    }
    SetCurrentWaiterLocked(nullptr);
    for (CObject* o : objects) {
        auto& w = o->waiters;
        for (auto it = w.begin(); it != w.end(); ++it)
            if (*it == &self) {
                w.erase(it);
                break;
            }
    }
    if (TerminationRequestedLocked())
        EndTerminatedThreadLocked(lock);
    return result;
}

} // namespace Platform
