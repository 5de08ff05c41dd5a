// SetThreadExecutionState: keeping the system awake through logind inhibitor locks.
#include "platform/Windows.h"
#include "platform/linux/Kernel.h"
#include "platform/linux/Logind.h"

#include <mutex>
#include <unistd.h>

namespace {

// Guards the state and both descriptors together. It stays held while logind is asked, so a second
// caller waits for that too.
std::mutex g_lock;
EXECUTION_STATE g_state = ES_CONTINUOUS;
int g_sleepLock = -1;
int g_idleLock = -1;

// Does nothing when the lock is already as wanted. A lock that could not be taken stays at -1, so
// the next call that wants it tries again.
void Hold(int& lock, bool wanted, const char* what)
{
    if (wanted && lock < 0)
        lock = Platform::TakeInhibitor(what, "block", Platform::InhibitorOwnerName(),
                                       "The application asked to keep the system awake");
    if (!wanted && lock >= 0) {
        ::close(lock);
        lock = -1;
    }
}

} // namespace

EXECUTION_STATE SetThreadExecutionState(EXECUTION_STATE flags)
{
    Platform::TerminationPoint();
    constexpr EXECUTION_STATE kKnown =
        ES_SYSTEM_REQUIRED | ES_DISPLAY_REQUIRED | ES_USER_PRESENT | ES_AWAYMODE_REQUIRED | ES_CONTINUOUS;
    if (flags & ~kKnown) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::lock_guard lock(g_lock);
    const EXECUTION_STATE previous = g_state;
    // Without ES_CONTINUOUS the call only nudges the idle timers; nothing lasts.
    if (!(flags & ES_CONTINUOUS))
        return previous;
    // The new flags replace the old ones: ES_CONTINUOUS alone releases both locks. Since g_state
    // keeps ES_CONTINUOUS set, a returned 0 can only mean failure.
    g_state = flags;
    Hold(g_sleepLock, (flags & ES_SYSTEM_REQUIRED) != 0, "sleep");
    Hold(g_idleLock, (flags & ES_DISPLAY_REQUIRED) != 0, "idle");
    return previous;
}
