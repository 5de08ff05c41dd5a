/*
 * Runs a program as a child process and drives its dialog from outside. What the dialog shows is
 * parsed from the log the child writes, while clicks and answers go through a shell tool that
 * finds windows by the child's process id. The waiting methods share one polling loop and stop
 * once Running() finds the child gone. Running() also reaps the child and stores its exit code,
 * which WaitExit() returns.
 */
#include "tests/faults/ProgramProcess.h"

#include <csignal>
#include <fstream>
#include <regex>
#include <sstream>
#include <sys/wait.h>
#include <thread>

#include "tests/support/CloseRequest.h"
#include "tests/support/LoggedSpawn.h"
#include "tests/support/ShellRun.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kPoll = std::chrono::milliseconds(100);

const std::string kDialogTool = std::string(ORBIT_SOURCE_DIR) + "/scripts/lib/dialog.sh";

// Runs the dialog tool to its end: its exit code and what it printed.
CShellRun Tool(const std::string& arguments)
{
    return RunShell(kDialogTool + " " + arguments + " 2>/dev/null");
}

// The quotes keep a title with spaces, such as "Kelo Update Tool", one shell argument. The text
// itself must hold no single quote.
std::string Quoted(const std::string& text)
{
    return "'" + text + "'";
}

// Polls `done` until it holds or `limit` passes.
template <class Done> bool Poll(Done done, std::chrono::seconds limit)
{
    const auto end = Clock::now() + limit;
    for (;;) {
        // Tested ahead of the deadline, so even a limit of 0 gives one try, and the last sleep is
        // followed by another.
        if (done())
            return true;
        if (Clock::now() >= end)
            return false;
        std::this_thread::sleep_for(kPoll);
    }
}

} // namespace

bool CProgramProcess::CView::Showed(const std::string& text) const
{
    for (const auto& s : statuses)
        if (s == text)
            return true;
    return false;
}

namespace {

// env(1) adds the variables and becomes the program: the process is the program's. The rows
// read its English words: it runs in the C locale.
std::vector<std::string> Command(const std::string& program, const std::vector<std::string>& environment)
{
    // The caller's variables follow LC_ALL=C, and env lets the later of two equal names win.
    std::vector<std::string> command = {"/usr/bin/env", "LC_ALL=C"};
    command.insert(command.end(), environment.begin(), environment.end());
    command.insert(command.end(), {program, "--verbose"});
    return command;
}

} // namespace

CProgramProcess::CProgramProcess(const std::string& program, const std::string& log,
                                 const std::vector<std::string>& environment)
    : m_pid(SpawnLogged(Command(program, environment), log)), m_log(log)
{ }

CProgramProcess::~CProgramProcess()
{
    // Running() first reaps a child that has already ended, so the signal cannot reach a process
    // that has since been given the same id. The waitpid after the kill leaves no zombie behind.
    if (Running()) {
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
    }
}

bool CProgramProcess::Running()
{
    // Once reaped, the child must not be waited for again; the stored exit code marks that.
    if (m_pid <= 0 || m_exit)
        return false;
    int status = 0;
    if (::waitpid(m_pid, &status, WNOHANG) != m_pid)
        return true;
    // An end by a signal has no exit code and is stored as -1.
    m_exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return false;
}

std::optional<int> CProgramProcess::WaitExit(Seconds limit)
{
    Poll([this] { return !Running(); }, limit);
    return m_exit;
}

std::string CProgramProcess::Log() const
{
    std::ifstream in(m_log);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

CProgramProcess::CView CProgramProcess::View() const
{
    // The kind must open the line or follow ": ", so a logger's prefix is allowed: "x: Button:
    // Update, enabled" gives the value "Update, enabled".
    static const std::regex line("(^|: )(Status|Button|Progress|Ended): (.*)$");
    CView view;
    std::istringstream in(Log());
    std::string text;
    std::smatch m;
    while (std::getline(in, text)) {
        if (!std::regex_search(text, m, line))
            continue;
        const std::string kind = m[2], value = m[3];
        if (kind == "Status") {
            view.statuses.push_back(value);
            view.status = value;
        } else if (kind == "Button") {
            view.button = value;
        } else if (kind == "Ended") {
            view.ends.push_back(value);
        } else {
            view.progress = std::atoi(value.c_str());
        }
    }
    return view;
}

bool CProgramProcess::WaitUntil(const std::function<bool(const CView&)>& done, Seconds limit)
{
    bool held = false;
    Poll(
        [&] {
            // Kept apart from Poll's result, which is also true when the program has ended without
            // the condition holding.
            held = done(View());
            return held || !Running();
        },
        limit);
    return held;
}

unsigned long CProgramProcess::Window(Seconds limit)
{
    unsigned long window = 0;
    Poll(
        [&] {
            const CShellRun run = Tool("window " + std::to_string(m_pid));
            // The output is parsed only on success, as std::stoul throws on text without a number;
            // 0 stands for no window yet.
            window = run.exitCode == 0 ? std::stoul(run.output) : 0;
            return window != 0 || !Running();
        },
        limit);
    return window;
}

bool CProgramProcess::Press()
{
    const unsigned long window = Window(Seconds(30));
    return window && Tool("click " + std::to_string(window)).exitCode == 0;
}

bool CProgramProcess::RequestClose()
{
    const unsigned long window = Window(Seconds(30));
    return window && RequestWindowClose(window);
}

unsigned long CProgramProcess::WaitForBox(const std::string& title, Seconds limit)
{
    unsigned long box = 0;
    Poll(
        [&] {
            const CShellRun run = Tool("box " + std::to_string(m_pid) + " " + Quoted(title));
            box = run.exitCode == 0 ? std::stoul(run.output) : 0;
            return box != 0 || !Running();
        },
        limit);
    return box;
}

bool CProgramProcess::BoxShown(const std::string& title)
{
    return Tool("box " + std::to_string(m_pid) + " " + Quoted(title)).exitCode == 0;
}

bool CProgramProcess::Answer(unsigned long box, const std::string& answer)
{
    return Tool("answer " + std::to_string(box) + " " + answer).exitCode == 0;
}
