/*
 * Runs dbus-daemon as a child, reads the address it prints from a pipe on its standard output, and
 * ends and reaps it in the destructor. When no address comes, Start() is false but the child stays
 * recorded for the destructor.
 */
#include "tests/support/PrivateMessageBus.h"

#include <csignal>
#include <cstring>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

bool CPrivateMessageBus::Start()
{
    int out[2];
    if (::pipe(out) != 0)
        return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    const char* argv[] = {"dbus-daemon", "--session", "--nofork", "--print-address", nullptr};
    const int rc =
        posix_spawnp(&m_daemon, "dbus-daemon", &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (rc != 0) {
        ::close(out[0]);
        // The destructor signals a positive pid, so a failed spawn must leave none.
        m_daemon = 0;
        return false;
    }
    char address[512] = {};
    std::size_t used = 0;
    // One byte is held back so the zero-filled array stays terminated. The chunk with the newline
    // is in `address` though `used` does not count it.
    while (used + 1 < sizeof address) {
        const ssize_t n = ::read(out[0], address + used, sizeof address - 1 - used);
        if (n <= 0 || std::memchr(address + used, '\n', std::size_t(n)))
            break;
        used += std::size_t(n);
    }
    ::close(out[0]);
    m_address = address;
    m_address.erase(m_address.find_last_not_of("\n") + 1);
    return !m_address.empty();
}

CPrivateMessageBus::~CPrivateMessageBus()
{
    if (m_daemon > 0) {
        ::kill(m_daemon, SIGTERM);
        ::waitpid(m_daemon, nullptr, 0);
    }
}
