// The virtual Kelo Orbit 3: orbit_virtual_instrument [options]; --help lists them.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "tools/emulated_usb/UsbTestbed.h"
#include "tools/virtual_instrument/CommandLine.h"
#include "tools/virtual_instrument/VirtualInstrument.h"

namespace {

using Clock = std::chrono::steady_clock;

// Event lines scroll; on a terminal the display stays on the last line and is redrawn in
// place, elsewhere each change of the display is a line of its own.
class CTerminal
{
public:
    explicit CTerminal(bool verbose) : m_verbose(verbose), m_tty(::isatty(STDOUT_FILENO) == 1) { }

    void Event(VirtualOrbit::EEvent kind, const std::string& text)
    {
        if (kind == VirtualOrbit::EEvent::Request && !m_verbose)
            return;
        std::lock_guard lock(m_mu);
        const double seconds = std::chrono::duration<double>(Clock::now() - m_start).count();
        if (m_tty)
            std::printf("\r\033[K");
        std::printf("[%9.3f] %s\n", seconds, text.c_str());
        if (m_tty && !m_display.empty())
            std::printf("%s", m_display.c_str());
        std::fflush(stdout);
    }

    void Display(const VirtualOrbit::CDisplayState& display)
    {
        std::lock_guard lock(m_mu);
        const std::string line =
            display.open ? "display " + VirtualOrbit::FormatDisplay(display) : std::string();
        if (line == m_display)
            return;
        m_display = line;
        if (m_tty)
            std::printf("\r\033[K%s", m_display.c_str());
        else if (!m_display.empty())
            std::printf("%s\n", m_display.c_str());
        std::fflush(stdout);
    }

    void Finish()
    {
        std::lock_guard lock(m_mu);
        if (m_tty && !m_display.empty())
            std::printf("\n");
        std::fflush(stdout);
    }

private:
    std::mutex m_mu;
    const bool m_verbose;
    const bool m_tty;
    const Clock::time_point m_start = Clock::now();
    std::string m_display;
};

} // namespace

int main(int argc, char** argv)
{
    const std::string program = argc > 0 ? argv[0] : "orbit_virtual_instrument";
    VirtualOrbit::CCommandLine line;
    std::string error;
    if (!VirtualOrbit::ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc), line, &error)) {
        std::fprintf(stderr, "%s: %s\nTry --help.\n", program.c_str(), error.c_str());
        return 2;
    }
    if (line.help) {
        std::printf("%s", VirtualOrbit::Usage(program).c_str());
        return 0;
    }

    // The signals are taken by sigwait below, never by the instrument's threads.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGUSR1);
    sigaddset(&signals, SIGUSR2);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    // The test bed's uevents reach other processes only from a process under the preload.
    const char* preload = std::getenv("LD_PRELOAD");
    if (!line.usbTestbedFile.empty() && (!preload || !std::strstr(preload, "umockdev-preload"))) {
        std::fprintf(stderr, "%s: --usb needs umockdev's preload: run it with LD_PRELOAD=libumockdev-preload.so.0\n",
                     program.c_str());
        return 2;
    }

    CTerminal terminal(line.verbose);
    // One instrument, or after a power cycle its successor on the same state file.
    auto startInstrument = [&](const VirtualOrbit::CInstrumentConfig& config) {
        auto made = std::make_unique<VirtualOrbit::CVirtualInstrument>(config);
        made->OnEvent([&](VirtualOrbit::EEvent kind, const std::string& text) { terminal.Event(kind, text); });
        made->OnDisplay([&](const VirtualOrbit::CDisplayState& display) { terminal.Display(display); });
        if (!made->Start(&error)) {
            std::fprintf(stderr, "%s: %s\n", program.c_str(), error.c_str());
            made.reset();
        }
        return made;
    };
    auto instrument = startInstrument(line.config);
    if (!instrument)
        return 1;
    if (!line.usbTestbedFile.empty()) {
        // Whole or not at all: a reader that finds the file finds the folder's full name.
        const std::string partial = line.usbTestbedFile + ".partial";
        std::ofstream(partial) << VUsb::UsbTestbedRoot() << "\n";
        if (std::rename(partial.c_str(), line.usbTestbedFile.c_str()) != 0) {
            std::fprintf(stderr, "%s: cannot write %s\n", program.c_str(), line.usbTestbedFile.c_str());
            return 1;
        }
        terminal.Event(VirtualOrbit::EEvent::Notice, "emulated USB test bed " + VUsb::UsbTestbedRoot());
    }
    for (;;) {
        int signal = 0;
        if (sigwait(&signals, &signal) != 0)
            continue;
        if (signal == SIGUSR2) {
            // Off and on again, without its faults: a USB device comes back in the same test
            // bed, where the host sees it (a new process would make a test bed of its own).
            instrument.reset();
            // Off long enough for a host to see it gone: it comes back under the same name.
            std::this_thread::sleep_for(VirtualOrbit::kSameNameAbsence);
            VirtualOrbit::CInstrumentConfig fresh = line.config;
            fresh.faults = {};
            instrument = startInstrument(fresh);
            if (!instrument)
                return 1;
            continue;
        }
        if (signal != SIGUSR1)
            break;
        if (instrument->Status().plugged) {
            instrument->Unplug();
        } else if (!instrument->Plug(&error)) {
            terminal.Event(VirtualOrbit::EEvent::Notice, "cannot plug in: " + error);
        }
    }
    instrument->Stop();
    terminal.Event(VirtualOrbit::EEvent::Notice, "unplugged; bye");
    terminal.Finish();
    return 0;
}
