#pragma once
// Runs a shell command to its end, for tests that drive scripts and tools. Any one thread.

#include <string>

struct CShellRun
{
    int exitCode = -1;  // -1 when it could not be started or did not exit by itself
    std::string output; // what it printed on its standard output
};

// `command` goes to /bin/sh as it is: the caller quotes and redirects.
CShellRun RunShell(const std::string& command);
