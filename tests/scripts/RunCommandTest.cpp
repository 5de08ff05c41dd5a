// scripts/run.sh as a user meets it, with the built program and the virtual instrument on a
// private bus: the run after an interrupted update recovers the instrument, a second run on the
// same bus is refused, a message box ends the run in its words, an instrument on USB is the one
// updated, and with a display a failed update ends with status 1.
#include "tests/support/CloseRequest.h"
#include "tests/support/InstrumentProcess.h"
#include "tests/support/LoggedSpawn.h"
#include "tests/support/OwnDisplay.h"
#include "tests/support/ShellRun.h"
#include "tests/support/TempBus.h"
#include "tools/virtual_instrument/StateFile.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::seconds;

namespace {

// Generous: they bound a broken run, never measure one.
constexpr Seconds kStepLimit{120};
constexpr Seconds kRunLimit{300};

const std::string kRunCommand = std::string(ORBIT_SOURCE_DIR) + "/scripts/run.sh";
const std::string kDialogTool = std::string(ORBIT_SOURCE_DIR) + "/scripts/lib/dialog.sh";

// The image's OS, which a verified update leaves installed.
const VirtualOrbit::COsState kImageOs{true, 134, 358};

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

template <class Done> bool Poll(Done done, Seconds limit)
{
    const auto end = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
}

bool Has(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

int Count(const std::string& text, const std::string& part)
{
    int count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++count;
    return count;
}

// A tool's output without its line break.
std::string Line(std::string output)
{
    output.erase(output.find_last_not_of('\n') + 1);
    return output;
}

VirtualOrbit::COsState InstalledOs(const std::string& stateFile)
{
    return VirtualOrbit::LoadState(stateFile).state;
}

// One scripts/run.sh, started as a user starts it; its output goes to a log.
class CRun
{
public:
    CRun(const std::vector<std::string>& command, std::string log) : m_log(std::move(log))
    {
        m_pid = SpawnLogged(command, m_log);
    }
    // A run still going (a test that stopped early) gets Ctrl-C, so that it ends what it
    // started; killed only when it does not end.
    ~CRun()
    {
        if (m_pid <= 0 || WaitExit(Seconds(0)))
            return;
        ::kill(m_pid, SIGINT);
        if (!WaitExit(Seconds(30))) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
    }
    CRun(const CRun&) = delete;
    CRun& operator=(const CRun&) = delete;

    pid_t Pid() const { return m_pid; }
    std::string Log() const { return ReadFile(m_log); }
    bool Said(const std::string& text) const { return Has(Log(), text); }
    bool WaitFor(const std::string& text, Seconds limit = kStepLimit) const
    {
        return Poll([&] { return Said(text); }, limit);
    }
    // Its exit status once it has ended within `limit`.
    std::optional<int> WaitExit(Seconds limit = kRunLimit)
    {
        Poll(
            [&] {
                int status = 0;
                if (m_exit || ::waitpid(m_pid, &status, WNOHANG) != m_pid)
                    return bool(m_exit);
                m_exit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                return true;
            },
            limit);
        return m_exit;
    }

private:
    std::string m_log;
    pid_t m_pid = -1;
    std::optional<int> m_exit;
};

class RunCommand : public testing::Test
{
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/orbit-run-test-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        m_dir = pattern;
        // Without a display the run starts an X server of its own and presses the buttons.
        ::unsetenv("DISPLAY");
    }
    void TearDown() override
    {
        m_instrument.reset();
        std::error_code ignored;
        fs::remove_all(m_dir, ignored);
    }

    // Plugs the virtual instrument into the test's bus, with `options` after its state file.
    void PlugInstrument(const std::string& stateFile, const std::vector<std::string>& options = {})
    {
        std::vector<std::string> arguments{"--bus", m_bus.Folder(), "--state", stateFile};
        arguments.insert(arguments.end(), options.begin(), options.end());
        m_instrument = std::make_unique<CInstrumentProcess>(ORBIT_VIRTUAL_INSTRUMENT, arguments, m_dir + "/instrument.log");
        ASSERT_TRUE(m_instrument->Running());
        ASSERT_TRUE(Poll([&] { return !BusEmpty(); }, kStepLimit)) << ReadFile(m_dir + "/instrument.log");
    }
    bool BusEmpty() const { return fs::is_empty(m_bus.Folder()); }

    // scripts/run.sh with the built program, its screenshots in the test's folder; `before` goes
    // in front of it (an environment for it, say).
    std::unique_ptr<CRun> StartRun(const std::vector<std::string>& words, const std::vector<std::string>& before = {})
    {
        std::vector<std::string> command = before;
        command.insert(command.end(), {kRunCommand, "--no-build", "--build-dir", ORBIT_BUILD_DIR, "--shots", Shots()});
        command.insert(command.end(), words.begin(), words.end());
        return std::make_unique<CRun>(command, m_dir + "/run-" + std::to_string(++m_runs) + ".log");
    }
    std::string Shots() const { return m_dir + "/shots"; }
    std::string State() const { return m_dir + "/orbit3.state"; }

    std::string m_dir;
    CTempBus m_bus;
    std::unique_ptr<CInstrumentProcess> m_instrument;
    int m_runs = 0;
};

// Holds an update in its data phase: the third block is answered a minute late.
const std::vector<std::string> kHeldInTheDataPhase = {"--delay", "ReqXfrData:3=60000"};

} // namespace

TEST_F(RunCommand, TheRunAfterAnInterruptedUpdateRecoversTheInstrument)
{
    PlugInstrument(State(), kHeldInTheDataPhase);
    auto interrupted = StartRun({});
    ASSERT_TRUE(interrupted->WaitFor("[run] status: Sending update...")) << interrupted->Log();
    const auto hostsGone = [&] { return Count(ReadFile(m_dir + "/instrument.log"), "the host closed its connection"); };
    const int goneBefore = hostsGone();
    ::kill(interrupted->Pid(), SIGINT); // Ctrl-C
    const auto code = interrupted->WaitExit(kStepLimit);
    ASSERT_TRUE(code.has_value()) << interrupted->Log();
    EXPECT_NE(*code, 0);
    // The program let go of the instrument; its memory is half written.
    EXPECT_TRUE(Poll([&] { return hostsGone() > goneBefore; }, kStepLimit)) << ReadFile(m_dir + "/instrument.log");
    m_instrument->Stop();
    ASSERT_FALSE(InstalledOs(State()).installed) << "the interrupted update left an OS";

    // The next run plugs in the same instrument, which starts without an OS, and updates it.
    auto next = StartRun({"--state", State()});
    EXPECT_EQ(next->WaitExit(), 0) << next->Log();
    EXPECT_TRUE(next->Said("[run] status: Connected, but unable to get OS version and build.")) << next->Log();
    EXPECT_TRUE(next->Said("[run] update verified")) << next->Log();
    EXPECT_EQ(InstalledOs(State()), kImageOs);
}

TEST_F(RunCommand, ASecondRunOnTheSameBusIsRefusedInWordsAndTheFirstGoesOn)
{
    // The instrument ignores the reboot into update mode, and the first run's program waits
    // for it to leave the bus for as long as it takes, as for a rebooting instrument.
    PlugInstrument(State(), {"--no-reply", "ReqReboot"});
    auto first = StartRun({});
    ASSERT_TRUE(first->WaitFor("[run] status: Your current OS is v1.30.")) << first->Log();

    auto second = StartRun({});
    EXPECT_EQ(second->WaitExit(kStepLimit), 1) << second->Log();
    EXPECT_EQ(second->Log(), "run.sh: another run is using the bus " + m_bus.Folder() +
                                 ": wait for it to end, or give this one a bus of its own (QUELTA_USB_BUS)\n");
    EXPECT_FALSE(first->WaitExit(Seconds(1)).has_value()) << first->Log();
    ::kill(first->Pid(), SIGINT);
    EXPECT_TRUE(first->WaitExit(kStepLimit).has_value());
}

TEST_F(RunCommand, AMessageBoxEndsTheRunInItsWordsWithItsPicture)
{
    PlugInstrument(State(), {"--busy"});
    auto run = StartRun({});
    EXPECT_EQ(run->WaitExit(), 1) << run->Log();
    EXPECT_TRUE(run->Said(
        "[run] FAILED: the program shows the box \"Unable To Contact Kelo Orbit 3\", which waits for a person: "
        "Unable to contact the Kelo Orbit 3 connected to the USB-port. The instrument appears to be in use by "
        "another application.  Please make sure that you have no other Kelo applications running, then "
        "re-connect instrument or restart this application.\n"))
        << run->Log();
    EXPECT_TRUE(fs::exists(Shots() + "/failure.png")) << run->Log();
    EXPECT_TRUE(run->Said("[run] screenshots in " + Shots() + "\n")) << run->Log();
}

TEST_F(RunCommand, AnInstrumentOnUsbIsTheOneUpdatedAndNothingIsPluggedIn)
{
    // The virtual instrument as a USB device on an emulated usbfs; the run and all it starts
    // see that usbfs as the system's.
    const std::string testbedFile = m_dir + "/testbed";
    const std::string usbState = m_dir + "/usb.state";
    m_instrument = std::make_unique<CInstrumentProcess>(
        "/usr/bin/env",
        std::vector<std::string>{"LD_PRELOAD=" ORBIT_USB_PRELOAD, ORBIT_VIRTUAL_INSTRUMENT, "--usb", testbedFile,
                                 "--state", usbState},
        m_dir + "/instrument.log");
    ASSERT_TRUE(Poll([&] { return fs::exists(testbedFile); }, kStepLimit)) << ReadFile(m_dir + "/instrument.log");
    std::string testbed = ReadFile(testbedFile);
    testbed.erase(testbed.find_last_not_of('\n') + 1);

    auto run = StartRun({"--state", State()},
                        {"/usr/bin/env", "LD_PRELOAD=" ORBIT_USB_PRELOAD, "UMOCKDEV_DIR=" + testbed});
    EXPECT_EQ(run->WaitExit(), 0) << run->Log();
    EXPECT_TRUE(run->Said("[run] using the Kelo Orbit 3 on USB (1-2); nothing is plugged into the bus\n"))
        << run->Log();
    EXPECT_TRUE(run->Said("[run] --state " + State() + " is not used: the instrument on USB keeps its own OS\n"))
        << run->Log();
    EXPECT_FALSE(run->Said("plugging in")) << run->Log();
    EXPECT_FALSE(fs::exists(State())) << "a virtual instrument was plugged in";
    EXPECT_TRUE(BusEmpty());
    EXPECT_EQ(InstalledOs(usbState), kImageOs);
}

TEST_F(RunCommand, WithADisplayAFailedUpdateEndsWithStatusOne)
{
    const COwnDisplay display;
    ASSERT_TRUE(display.Up());
    PlugInstrument(State(), {"--refuse", "ReqErase:1"});
    auto run = StartRun({});
    ASSERT_TRUE(run->WaitFor("[run] status: Your current OS is v1.30.")) << run->Log();

    // The person at the screen presses "Update", reads the failure and closes the dialog.
    const std::string program = Line(RunShell("pgrep -P " + std::to_string(run->Pid()) + " -x orbit-update").output);
    ASSERT_FALSE(program.empty()) << run->Log();
    std::string window;
    ASSERT_TRUE(Poll(
        [&] {
            window = Line(RunShell(kDialogTool + " window " + program + " 2>/dev/null").output);
            return !window.empty();
        },
        kStepLimit));
    // A click before the button was painted is made again.
    ASSERT_TRUE(Poll(
        [&] {
            RunShell(kDialogTool + " click " + window);
            return run->WaitFor("[run] status: Rebooting to update mode...", Seconds(5));
        },
        kStepLimit))
        << run->Log();
    ASSERT_TRUE(run->WaitFor("[run] status: ERROR: Memory erase refused (error 255).")) << run->Log();
    ASSERT_TRUE(RequestWindowClose(std::stoul(window)));

    EXPECT_EQ(run->WaitExit(kStepLimit), 1) << run->Log();
    EXPECT_TRUE(run->Said("[run] the program ended after a failure: ERROR: Memory erase refused (error 255).\n"))
        << run->Log();
}
