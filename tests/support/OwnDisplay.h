#pragma once
// An X server of the test's own (Xvfb), made the process's DISPLAY while it lives: the programs
// a test starts and the tools that click on them meet no other test's windows, so the tests can
// run side by side.
//
//   COwnDisplay display;
//   ASSERT_TRUE(display.Up());
//
// One per process, on the thread that runs the test.

#include <optional>
#include <string>
#include <sys/types.h>

class COwnDisplay
{
public:
    COwnDisplay();
    // Ends the server and gives the process its earlier DISPLAY back.
    ~COwnDisplay();
    COwnDisplay(const COwnDisplay&) = delete;
    COwnDisplay& operator=(const COwnDisplay&) = delete;

    bool Up() const { return m_pid > 0 && !m_name.empty(); }

private:
    pid_t m_pid = -1;
    std::string m_name;
    std::optional<std::string> m_previous;
};
