/*
 * Shows a percentage on the desktop's own progress display, through the toolkit's indicator on
 * Windows and a launcher entry elsewhere. Both variants keep m_shown in step with Show and Hide,
 * so Hide, which the destructor also calls, reaches the desktop only after a Show.
 */
#include "app/TaskProgress.h"

#include <algorithm>

#ifdef __WXMSW__
#include <wx/appprogress.h>
#else
#include "app/LauncherEntry.h"
#endif

namespace {

constexpr int kFull = 100;

} // namespace

#ifdef __WXMSW__

CTaskProgress::CTaskProgress(wxWindow* window) : m_window(window) { }

CTaskProgress::~CTaskProgress()
{
    Hide();
}

void CTaskProgress::Show(int percent)
{
    // The task bar button belongs to the window: it exists once the window does.
    if (!m_indicator)
        m_indicator = std::make_unique<wxAppProgressIndicator>(m_window, kFull);
    m_indicator->SetValue(std::clamp(percent, 0, kFull));
    m_shown = true;
}

void CTaskProgress::Hide()
{
    if (m_shown && m_indicator)
        m_indicator->Reset();
    m_shown = false;
}

#else

CTaskProgress::CTaskProgress(wxWindow*) : m_entry(std::make_unique<CLauncherEntry>(ORBIT_APP_ID ".desktop")) { }

CTaskProgress::~CTaskProgress()
{
    Hide();
}

void CTaskProgress::Show(int percent)
{
    // The launcher entry takes a fraction: 30 becomes 0.3, and 140 is held to 100 and becomes 1.0.
    m_entry->SetProgress(double(std::clamp(percent, 0, kFull)) / kFull, true);
    m_shown = true;
}

void CTaskProgress::Hide()
{
    if (m_shown)
        m_entry->SetProgress(0, false);
    m_shown = false;
}

#endif
