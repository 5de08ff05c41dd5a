#pragma once
// A message bus of our own (dbus-daemon) with a logind on it that grants every inhibitor lock
// and sends PrepareForSleep when told: the computer's suspend and resume, for tests. Start()
// points DBUS_SYSTEM_BUS_ADDRESS at it, so this process and the programs it starts afterwards
// take it for the system bus; the destructor stops it and unsets the variable.
//
//   CFakeLogind logind;
//   if (!logind.Start()) GTEST_SKIP() << "no dbus-daemon";
//   logind.PrepareForSleep(true);   // suspend; PrepareForSleep(false) resumes
//
// Any thread; the bus is served on a thread of its own.

#include "tests/support/PrivateMessageBus.h"

#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

struct _GDBusConnection;
struct _GDBusMethodInvocation;
struct _GMainContext;
struct _GMainLoop;
struct _GVariant;

// One inhibitor lock as logind granted it.
struct CInhibitorLock
{
    std::string what, mode;
    int readEnd; // reaches end of file once every holder has closed the lock
};

class CFakeLogind
{
public:
    CFakeLogind() = default;
    ~CFakeLogind();
    CFakeLogind(const CFakeLogind&) = delete;
    CFakeLogind& operator=(const CFakeLogind&) = delete;

    // Starts the bus and logind on it; false when there is no dbus-daemon to run.
    bool Start();
    // Tells every listener that the computer goes to sleep (true) or has woken (false).
    void PrepareForSleep(bool sleeping);
    // The locks granted so far, in order.
    std::vector<CInhibitorLock> Locks();
    // Whether the lock has been let go by everybody who held it.
    static bool Released(const CInhibitorLock& lock);

private:
    static void OnCall(_GDBusConnection*, const char*, const char*, const char*, const char* method,
                       _GVariant* parameters, _GDBusMethodInvocation* invocation, void* self);

    CPrivateMessageBus m_daemon; // ends last
    std::string m_address;
    _GMainContext* m_context = nullptr;
    _GMainLoop* m_loop = nullptr;
    _GDBusConnection* m_bus = nullptr;
    std::thread m_thread;
    std::mutex m_lock;
    std::vector<CInhibitorLock> m_locks;
};
