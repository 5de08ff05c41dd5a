#pragma once
// A D-Bus message bus of the test's own (dbus-daemon with the session bus's configuration, so
// services it knows, the accessibility bus among them, start on demand), ended with the
// object. Any thread.
//
//   CPrivateMessageBus bus;
//   if (!bus.Start()) GTEST_SKIP() << "no dbus-daemon";
//   ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.Address().c_str(), 1);

#include <string>
#include <sys/types.h>

class CPrivateMessageBus
{
public:
    CPrivateMessageBus() = default;
    ~CPrivateMessageBus(); // ends the daemon
    CPrivateMessageBus(const CPrivateMessageBus&) = delete;
    CPrivateMessageBus& operator=(const CPrivateMessageBus&) = delete;

    // Starts the daemon; false when there is none to run or it gave no address.
    bool Start();
    // The address clients connect to ("unix:path=...").
    const std::string& Address() const { return m_address; }

private:
    pid_t m_daemon = 0;
    std::string m_address;
};
