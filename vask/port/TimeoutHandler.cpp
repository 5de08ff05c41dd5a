#include "vask/port/TimeoutHandler.h"

namespace Vask::Port {

bool CTimeoutHandler::StartTimeout(unsigned milliseconds)
{
    // Start restarts a running timer with the new duration.
    return Start(int(milliseconds), wxTIMER_ONE_SHOT);
}

void CTimeoutHandler::StopTimeout()
{
    if (IsRunning())
        Stop();
}

void CTimeoutHandler::Notify()
{
    // A real one-shot expiry is already stopped; a direct call must look the same.
    if (IsRunning())
        Stop();
    OnTimeout();
}

} // namespace Vask::Port
