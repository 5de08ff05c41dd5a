#pragma once

#include <wx/timer.h>

#include "vask/port/ReplyTimeout.h"

namespace Vask::Port {

// The one reply time-out of a protocol client, which derives from its protocol
// base and from this at once. A one-shot timer that owns itself: expiry calls
// OnTimeout directly, no event goes anywhere else. GUI thread only: expiry comes
// through the GUI thread's event loop, the same thread that dispatches replies,
// so a reply handler and OnTimeout never run at the same time.
//
// A client arms it right after sending a request that expects a reply, stops
// it first thing in every reply handler (whatever its state) and is called
// back once if the time runs out. Destroying the client stops the timer (the
// toolkit's timer does that), so a destroyed client is never called back.
class CTimeoutHandler : public wxTimer
{
public:
    CTimeoutHandler() = default;

    // Arms the time-out for `milliseconds`, restarting the full count when it is
    // already armed. False when the toolkit could not start the timer (it reports
    // that itself); the request then has no time-out.
    bool StartTimeout(unsigned milliseconds);
    // Disarms it; harmless when it is not armed.
    void StopTimeout();

    // Expiry (also callable directly, which is how tests expire it): the handler
    // is disarmed first, then OnTimeout runs, so it may arm it again.
    void Notify() override;

    virtual void OnTimeout() = 0;
};

} // namespace Vask::Port
