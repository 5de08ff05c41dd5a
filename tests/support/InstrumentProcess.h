#pragma once
// The virtual instrument program, started as a process of its own on a bus folder.

#include <string>
#include <sys/types.h>
#include <vector>

class CInstrumentProcess
{
public:
    // Starts `program` with `arguments`; its output goes to `log` (appended). Check Running().
    CInstrumentProcess(const std::string& program, const std::vector<std::string>& arguments,
                       const std::string& log);
    // Stop().
    ~CInstrumentProcess();
    CInstrumentProcess(const CInstrumentProcess&) = delete;
    CInstrumentProcess& operator=(const CInstrumentProcess&) = delete;

    bool Running() const { return m_pid > 0; }
    // Pulls the cable, or plugs it back in (SIGUSR1). False when the process is gone.
    bool ToggleCable() const;
    // Off and on again, without its faults, in the same process (SIGUSR2). False when the
    // process is gone.
    bool PowerCycle() const;
    // Ctrl-C (it unplugs), then waits for it; killed when it does not end within 10 s. Safe
    // to call twice.
    void Stop();

private:
    pid_t m_pid = -1;
};
