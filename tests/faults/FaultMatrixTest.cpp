// The fault matrix: the built program (a process of its own on the row's own X server, pressed
// with real X events) against the virtual instrument program on a private bus, one row per
// fault. Each row checks what the user reads at the end of the fault, the button, whether the
// program is busy (a close request asks the quit question, answered No) and whether the
// instrument still holds a valid OS; then the instrument is plugged in again until an update
// succeeds in the same program, "Done" ends the program, and nothing is left on the bus.
// The README's testing section has the same table with the outcome of each row. Some rows run
// again over libusb: the instrument as an emulated USB device in a umockdev test bed its process
// serves, the program under the preload, the bus left empty.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/linux/BusProtocol.h"
#include "platform/linux/tests/FakeLogind.h"
#include "tests/faults/FaultRows.h"
#include "tests/support/OwnDisplay.h"
#include "tests/faults/ProgramProcess.h"
#include "tests/support/InstrumentProcess.h"
#include "tests/support/TempBus.h"
#include "tools/virtual_instrument/InstrumentConfig.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using namespace Faults;
using Seconds = std::chrono::seconds;

// Generous: they bound a broken run, never measure one.
constexpr Seconds kStepLimit{60};
constexpr Seconds kBoxLimit{15};

// The instrument reboots quickly: the rows are about faults, not about waiting.
const char* const kRebootDelayMs = "100";
// On USB it comes back under the same path (the port's), so it stays away long enough for the
// program's refresh to see it gone, as a real instrument's seconds-long reboot is seen.
const char* const kUsbRebootDelayMs = "600";

// The instrument's answer when asked whether it holds a valid OS: its state file.
struct COsState
{
    bool installed = false;
    int version = 0, build = 0;
};

COsState ReadState(const std::string& path)
{
    COsState os;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        const auto eq = line.find('=');
        if (line.empty() || line[0] == '#' || eq == std::string::npos)
            continue;
        const int value = std::atoi(line.c_str() + eq + 1);
        const std::string key = line.substr(0, eq);
        if (key == "os_installed")
            os.installed = value == 1;
        else if (key == "os_version")
            os.version = value;
        else if (key == "os_build")
            os.build = value;
    }
    return os;
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

int Count(const std::string& text, const std::string& what)
{
    int n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        ++n;
    return n;
}

template <class Done> bool Poll(Done done, Seconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (done())
            return true;
        if (std::chrono::steady_clock::now() >= end)
            return false;
        ::usleep(50 * 1000);
    }
}

// The bus connections (sequenced-packet sockets) a process holds.
int BusConnections(pid_t pid)
{
    std::vector<std::string> inodes;
    std::ifstream table("/proc/net/unix");
    std::string line;
    std::getline(table, line);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string num, refs, protocol, flags, type, state, inode;
        fields >> num >> refs >> protocol >> flags >> type >> state >> inode;
        if (type == "0005")
            inodes.push_back("socket:[" + inode + "]");
    }
    int n = 0;
    std::error_code error;
    for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
        std::error_code ignored;
        const std::string target = fs::read_symlink(fd.path(), ignored).string();
        for (const auto& inode : inodes)
            n += target == inode;
    }
    return n;
}

// The USB device nodes a process holds open. The emulated nodes are terminals (the test bed's
// /dev names them, and names them no more once the device has gone), and the program opens
// no other: every terminal it holds beyond its standard streams is one.
int UsbNodesOpen(pid_t pid)
{
    int n = 0;
    std::error_code error;
    for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
        std::error_code ignored;
        const bool standard = std::atoi(fd.path().filename().c_str()) <= STDERR_FILENO;
        n += !standard && fs::read_symlink(fd.path(), ignored).string().starts_with("/dev/pts/");
    }
    return n;
}

// A connection to the instrument held by the test, as another application would hold it.
class CHolder
{
public:
    explicit CHolder(const std::string& node)
    {
        m_fd = VUsb::ConnectNode(node);
        if (m_fd < 0)
            return;
        pollfd p{m_fd, POLLIN, 0};
        uint8_t packet[VUsb::kMaxPacket];
        if (::poll(&p, 1, 10000) == 1) {
            const ssize_t n = ::recv(m_fd, packet, sizeof packet, 0);
            const auto hello = VUsb::DecodeHello(packet, n > 0 ? std::size_t(n) : 0);
            m_granted = hello && hello->status == VUsb::kHelloGranted;
        }
    }
    ~CHolder() { Release(); }
    bool Granted() const { return m_granted; }
    void Release()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }

private:
    int m_fd = -1;
    bool m_granted = false;
};

class FaultMatrix : public testing::TestWithParam<CRow>
{
protected:
    void SetUp() override
    {
        m_display = std::make_unique<COwnDisplay>();
        ASSERT_TRUE(m_display->Up()) << "Xvfb did not start";
        m_dir = m_bus.Folder() + "-case";
        fs::create_directories(m_dir);
        m_state = m_dir + "/orbit3.state";
        // The computer's logind, for the suspend; every row has one, so none meets the real one.
        m_logindUp = m_logind.Start();
    }
    void TearDown() override
    {
        m_program.reset();
        m_holder.reset();
        m_instrument.reset();
        std::error_code ignored;
        fs::remove_all(m_dir, ignored);
        m_display.reset();
    }

    // ---- the instrument ----
    // Each process is another instrument on the bus as far as names go (its own serial
    // number), so that the program tells a fresh start from the one before whatever the timing.
    void StartInstrument(std::vector<std::string> options)
    {
        if (m_instrument)
            m_instrument->Stop();
        const int n = int(m_instrumentLogs.size()) + 1;
        m_instrumentLogs.push_back(m_dir + "/instrument-" + std::to_string(n) + ".log");
        options.insert(options.begin(), {"--state", m_state, "--serial", "K3-00000" + std::to_string(n),
                                         "--reboot-delay", m_usb ? kUsbRebootDelayMs : kRebootDelayMs, "--verbose"});
        if (!m_usb) {
            options.insert(options.begin(), {"--bus", m_bus.Folder()});
            m_instrument =
                std::make_unique<CInstrumentProcess>(ORBIT_VIRTUAL_INSTRUMENT, options, m_instrumentLogs.back());
            ASSERT_TRUE(m_instrument->Running());
            ASSERT_TRUE(Poll([&] { return !Node().empty(); }, kStepLimit)) << InstrumentLog();
            return;
        }
        // Its process serves the test bed, under the preload itself.
        const std::string testbedFile = m_dir + "/testbed-" + std::to_string(n);
        options.insert(options.begin(), {"LD_PRELOAD=" ORBIT_USB_PRELOAD, ORBIT_VIRTUAL_INSTRUMENT, "--usb", testbedFile});
        m_instrument = std::make_unique<CInstrumentProcess>("/usr/bin/env", options, m_instrumentLogs.back());
        ASSERT_TRUE(m_instrument->Running());
        ASSERT_TRUE(Poll([&] { return fs::exists(testbedFile); }, kStepLimit)) << InstrumentLog();
        m_testbed = ReadFile(testbedFile);
        m_testbed.erase(m_testbed.find_last_not_of('\n') + 1);
    }
    std::string InstrumentLog() const { return ReadFile(m_instrumentLogs.back()); }
    bool InstrumentSaid(const std::string& text) const
    {
        return InstrumentLog().find(text) != std::string::npos;
    }
    bool AnyInstrumentSaid(const std::string& text) const
    {
        for (const auto& log : m_instrumentLogs)
            if (ReadFile(log).find(text) != std::string::npos)
                return true;
        return false;
    }
    // Hosts that took the instrument: its log says so on the bus, the test bed's kernel over USB.
    int HostsConnected() const
    {
        return Count(InstrumentLog(), m_usb ? "usbfs: a host claimed the interface" : "a host connected");
    }
    // The instrument's node on the bus; empty while it is away.
    std::string Node() const
    {
        for (const auto& entry : fs::directory_iterator(m_bus.Folder()))
            if (entry.path().filename().string().starts_with("{"))
                return entry.path().string();
        return {};
    }

    // ---- the program ----
    void StartProgram(EProgram which)
    {
        const std::string path = which == EProgram::Standard ? ORBIT_PROGRAM : ORBIT_PROGRAM_SHORT_TIMEOUT;
        std::vector<std::string> environment;
        if (m_usb)
            environment = {"LD_PRELOAD=" ORBIT_USB_PRELOAD, "UMOCKDEV_DIR=" + m_testbed};
        m_program = std::make_unique<CProgramProcess>(
            path, m_dir + "/program-" + std::to_string(++m_programs) + ".log", environment);
        ASSERT_TRUE(m_program->Running());
    }
    CProgramProcess& Program() { return *m_program; }
    std::string Trace() { return "\n--- program\n" + Program().Log() + "--- instrument\n" + InstrumentLog(); }
    bool WaitForButton(const std::string& state)
    {
        return Program().WaitUntil([&](const auto& v) { return v.button == state; }, kStepLimit);
    }
    // Waits until the user reads `words`, shown after the first `shown` status lines.
    bool WaitForWords(const std::string& words, std::size_t shown = 0)
    {
        return Program().WaitUntil(
            [&](const auto& v) {
                for (std::size_t i = shown; i < v.statuses.size(); ++i)
                    if (v.statuses[i] == words)
                        return true;
                return false;
            },
            kStepLimit);
    }
    // Presses the button until the program takes it: it disables itself at once, or, as
    // "Done", ends the program.
    void Press(const std::string& label)
    {
        const std::string enabled = label + ", enabled";
        ASSERT_TRUE(WaitForButton(enabled)) << Trace();
        for (int attempt = 0; attempt < 3; ++attempt) {
            ASSERT_TRUE(Program().Press()) << "the button cannot be found" << Trace();
            if (Program().WaitUntil([&](const auto& v) { return v.button != enabled; }, Seconds(10)) ||
                !Program().Running())
                return;
        }
        FAIL() << "the button does not take the click" << Trace();
    }
    // Asks the running program to close, and answers its quit question as told.
    void CloseAnswering(const std::string& answer)
    {
        unsigned long box = 0;
        for (int attempt = 0; attempt < 3 && !box; ++attempt) {
            ASSERT_TRUE(Program().RequestClose());
            box = Program().WaitForBox(kQuestionTitle, kBoxLimit);
        }
        ASSERT_NE(box, 0u) << "no quit question" << Trace();
        ASSERT_TRUE(Program().Answer(box, answer));
        ASSERT_TRUE(Poll([&] { return !Program().BoxShown(kQuestionTitle); }, kBoxLimit));
    }
    void ConfirmInUseBox()
    {
        const unsigned long box = Program().WaitForBox(kInUseTitle, kStepLimit);
        ASSERT_NE(box, 0u) << "no in-use box" << Trace();
        ASSERT_TRUE(Program().Answer(box, "ok"));
        ASSERT_TRUE(Poll([&] { return !Program().BoxShown(kInUseTitle); }, kBoxLimit));
    }

    // ---- bringing the instrument back ----
    // The program has seen the instrument go once it let go of its connection.
    void LetGo()
    {
        ASSERT_TRUE(Poll([&] { return Connections() == 0; }, kStepLimit)) << Trace();
    }
    // The program's connections to the instrument: bus sockets, or open USB device nodes.
    int Connections()
    {
        return m_usb ? UsbNodesOpen(Program().Pid()) : BusConnections(Program().Pid());
    }
    // The program has taken the instrument in: it read its capabilities over one connection
    // and opened it with a second, which it keeps.
    void TakenIn(int connectionsBefore)
    {
        ASSERT_TRUE(Poll(
            [&] { return HostsConnected() >= connectionsBefore + 2 && Connections() > 0; },
            kStepLimit))
            << Trace();
    }
    void Pull()
    {
        ASSERT_TRUE(m_instrument->ToggleCable());
        m_pulledAt = std::chrono::steady_clock::now();
        LetGo();
    }
    void Plug()
    {
        // It comes back under the same path: away long enough to be seen gone, as a real
        // instrument is (a program that let go at once may not have looked yet).
        const auto away = m_pulledAt + VirtualOrbit::kSameNameAbsence;
        while (std::chrono::steady_clock::now() < away)
            std::this_thread::sleep_until(away);
        const int before = HostsConnected();
        ASSERT_TRUE(m_instrument->ToggleCable());
        TakenIn(before);
    }
    void PowerCycle()
    {
        if (m_usb) {
            // In its own process, which keeps the test bed the program sees.
            const int before = HostsConnected();
            ASSERT_TRUE(m_instrument->PowerCycle());
            TakenIn(before);
            return;
        }
        m_instrument->Stop();
        LetGo();
        StartInstrument({});
        TakenIn(0);
    }
    void Do(const CStep& step)
    {
        const std::size_t shown = Program().View().statuses.size();
        switch (step.action) {
        case EAction::Plug:
            Plug();
            break;
        case EAction::Pull:
            Pull();
            break;
        case EAction::Replug:
            Pull();
            Plug();
            break;
        case EAction::PowerCycle:
            PowerCycle();
            break;
        case EAction::Release:
            m_holder->Release();
            PowerCycle();
            break;
        }
        if (!step.then.empty()) {
            EXPECT_TRUE(WaitForWords(step.then, shown)) << "after a step: " << step.then << Trace();
        }
    }

    // ---- the end of every row ----
    // The update has succeeded: the instrument installed the image, the program says so once,
    // and tells the terminal once that it ended so.
    void ExpectVerifiedUpdate()
    {
        ASSERT_TRUE(Program().WaitUntil(
            [](const auto& v) {
                return v.status == kDone && v.button == "Done, enabled" && !v.ends.empty() &&
                       v.ends.back() == "done: " + kDone;
            },
            kStepLimit))
            << Trace();
        const COsState os = ReadState(m_state);
        EXPECT_TRUE(os.installed);
        EXPECT_EQ(os.version, 134);
        EXPECT_EQ(os.build, 358);
        EXPECT_TRUE(AnyInstrumentSaid("installed OS v1.34, build 358")) << Trace();
        int said = 0;
        for (const auto& s : Program().View().statuses)
            said += s == kDone;
        EXPECT_EQ(said, 1) << "only the verified update says so" << Trace();
        const auto& ends = Program().View().ends;
        EXPECT_EQ(std::count(ends.begin(), ends.end(), "done: " + kDone), 1) << Trace();
    }
    // "Done" ends the program, which leaves the instrument free for the next host.
    void PressDoneAndCheckTheBus()
    {
        Press("Done");
        const auto code = Program().WaitExit(kStepLimit);
        ASSERT_TRUE(code.has_value()) << "the program did not end" << Trace();
        EXPECT_EQ(*code, 0);
        ExpectNothingLeftOnTheBus();
    }
    void ExpectNothingLeftOnTheBus()
    {
        if (m_usb) {
            // The program let go when it ended: the test bed's kernel released its claim.
            EXPECT_TRUE(Poll(
                [&] {
                    const std::string log = InstrumentLog();
                    return Count(log, "usbfs: a host released the interface") +
                               Count(log, "usbfs: a host closed the node: its claim is released") >
                           0;
                },
                kStepLimit));
            m_instrument->Stop();
            for (const auto& entry : fs::directory_iterator(m_bus.Folder()))
                ADD_FAILURE() << "left on the bus: " << entry.path();
            return;
        }
        const std::string node = Node();
        ASSERT_FALSE(node.empty());
        CHolder next(node);
        EXPECT_TRUE(next.Granted()) << "the instrument is still held" << Trace();
        next.Release();
        m_instrument->Stop();
        for (const auto& entry : fs::directory_iterator(m_bus.Folder()))
            ADD_FAILURE() << "left on the bus: " << entry.path();
    }

    CTempBus m_bus;
    std::string m_dir, m_state;
    std::vector<std::string> m_instrumentLogs;
    std::unique_ptr<COwnDisplay> m_display;
    CFakeLogind m_logind;
    bool m_logindUp = false;
    std::unique_ptr<CInstrumentProcess> m_instrument;
    std::unique_ptr<CProgramProcess> m_program;
    std::unique_ptr<CHolder> m_holder;
    int m_programs = 0;
    std::chrono::steady_clock::time_point m_pulledAt{};
    bool m_usb = false;    // the rows over libusb
    std::string m_testbed; // their test bed's folder

    void RunRow(const CRow& row);
};

// The rows over libusb.
class FaultMatrixOverUsb : public FaultMatrix
{
protected:
    FaultMatrixOverUsb() { m_usb = true; }
};

TEST_P(FaultMatrix, EndsInWordsAndRecoversInTheSameProgram)
{
    RunRow(GetParam());
}

TEST_P(FaultMatrixOverUsb, EndsInWordsAndRecoversInTheSameProgram)
{
    RunRow(GetParam());
}

void FaultMatrix::RunRow(const CRow& row)
{
    StartInstrument(row.faults);
    if (row.start == EStart::HeldElsewhere) {
        m_holder = std::make_unique<CHolder>(Node());
        ASSERT_TRUE(m_holder->Granted());
    }
    StartProgram(row.program);

    switch (row.start) {
    case EStart::Wait:
        break;
    case EStart::Press:
        // The button is enabled just before the words that go with it are shown.
        ASSERT_TRUE(Program().WaitUntil(
            [&](const auto& v) { return v.button == "Update, enabled" && v.status == row.before; }, kStepLimit))
            << "expected \"" << row.before << "\" beside the enabled button" << Trace();
        Press("Update");
        break;
    case EStart::PullFirst:
        ASSERT_TRUE(WaitForButton("Update, enabled")) << Trace();
        Pull();
        break;
    case EStart::HeldElsewhere:
    case EStart::TurnedAway:
        ConfirmInUseBox();
        break;
    case EStart::SuspendInData: {
        ASSERT_TRUE(m_logindUp) << "no dbus-daemon to stand in for the system bus";
        Press("Update");
        ASSERT_TRUE(Poll([&] { return InstrumentSaid("ms late"); }, kStepLimit)) << Trace();
        m_logind.PrepareForSleep(true);
        // Asleep once the program has handled the suspend: it lets its delay lock go then.
        ASSERT_TRUE(Poll(
            [&] {
                for (const auto& lock : m_logind.Locks())
                    if (lock.mode == "delay" && CFakeLogind::Released(lock))
                        return true;
                return false;
            },
            kStepLimit))
            << Trace();
        // The late answer comes while the computer sleeps: the next block shows it got through.
        const int taken = Count(InstrumentLog(), "ReqXfrData ");
        ASSERT_TRUE(Poll([&] { return Count(InstrumentLog(), "ReqXfrData ") > taken; }, kStepLimit))
            << "the answer that came during the sleep was lost" << Trace();
        m_logind.PrepareForSleep(false);
        break;
    }
    case EStart::QuitInData:
        Press("Update");
        ASSERT_TRUE(Poll([&] { return InstrumentSaid("ms late"); }, kStepLimit)) << Trace();
        CloseAnswering("yes");
        break;
    }

    // The end of the fault.
    if (!row.gate.empty()) {
        ASSERT_TRUE(Poll([&] { return InstrumentSaid(row.gate); }, kStepLimit)) << Trace();
    }
    if (row.start == EStart::QuitInData) {
        const auto code = Program().WaitExit(kStepLimit);
        ASSERT_TRUE(code.has_value()) << Trace();
        EXPECT_EQ(*code, 0);
        EXPECT_EQ(ReadState(m_state).installed, row.validOs);
        ExpectNothingLeftOnTheBus();
        // Only a new start of the program takes the update up again.
        StartInstrument({});
        StartProgram(row.program);
        for (const CStep& step : row.steps)
            EXPECT_TRUE(WaitForWords(step.then)) << Trace();
        Press("Update");
        ExpectVerifiedUpdate();
        PressDoneAndCheckTheBus();
        return;
    }
    ASSERT_TRUE(Program().WaitUntil(
        [&](const auto& v) { return v.status == row.words && v.button == row.button; }, kStepLimit))
        << "expected \"" << row.words << "\" and " << row.button << Trace();
    EXPECT_EQ(ReadState(m_state).installed, row.validOs) << Trace();
    if (row.steps.empty()) {
        ExpectVerifiedUpdate();
        PressDoneAndCheckTheBus();
        return;
    }

    // Still responsive; a busy program asks before quitting, and No keeps it going.
    if (row.busy) {
        CloseAnswering("no");
        ASSERT_TRUE(Program().Running()) << Trace();
        EXPECT_EQ(Program().View().status, row.words);
    }

    // Plugged in again, the same program updates the instrument.
    for (const CStep& step : row.steps)
        ASSERT_NO_FATAL_FAILURE(Do(step));
    if (!row.goesOn)
        Press("Update");
    ExpectVerifiedUpdate();
    PressDoneAndCheckTheBus();
}

std::string RowName(const testing::TestParamInfo<CRow>& info)
{
    return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Rows, FaultMatrix, testing::ValuesIn(Rows()), RowName);
INSTANTIATE_TEST_SUITE_P(Rows, FaultMatrixOverUsb, testing::ValuesIn(UsbRows()), RowName);

} // namespace
