#pragma once
// The update program as a process of its own on the test run's X server, run with the
// toolkit's --verbose switch and in English (LC_ALL=C). What its dialog shows is read from the lines it logs ("Status:",
// "Button:", "Progress:", and "Ended:" when its work ended); the dialog is pressed and its boxes answered with real X events
// (scripts/lib/dialog.sh), and it is asked to close the way a window manager asks.
//
//   CProgramProcess program(path, logFile);
//   program.WaitUntil([](const auto& view) { return view.button == "Update, enabled"; }, 60s);
//   program.Press();
//
// Any one thread. Limits bound a broken run; they never measure one.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

class CProgramProcess
{
public:
    using Seconds = std::chrono::seconds;

    // What the dialog shows, as logged so far.
    struct CView
    {
        std::vector<std::string> statuses;       // every status line, in order (repeats included)
        std::string status;                      // the last one
        std::string button = "Update, disabled"; // the button's last state, as the dialog starts
        int progress = 0;                        // percent
        std::vector<std::string> ends;           // every end line, "done: <words>" or "failed: <words>"
        bool Showed(const std::string& text) const;
    };

    // Starts `program` with `environment` ("NAME=value") added to this process's; its standard
    // error goes to `log`. Check Running().
    CProgramProcess(const std::string& program, const std::string& log,
                    const std::vector<std::string>& environment = {});
    // Kills it when it still runs.
    ~CProgramProcess();
    CProgramProcess(const CProgramProcess&) = delete;
    CProgramProcess& operator=(const CProgramProcess&) = delete;

    pid_t Pid() const { return m_pid; }
    // False once it has ended.
    bool Running();
    // Its exit code once it has ended within `limit`; nothing when it still runs (or was killed).
    std::optional<int> WaitExit(Seconds limit);

    CView View() const;
    // Waits until `done` holds for the view, or the program ends, or `limit` passes.
    bool WaitUntil(const std::function<bool(const CView&)>& done, Seconds limit);
    // Everything it logged, for failure messages.
    std::string Log() const;

    // Clicks the dialog's button once the dialog is on screen; false when it cannot be found.
    bool Press();
    // Asks the dialog to close, as a window manager's close box does.
    bool RequestClose();
    // The program's message box with this title, waited for; 0 when none comes within `limit`.
    unsigned long WaitForBox(const std::string& title, Seconds limit);
    // Whether a box with this title is on screen now.
    bool BoxShown(const std::string& title);
    // Answers a box: "yes" or "ok" (its default button), or "no".
    bool Answer(unsigned long box, const std::string& answer);

private:
    unsigned long Window(Seconds limit);

    pid_t m_pid = -1;
    std::string m_log;
    std::optional<int> m_exit;
};
