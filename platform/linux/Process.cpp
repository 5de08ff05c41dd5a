// The process's end and the system's millisecond clock.
#include "platform/linux/Kernel.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

void ExitProcess(UINT exitCode)
{
    Platform::TerminationPoint();
    std::fflush(nullptr);
    std::_Exit(int(exitCode));
}

DWORD GetTickCount()
{
    Platform::TerminationPoint();
    timespec now{};
    ::clock_gettime(CLOCK_BOOTTIME, &now);
    const uint64_t ms = uint64_t(now.tv_sec) * 1000 + uint64_t(now.tv_nsec) / 1000000;
    return DWORD(ms); // wraps, as on Windows
}
