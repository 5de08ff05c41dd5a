#pragma once

#include <memory>

class wxWindow;
#ifdef __WXMSW__
class wxAppProgressIndicator;
#else
class CLauncherEntry;
#endif

// The update's progress where the desktop shows an application's progress, outside its window:
// on Windows the task bar button, elsewhere the launcher entry that docks and task managers read.
// Where the desktop offers neither, nothing shows and nothing fails. GUI thread.
class CTaskProgress
{
public:
    explicit CTaskProgress(wxWindow* window);
    ~CTaskProgress(); // hides the progress
    CTaskProgress(const CTaskProgress&) = delete;
    CTaskProgress& operator=(const CTaskProgress&) = delete;

    // Shows the progress at `percent` (0 to 100).
    void Show(int percent);
    // Takes the progress away; the desktop shows the application as before.
    void Hide();
    bool IsShown() const { return m_shown; }

private:
    bool m_shown = false;
#ifdef __WXMSW__
    wxWindow* m_window;
    std::unique_ptr<wxAppProgressIndicator> m_indicator; // made at the first Show
#else
    std::unique_ptr<CLauncherEntry> m_entry;
#endif
};
