/*
 * Drives the wxWidgets event loop from inside a test: RunUntil and RunFor both go through Drive,
 * one with a condition, the other with one that is never true, so that only the time limit ends
 * it.
 */
#include "tests/support/WxTestSupport.h"

#include <memory>
#include <wx/app.h>
#include <wx/apptrait.h>
#include <wx/evtloop.h>

namespace TestSupport {

namespace {

template <typename Stop> bool Drive(Stop stop, std::chrono::milliseconds limit)
{
    wxEventLoopBase* loop = wxEventLoopBase::GetActive();
    std::unique_ptr<wxEventLoopBase> own;
    std::unique_ptr<wxEventLoopActivator> activate;
    // Inside a running loop that loop is reused; otherwise one is made and active until the
    // return.
    if (!loop) {
        own.reset(wxTheApp->GetTraits()->CreateEventLoop());
        activate = std::make_unique<wxEventLoopActivator>(own.get());
        loop = own.get();
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // Tested before the deadline, so a condition already true succeeds even with a zero limit.
        if (stop())
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        wxTheApp->ProcessPendingEvents();
        // Waits at most 5 ms for an event, so `stop` and the deadline are looked at again even
        // when nothing arrives.
        loop->DispatchTimeout(5);
        wxTheApp->ProcessPendingEvents();
    }
}

} // namespace

bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds limit)
{
    return Drive(done, limit);
}

void RunFor(std::chrono::milliseconds span)
{
    Drive([] { return false; }, span);
}

} // namespace TestSupport
