/*
 * Starts an Xvfb child, learns through a pipe which display number it took, and points DISPLAY at
 * it; the destructor ends the child and restores the earlier value. The constructor reports no
 * error: a step that fails leaves m_pid or m_name unset, and Up() tests both. DISPLAY is changed
 * only once a number has arrived.
 */
#include "tests/support/OwnDisplay.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

constexpr int kStartLimitMs = 30000; // bounds a broken start, never measures one

} // namespace

COwnDisplay::COwnDisplay()
{
    if (const char* display = std::getenv("DISPLAY"))
        m_previous = display;
    int fds[2];
    // Close-on-exec keeps the pipe's read end out of the server.
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return;
    // The server writes its display number to the descriptor it is given, once it listens.
    // -noreset: a server that resets when its last client leaves drops whoever connects meanwhile.
    constexpr int kChildFd = 3;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], kChildFd);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    const std::string fd = std::to_string(kChildFd);
    char* argv[] = {
        const_cast<char*>("Xvfb"),      const_cast<char*>("-displayfd"), const_cast<char*>(fd.c_str()),
        const_cast<char*>("-screen"),   const_cast<char*>("0"),          const_cast<char*>("1280x1024x24"),
        const_cast<char*>("-nolisten"), const_cast<char*>("tcp"),        const_cast<char*>("-noreset"),
        nullptr};
    pid_t pid = -1;
    const bool spawned = posix_spawnp(&pid, "Xvfb", &actions, nullptr, argv, environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (!spawned) {
        ::close(fds[0]);
        return;
    }
    m_pid = pid;

    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    char c = 0;
    // Reads byte by byte up to the newline, so "99\n" gives "99" and DISPLAY ":99". The limit
    // applies to each wait for a byte; a timeout or a closed pipe ends the loop too.
    while (::poll(&p, 1, kStartLimitMs) == 1 && ::read(fds[0], &c, 1) == 1 && c != '\n')
        number += c;
    ::close(fds[0]);
    // m_pid is already set, so the destructor still ends a server that gave no number.
    if (number.empty())
        return;
    m_name = ":" + number;
    ::setenv("DISPLAY", m_name.c_str(), 1);
}

COwnDisplay::~COwnDisplay()
{
    if (m_pid > 0) {
        ::kill(m_pid, SIGTERM);
        ::waitpid(m_pid, nullptr, 0);
    }
    if (m_previous)
        ::setenv("DISPLAY", m_previous->c_str(), 1);
    else
        ::unsetenv("DISPLAY");
}
