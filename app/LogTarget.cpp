#include "app/LogTarget.h"

#include <wx/log.h>

#include "platform/Windows.h"

namespace {

CLogFacts PlatformFacts(bool verbose)
{
#ifdef _WIN32
    // A program started from the desktop has no standard handles; one started by a script or
    // from a console has them.
    const HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
    const bool attached = error && error != INVALID_HANDLE_VALUE && GetFileType(error) != FILE_TYPE_UNKNOWN;
    return {true, verbose, attached};
#else
    // Without a terminal a program's stderr still ends in the session's log.
    return {false, verbose, true};
#endif
}

} // namespace

bool LogsToStderr(const CLogFacts& facts)
{
    return !facts.windowsGui || facts.verbose || facts.stderrAttached;
}

void UseLogTarget(bool verbose)
{
    if (!LogsToStderr(PlatformFacts(verbose)))
        return;
    // A GUI program's default target gathers messages into boxes, which would hang a run
    // without a screen; --verbose adds the dialog's status lines.
    delete wxLog::SetActiveTarget(new wxLogStderr);
}
