/*
 * Runs a program as a child process and controls it by signals alone, through the one process id
 * that SpawnLogged returned. Stopping also reaps the child and forgets its id.
 */
#include "tests/support/InstrumentProcess.h"

#include <chrono>
#include <csignal>
#include <sys/wait.h>
#include <thread>

#include "tests/support/LoggedSpawn.h"

CInstrumentProcess::CInstrumentProcess(const std::string& program, const std::vector<std::string>& arguments,
                                       const std::string& log)
{
    std::vector<std::string> command{program};
    command.insert(command.end(), arguments.begin(), arguments.end());
    m_pid = SpawnLogged(command, log);
}

CInstrumentProcess::~CInstrumentProcess()
{
    Stop();
}

bool CInstrumentProcess::ToggleCable() const
{
    return m_pid > 0 && ::kill(m_pid, SIGUSR1) == 0;
}

bool CInstrumentProcess::PowerCycle() const
{
    return m_pid > 0 && ::kill(m_pid, SIGUSR2) == 0;
}

void CInstrumentProcess::Stop()
{
    // A pid of 0 or -1 would make kill signal a whole group of processes instead of one.
    if (m_pid <= 0)
        return;
    ::kill(m_pid, SIGINT);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int status = 0;
    // Zero means still running; the child's id or an error ends the wait.
    while (::waitpid(m_pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    m_pid = -1;
}
