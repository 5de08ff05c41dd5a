/*
 * Runs a command through popen, gathers its output until end of file, then takes the exit code
 * from pclose.
 */
#include "tests/support/ShellRun.h"

#include <array>
#include <cstdio>
#include <sys/wait.h>

CShellRun RunShell(const std::string& command)
{
    CShellRun run;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return run;
    std::array<char, 4096> buffer;
    while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe))
        run.output.append(buffer.data(), n);
    const int status = ::pclose(pipe);
    // Exit 3 gives 3; a shell ended by a signal gives -1.
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}
