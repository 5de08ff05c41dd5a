// The fault matrix: the built program (a process of its own on the test run's X server, pressed
// with real X events) against the virtual instrument program on a private bus, one row per
// fault. Each row checks what the user reads at the end of the fault, the button, whether the
// program is busy (a close request asks the quit question, answered No) and whether the
// instrument still holds a valid OS; then the instrument is plugged in again until an update
// succeeds in the same program, "Done" ends the program, and nothing is left on the bus.
// The README's testing section has the same table with the outcome of each row.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "platform/linux/BusProtocol.h"
#include "platform/linux/tests/FakeLogind.h"
#include "tests/faults/ProgramProcess.h"
#include "tests/support/InstrumentProcess.h"
#include "tests/support/TempBus.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using Seconds = std::chrono::seconds;

// Generous: they bound a broken run, never measure one.
constexpr Seconds kStepLimit{60};
constexpr Seconds kBoxLimit{15};

// The instrument reboots quickly: the rows are about faults, not about waiting.
const char* const kRebootDelayMs = "100";

// What the image makes of the instrument: the stand-in container fills this many erase blocks
// and data blocks (the send buffer of 49,152 bytes carries 49,130 of it per block).
constexpr uint32_t kEraseBlockSize = 0x10000;
constexpr uint32_t kDataBlockSize = 0xC000 - 22;

uint32_t ContainerSize()
{
    std::error_code error;
    const auto size = fs::file_size(ORBIT_CONTAINER, error);
    return error ? 0 : uint32_t(size);
}
std::string EraseBlocks()
{
    return std::to_string((ContainerSize() + kEraseBlockSize - 1) / kEraseBlockSize);
}
std::string DataBlocks()
{
    return std::to_string((ContainerSize() + kDataBlockSize - 1) / kDataBlockSize);
}

enum class EProgram
{
    Standard,     // the program as shipped
    ShortTimeout, // the same with a reply time-out of seconds (ORBIT_FAULT_REPLY_TIMEOUT_MS)
};

// How a row brings its fault about, besides the instrument's own fault options.
enum class EStart
{
    Wait,          // the fault strikes before "Update" can be pressed
    Press,         // press "Update" once the instrument's OS is shown
    PullFirst,     // pull the cable once the OS is shown, before "Update"
    HeldElsewhere, // another application holds the instrument before the program starts
    TurnedAway,    // the program is told the instrument is busy: the in-use box
    SuspendInData, // press, and suspend the computer while a data block is answered late
    QuitInData,    // press, and close the program while a data block is answered late, with Yes
};

// One step of bringing the instrument back.
enum class EAction
{
    Plug,       // plug the cable back in (the same instrument, which kept its power)
    Pull,       // pull it
    Replug,     // pull it and plug it back in
    PowerCycle, // the instrument off and on again: a fresh process on the same state file
    Release,    // the other application lets go, and the instrument is re-connected
};

struct CStep
{
    EAction action;
    // What the user reads afterwards; empty when nothing changes (the engine had stopped).
    std::string then{};
};

struct CRow
{
    const char* name = ""; // the test's name
    const char* what = ""; // the row as the README names it
    std::vector<std::string> faults{};
    EProgram program = EProgram::Standard;
    EStart start = EStart::Press;
    // What the user reads when "Update" is enabled, for the rows that press it.
    std::string before = "Your current OS is v1.30.";
    // A line of the instrument's log that shows the fault has struck ("" when the words do).
    std::string gate{};
    // The end of the fault, as the user meets it.
    std::string words{};
    std::string button{};
    bool busy = false;
    bool validOs = true;
    // Bringing the instrument back; none when the update succeeded despite the fault.
    std::vector<CStep> steps{};
    // After them the update goes on by itself, without the button being pressed again.
    bool goesOn = false;
};

void PrintTo(const CRow& row, std::ostream* out)
{
    *out << row.what;
}

// Words the program uses.
const std::string kDone = "Update completed successfully.";
const std::string kOsShown = "Your current OS is v1.30.";
const std::string kLostContact = "ERROR: Lost contact with instrument";
const std::string kTimeout = "ERROR: Timeout: No reply from synth";
const std::string kConnect = "Please connect your Kelo Orbit 3 to the USB port.";
const std::string kRebooting = "Rebooting to update mode...";
const std::string kWaitingReboot = "Waiting for reboot to complete...";
const std::string kNoOs = "Connected, but unable to get OS version and build.";
const std::string kDisabled = "Update, disabled";
const std::string kQuestionTitle = "Kelo Update Tool";
const std::string kInUseTitle = "Unable To Contact Kelo Orbit 3";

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
        ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run the tests under Xvfb";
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
        options.insert(options.begin(),
                       {"--bus", m_bus.Folder(), "--state", m_state, "--serial",
                        "K3-00000" + std::to_string(n), "--reboot-delay", kRebootDelayMs, "--verbose"});
        m_instrument =
            std::make_unique<CInstrumentProcess>(ORBIT_VIRTUAL_INSTRUMENT, options, m_instrumentLogs.back());
        ASSERT_TRUE(m_instrument->Running());
        ASSERT_TRUE(Poll([&] { return !Node().empty(); }, kStepLimit)) << InstrumentLog();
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
    int HostsConnected() const { return Count(InstrumentLog(), "a host connected"); }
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
        m_program = std::make_unique<CProgramProcess>(path, m_dir + "/program-" +
                                                                std::to_string(++m_programs) + ".log");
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
        ASSERT_TRUE(Poll([&] { return BusConnections(Program().Pid()) == 0; }, kStepLimit)) << Trace();
    }
    // The program has taken the instrument in: it read its capabilities over one connection
    // and opened it with a second, which it keeps.
    void TakenIn(int connectionsBefore)
    {
        ASSERT_TRUE(Poll(
            [&] { return HostsConnected() >= connectionsBefore + 2 && BusConnections(Program().Pid()) > 0; },
            kStepLimit))
            << Trace();
    }
    void Pull()
    {
        ASSERT_TRUE(m_instrument->ToggleCable());
        LetGo();
    }
    void Plug()
    {
        const int before = HostsConnected();
        ASSERT_TRUE(m_instrument->ToggleCable());
        TakenIn(before);
    }
    void PowerCycle()
    {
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
    // The update has succeeded: the instrument installed the image, the program says so once.
    void ExpectVerifiedUpdate()
    {
        ASSERT_TRUE(Program().WaitUntil(
            [](const auto& v) { return v.status == kDone && v.button == "Done, enabled"; }, kStepLimit))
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
    CFakeLogind m_logind;
    bool m_logindUp = false;
    std::unique_ptr<CInstrumentProcess> m_instrument;
    std::unique_ptr<CProgramProcess> m_program;
    std::unique_ptr<CHolder> m_holder;
    int m_programs = 0;
};

TEST_P(FaultMatrix, EndsInWordsAndRecoversInTheSameProgram)
{
    const CRow& row = GetParam();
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
        ASSERT_TRUE(WaitForButton("Update, enabled")) << Trace();
        EXPECT_EQ(Program().View().status, row.before);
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

} // namespace

namespace {

std::vector<std::string> Fault(const char* option, const std::string& request)
{
    return {option, request};
}

// The rows, in the README's order, with the program's outcomes as they are: where the words
// are poor but prescribed, the README says so.
std::vector<CRow> Rows()
{
    const std::string lastErase = EraseBlocks(), lastData = DataBlocks();
    const std::string middleErase = std::to_string(std::stoi(lastErase) / 2);
    const std::string middleData = std::to_string(std::stoi(lastData) / 2);
    const std::string unknownOs =
        "ERROR: Update seems to have failed. Kelo Orbit 3 has version 65535, build 65535";
    const std::string notInUpdateMode = "ERROR: Synth is still not in update mode after reboot.";
    auto shown = [](bool validOs) { return validOs ? kOsShown : kNoOs; };
    // The engine stopped with the instrument gone: plugged in it is not asked, pulled and plugged
    // in again it is.
    auto lost = [&](const char* name, const char* what, const std::string& request, bool validOs) {
        return CRow{.name = name,
                    .what = what,
                    .faults = Fault("--unplug-at", request),
                    .gate = "cable pulled",
                    .words = kLostContact,
                    .button = kDisabled,
                    .validOs = validOs,
                    .steps = {{EAction::Plug}, {EAction::Pull}, {EAction::Plug, shown(validOs)}}};
    };
    // The engine stopped with the instrument there: pulled and plugged in again, it is asked.
    auto stops = [&](const char* name, const char* what, std::vector<std::string> faults, std::string gate,
                     std::string words, bool validOs, EProgram program = EProgram::Standard,
                     EStart start = EStart::Press) {
        return CRow{.name = name,
                    .what = what,
                    .faults = std::move(faults),
                    .program = program,
                    .start = start,
                    .gate = std::move(gate),
                    .words = std::move(words),
                    .button = kDisabled,
                    .validOs = validOs,
                    .steps = {{EAction::Replug, shown(validOs)}}};
    };
    auto unanswered = [&](const char* name, const char* what, const std::string& request, bool validOs,
                          EStart start = EStart::Press) {
        return stops(name, what, Fault("--no-reply", request), "reply withheld", kTimeout, validOs,
                     EProgram::ShortTimeout, start);
    };
    // The fault does not keep the update from succeeding.
    auto succeeds = [&](const char* name, const char* what, std::vector<std::string> faults,
                        EProgram program = EProgram::Standard, std::string before = kOsShown) {
        return CRow{.name = name,
                    .what = what,
                    .faults = std::move(faults),
                    .program = program,
                    .before = std::move(before),
                    .words = kDone,
                    .button = "Done, enabled"};
    };
    const std::string inData = "ReqXfrData:" + middleData;

    return {
        // ---- the cable pulled at each stage ----
        {.name = "UnplugBeforeUpdate",
         .what = "unplugged before \"Update\"",
         .start = EStart::PullFirst,
         .words = kConnect,
         .button = kDisabled,
         .steps = {{EAction::Plug, kOsShown}}},
        {.name = "UnplugRebootingIntoUpdateMode",
         .what = "unplugged while rebooting into update mode",
         .faults = {"--no-return", "update"},
         .gate = "and not coming back",
         .words = kRebooting,
         .button = kDisabled,
         .busy = true,
         .steps = {{EAction::Plug, kDone}},
         .goesOn = true},
        lost("UnplugAtProtocolQuery", "unplugged at the protocol query", "QryProtocol:1", true),
        lost("UnplugAtMemoryQuery", "unplugged at the memory query", "QryInfo:1", true),
        lost("UnplugAtFirstErase", "unplugged at the first erase", "ReqErase:1", true),
        lost("UnplugAtMiddleErase", "unplugged at a middle erase", "ReqErase:" + middleErase, false),
        lost("UnplugAtLastErase", "unplugged at the last erase", "ReqErase:" + lastErase, false),
        lost("UnplugAtFirstData", "unplugged at the first data block", "ReqXfrData:1", false),
        lost("UnplugAtMiddleData", "unplugged at a middle data block", inData, false),
        lost("UnplugAtLastData", "unplugged at the last data block", "ReqXfrData:" + lastData, false),
        lost("UnplugAtTransferEnd", "unplugged at the transfer's end", "ReqXfrEnd:1", false),
        {.name = "UnplugWhileRestarting",
         .what = "unplugged while restarting (at the restart request)",
         .faults = Fault("--unplug-at", "ReqReboot:2"),
         .gate = "cable pulled",
         .words = kWaitingReboot,
         .button = kDisabled,
         .busy = true,
         .validOs = false,
         .steps = {{EAction::Plug, unknownOs}, {EAction::Replug, kNoOs}}},
        {.name = "UnplugWaitingForTheVersion",
         .what = "unplugged while the restarted instrument is awaited",
         .faults = {"--no-return", "restart"},
         .gate = "and not coming back",
         .words = kWaitingReboot,
         .button = kDisabled,
         .busy = true,
         .steps = {{EAction::Plug, kDone}},
         .goesOn = true},

        // ---- each request refused ----
        succeeds("RefusedOsVersion", "OS version query refused", Fault("--refuse", "QryVersionSpec:1"),
                 EProgram::Standard, kNoOs),
        succeeds("RefusedBootVersion", "update-mode version query refused",
                 Fault("--refuse", "QryVersionSpec:2")),
        succeeds("RefusedDisplayQuery", "display query refused", Fault("--refuse", "UI.QryInfo:1")),
        succeeds("RefusedDisplayBegin", "display opening refused", Fault("--refuse", "UI.ReqBegin:1")),
        stops("RefusedMemoryQuery", "memory query refused", Fault("--refuse", "QryInfo:1"), "",
              "ERROR: The instrument reported no memory for the update.", true),
        stops("RefusedErase", "first erase refused", Fault("--refuse", "ReqErase:1"), "",
              "ERROR: The instrument could not erase its memory (error 255).", true),
        stops("RefusedTransferBegin", "transfer opening refused", Fault("--refuse", "ReqXfrBegin:1"), "",
              "ERROR: Unable to initiate data transfer.", false),
        stops("RefusedData", "a middle data block refused", Fault("--refuse", inData), "",
              "ERROR: The instrument did not accept the update data (error 255).", false),
        stops("RefusedTransferEnd", "transfer end refused", Fault("--refuse", "ReqXfrEnd:1"), "",
              "ERROR: The instrument did not accept the update (error 255).", false),
        succeeds("RefusedDisplayEnd", "display closing refused", Fault("--refuse", "UI.ReqEnd:1")),

        // ---- each request unanswered ----
        unanswered("UnansweredOsVersion", "OS version query unanswered", "QryVersionSpec:1", true,
                   EStart::Wait),
        unanswered("UnansweredBootVersion", "update-mode version query unanswered", "QryVersionSpec:2", true,
                   EStart::Wait),
        unanswered("UnansweredMode", "mode query unanswered", "QryVersion:1", true),
        {.name = "UnansweredRebootIntoUpdateMode",
         .what = "reboot into update mode ignored",
         .faults = Fault("--no-reply", "ReqReboot:1"),
         .gate = "reboot request ignored",
         .words = kOsShown,
         .button = kDisabled,
         .busy = true,
         .steps = {{EAction::Pull, kRebooting},
                   {EAction::Plug, notInUpdateMode},
                   {EAction::Replug, kOsShown}}},
        unanswered("UnansweredModeAfterReboot", "mode query after the reboot unanswered", "QryVersion:2",
                   true),
        unanswered("UnansweredProtocolQuery", "protocol query unanswered", "QryProtocol:1", true),
        succeeds("UnansweredDisplayQuery", "display query unanswered", Fault("--no-reply", "UI.QryInfo:1"),
                 EProgram::ShortTimeout),
        succeeds("UnansweredDisplayBegin", "display opening unanswered", Fault("--no-reply", "UI.ReqBegin:1"),
                 EProgram::ShortTimeout),
        unanswered("UnansweredMemoryQuery", "memory query unanswered", "QryInfo:1", true),
        unanswered("UnansweredErase", "first erase unanswered", "ReqErase:1", false),
        unanswered("UnansweredTransferBegin", "transfer opening unanswered", "ReqXfrBegin:1", false),
        unanswered("UnansweredData", "a middle data block unanswered", inData, false),
        unanswered("UnansweredTransferEnd", "transfer end unanswered", "ReqXfrEnd:1", false),
        succeeds("UnansweredDisplayEnd", "display closing unanswered", Fault("--no-reply", "UI.ReqEnd:1"),
                 EProgram::ShortTimeout),
        {.name = "UnansweredRestart",
         .what = "restart request ignored",
         .faults = Fault("--no-reply", "ReqReboot:2"),
         .gate = "reboot request ignored",
         .words = "Restarting...",
         .button = kDisabled,
         .busy = true,
         .validOs = false,
         .steps = {{EAction::Pull, kWaitingReboot}, {EAction::Plug, unknownOs}, {EAction::Replug, kNoOs}}},

        // ---- answers late, spoiled or buried ----
        succeeds("LateWithinTheTimeout", "a data block answered 3 s late (within the time-out)",
                 Fault("--delay", inData + "=3000")),
        stops("LateAfterTheTimeout", "protocol query answered after the time-out",
              Fault("--delay", "QryProtocol:1=8000"), "",
              "Unexpected CRpyProtocol message. State seems broken (1).", true, EProgram::ShortTimeout),
        stops("BadCrc", "a data block answered with a bad CRC", Fault("--bad-crc", inData), "",
              "CtrlProtocol::OnError 2 (Message CRC error)", false),
        stops("BadLength", "a data block answered with a bad length", Fault("--bad-length", inData), "",
              "CtrlProtocol::OnError 3 (Buffer size error)", false),
        // The answer that follows the garbage finds the transfer failed, which tells the engine,
        // stopped by then: each says so, the engine last.
        stops("Garbage", "garbage before a data block's answer", Fault("--garbage", inData), "",
              "Unexpected ITProtocolFinished. State seems broken (1).", false),
        succeeds("Flood", "100 stray frames before a data block's answer", Fault("--flood", inData + "=100")),

        // ---- the bulk-out pipe ----
        stops("StalledBulkOut", "bulk-out pipe stalls at a data block", Fault("--stall-out", inData),
              "bulk-out pipe stalled", kTimeout, false, EProgram::ShortTimeout),
        stops("FailingBulkOut", "bulk-out pipe fails at a data block", Fault("--fail-out", inData),
              "bulk-out transfer failed",
              "CtrlProtocol::OnError 20 (Bulk pipe write failed: A device attached to the system is not "
              "functioning.)",
              false),

        // ---- the instrument's own misbehaviour ----
        {.name = "NeverBackFromUpdateReboot",
         .what = "never comes back from the reboot into update mode (then power-cycled)",
         .faults = {"--no-return", "update"},
         .gate = "and not coming back",
         .words = kRebooting,
         .button = kDisabled,
         .busy = true,
         .steps = {{EAction::PowerCycle, notInUpdateMode}, {EAction::Replug, kOsShown}}},
        {.name = "NeverBackFromRestart",
         .what = "never comes back from the restart (then power-cycled)",
         .faults = {"--no-return", "restart"},
         .gate = "and not coming back",
         .words = kWaitingReboot,
         .button = kDisabled,
         .busy = true,
         .steps = {{EAction::PowerCycle, kDone}},
         .goesOn = true},
        {.name = "WrongMode",
         .what = "comes back from the reboot in its OS",
         .faults = {"--stay-in-os"},
         .words = notInUpdateMode,
         .button = kDisabled,
         .steps = {{EAction::PowerCycle, kOsShown}}},
        {.name = "WrongBuild",
         .what = "comes back from the restart with another build",
         .faults = {"--wrong-build"},
         .words = "ERROR: Update seems to have failed. Kelo Orbit 3 has version 134, build 359",
         .button = kDisabled,
         .steps = {{EAction::PowerCycle, "Your current OS is v1.34."}}},
        succeeds("UnknownVersion", "gives no OS or update-mode version", {"--unknown-version", "both"},
                 EProgram::Standard, "Connected, but unable to get boot version and build."),
        {.name = "NoImageTransfer",
         .what = "does not speak the image-transfer protocol",
         .faults = {"--no-it-protocol"},
         .words = "ERROR: Instrument does not support IT-protocol.",
         .button = kDisabled,
         .steps = {{EAction::PowerCycle, kOsShown}}},
        succeeds("DisplayOfAnotherVersion", "lists its display in version 2", {"--display-v2"}),

        // ---- held by someone else ----
        {.name = "HeldByAnotherApplication",
         .what = "another application holds the instrument",
         .start = EStart::HeldElsewhere,
         .words = kConnect,
         .button = kDisabled,
         .steps = {{EAction::Release, kOsShown}}},
        {.name = "BusyAtOpen",
         .what = "the instrument answers busy",
         .faults = {"--busy"},
         .start = EStart::TurnedAway,
         .words = kConnect,
         .button = kDisabled,
         .steps = {{EAction::PowerCycle, kOsShown}}},

        // ---- the computer and the user ----
        {.name = "SuspendInDataPhase",
         .what = "the computer suspends and resumes in the data phase",
         .faults = Fault("--delay", inData + "=2000"),
         .start = EStart::SuspendInData,
         .words = kDone,
         .button = "Done, enabled"},
        {.name = "QuitInDataPhase",
         .what = "the user quits in the data phase, answering Yes",
         .faults = Fault("--delay", inData + "=20000"),
         .start = EStart::QuitInData,
         .validOs = false,
         .steps = {{EAction::PowerCycle, kNoOs}}},
    };
}

std::string RowName(const testing::TestParamInfo<CRow>& info)
{
    return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Rows, FaultMatrix, testing::ValuesIn(Rows()), RowName);

} // namespace
