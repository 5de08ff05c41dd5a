// The desktop joins the program's window to its menu entry, and so to its icon, by name: the
// program's name (its application id under Wayland, its window's instance name on X11) is the
// menu entry's desktop id, and the entry names the window's class on X11 (the title, which the
// toolkit gives it) as its StartupWMClass. The program runs as users start it, on the test
// run's X server.
#include "tests/support/LoggedSpawn.h"
#include "tests/support/TempBus.h"

#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <chrono>
#include <csignal>
#include <fstream>
#include <optional>
#include <string>
#include <sys/wait.h>
#include <thread>

using namespace std::chrono_literals;

namespace {

struct CWindowClass
{
    std::string name, klass;
};

// The class of the shown top-level window of process `pid`, if it has one.
std::optional<CWindowClass> ShownWindowClass(Display* display, pid_t pid)
{
    const Atom pidAtom = XInternAtom(display, "_NET_WM_PID", True);
    if (pidAtom == None)
        return std::nullopt;
    Window root, parent, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count))
        return std::nullopt;
    std::optional<CWindowClass> found;
    for (unsigned i = 0; i < count && !found; ++i) {
        XWindowAttributes attributes;
        if (!XGetWindowAttributes(display, children[i], &attributes) || attributes.map_state != IsViewable)
            continue;
        Atom type;
        int format;
        unsigned long items, left;
        unsigned char* value = nullptr;
        if (XGetWindowProperty(display, children[i], pidAtom, 0, 1, False, XA_CARDINAL, &type, &format, &items,
                               &left, &value) != Success || !value)
            continue;
        const bool ours = items == 1 && pid_t(*reinterpret_cast<unsigned long*>(value)) == pid;
        XFree(value);
        XClassHint hint{};
        if (ours && XGetClassHint(display, children[i], &hint)) {
            found = CWindowClass{hint.res_name ? hint.res_name : "", hint.res_class ? hint.res_class : ""};
            XFree(hint.res_name);
            XFree(hint.res_class);
        }
    }
    XFree(children);
    return found;
}

} // namespace

TEST(DesktopIdentity, TheWindowsClassIsTheMenuEntrysDesktopId)
{
    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr) << "run the tests under Xvfb";
    CTempBus bus;
    const pid_t program = SpawnLogged({ORBIT_PROGRAM}, bus.Folder() + ".log");
    ASSERT_GT(program, 0);
    std::optional<CWindowClass> shown;
    // A bound for a broken run, never a speed check.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!(shown = ShownWindowClass(display, program)) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    ::kill(program, SIGTERM);
    ::waitpid(program, nullptr, 0);
    XCloseDisplay(display);

    ASSERT_TRUE(shown) << "no window of the program was shown";
    EXPECT_EQ(shown->name, ORBIT_APP_ID) << "the program's name";

    std::ifstream entry(ORBIT_DESKTOP_ENTRY);
    ASSERT_TRUE(entry) << ORBIT_DESKTOP_ENTRY;
    std::string line, windowClass;
    while (std::getline(entry, line))
        if (line.rfind("StartupWMClass=", 0) == 0)
            windowClass = line.substr(line.find('=') + 1);
    EXPECT_EQ(windowClass, shown->klass) << "the menu entry names the window's class";
}
