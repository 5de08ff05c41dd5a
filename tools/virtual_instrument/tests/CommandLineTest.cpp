// The program's options and the state file, without a bus.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <unistd.h>

#include "tools/virtual_instrument/CommandLine.h"
#include "tools/virtual_instrument/RequestNames.h"
#include "tools/virtual_instrument/StateFile.h"

namespace {

using namespace VirtualOrbit;

// The helper returns a value, so it has to use EXPECT_TRUE: the ASSERT macros only work in
// functions returning void. After a failed parse the test goes on with whatever the parser left in
// the line, and the error text is in the log.
CCommandLine Parse(const std::vector<std::string>& args)
{
    CCommandLine line;
    std::string error;
    EXPECT_TRUE(ParseCommandLine(args, line, &error)) << error;
    return line;
}

TEST(CommandLine, DefaultsAreAFreshInstrumentThatRebootsInTwoSeconds)
{
    const auto line = Parse({});
    EXPECT_EQ(line.config.serial, "K3-000001");
    EXPECT_EQ(line.config.rebootDelay, Milliseconds(2000));
    // 0xC000 is 49152 bytes, the size the host harness also gives its own read and send buffers.
    EXPECT_EQ(line.config.bufferSize, 0xC000u);
    EXPECT_FALSE(line.config.osVersion);
    EXPECT_FALSE(line.config.startInUpdateMode);
    EXPECT_TRUE(line.config.faults.requests.empty());
    EXPECT_FALSE(line.help);
}

TEST(CommandLine, SettingsAndFaultsLandInTheConfiguration)
{
    // Both spellings of a value are mixed here, "--bus /tmp/b" and "--serial=K3-7". Plain switches
    // such as --verbose stand directly before other options, which shows that a switch does not
    // swallow the argument after it.
    const auto line = Parse({"--bus",
                             "/tmp/b",
                             "--serial=K3-7",
                             "--state",
                             "s.txt",
                             "--os-version",
                             "134",
                             "--os-build=358",
                             "--update-mode",
                             "--reboot-delay",
                             "0",
                             "--buffer-size",
                             "4118",
                             "--interrupts",
                             "100",
                             "--verbose",
                             "--no-return",
                             "update",
                             "--stay-in-os",
                             "--wrong-build",
                             "--unknown-version",
                             "boot",
                             "--no-it-protocol",
                             "--no-display",
                             "--display-v2",
                             "--busy"});
    const auto& c = line.config;
    EXPECT_EQ(c.busFolder, "/tmp/b");
    EXPECT_EQ(c.serial, "K3-7");
    EXPECT_EQ(c.stateFile, "s.txt");
    EXPECT_EQ(c.osVersion, 134);
    EXPECT_EQ(c.osBuild, 358);
    EXPECT_TRUE(c.startInUpdateMode);
    // Zero is a valid delay, while -5 is turned down in RejectsWhatItCannotUse.
    EXPECT_EQ(c.rebootDelay, Milliseconds(0));
    EXPECT_EQ(c.bufferSize, 4118u);
    EXPECT_EQ(c.interruptPeriod, Milliseconds(100));
    EXPECT_TRUE(line.verbose);
    EXPECT_EQ(c.faults.noReturn, ENoReturn::AfterUpdateReboot);
    EXPECT_TRUE(c.faults.stayInOsAfterUpdateReboot);
    EXPECT_TRUE(c.faults.wrongBuildAfterRestart);
    // The argument was "boot", so the flag for the other version has to stay clear.
    EXPECT_FALSE(c.faults.osVersionUnknown);
    EXPECT_TRUE(c.faults.bootVersionUnknown);
    EXPECT_TRUE(c.faults.noImageTransfer);
    EXPECT_TRUE(c.faults.noDisplay);
    EXPECT_TRUE(c.faults.displayVersion2);
    EXPECT_TRUE(c.faults.heldBusy);
}

// A request fault is written NAME:OCCURRENCE=VALUE with the last two parts optional.
// "ReqErase:3=7" becomes request ReqErase, occurrence 3, value 7; "*=250" becomes occurrence 0,
// value 250. A part left out reads as 0.
TEST(CommandLine, RequestFaultsKeepTheirOrderOccurrenceAndValue)
{
    const auto line =
        Parse({"--no-reply",   "QryVersion:2",    "--refuse",    "ReqErase:3=7", "--refuse=UI.ReqBegin",
               "--delay",      "*=250",           "--bad-crc",   "QryInfo",      "--bad-length",
               "ReqXfrEnd:1",  "--garbage",       "QryProtocol", "--flood",      "ReqXfrData:4=500",
               "--unplug-at",  "ReqErase:5=1500", "--unplug-at", "ReqXfrData",   "--stall-out",
               "UI.ReqText:2", "--fail-out",      "ReqReboot"});
    struct Expected
    {
        EFaultAction action;
        const char* request;
        uint32_t occurrence, value;
    };
    // The rows stand in the order of the arguments above, because the list is compared index by
    // index. The "*" and the "UI." prefix are kept as typed, and the two --unplug-at options stay
    // two entries instead of the later one replacing the earlier.
    const Expected expected[] = {
        {EFaultAction::NoReply, "QryVersion", 2, 0},  {EFaultAction::Refuse, "ReqErase", 3, 7},
        {EFaultAction::Refuse, "UI.ReqBegin", 0, 0},  {EFaultAction::Delay, "*", 0, 250},
        {EFaultAction::BadCrc, "QryInfo", 0, 0},      {EFaultAction::BadLength, "ReqXfrEnd", 1, 0},
        {EFaultAction::Garbage, "QryProtocol", 0, 0}, {EFaultAction::Flood, "ReqXfrData", 4, 500},
        {EFaultAction::Unplug, "ReqErase", 5, 1500},  {EFaultAction::Unplug, "ReqXfrData", 0, 0},
        {EFaultAction::StallOut, "UI.ReqText", 2, 0}, {EFaultAction::FailOut, "ReqReboot", 0, 0},
    };
    const auto& faults = line.config.faults.requests;
    // This has to be fatal: the loop runs to faults.size() and would read past the end of expected
    // if the parser produced more entries.
    ASSERT_EQ(faults.size(), std::size(expected));
    for (std::size_t i = 0; i < faults.size(); ++i) {
        EXPECT_EQ(faults[i].action, expected[i].action) << i;
        EXPECT_EQ(faults[i].request, expected[i].request) << i;
        EXPECT_EQ(faults[i].occurrence, expected[i].occurrence) << i;
        EXPECT_EQ(faults[i].value, expected[i].value) << i;
    }
}

TEST(CommandLine, FaultsOnlyUsbCarriesComeWithTheUsbLink)
{
    const auto line = Parse({"--usb", "testbed", "--halt-in", "ReqXfrData:3", "--xact-error", "QryInfo", "--babble",
                             "ReqErase:2", "--halt-interrupt", "ReqXfrEnd", "--wedged", "--unplug-ends", "etime"});
    const auto& faults = line.config.faults;
    // Six fault options are given but only four name a request. --wedged and --unplug-ends set
    // fields of their own, so they must not show up in this list.
    ASSERT_EQ(faults.requests.size(), 4u);
    EXPECT_EQ(faults.requests[0].action, EFaultAction::HaltIn);
    EXPECT_EQ(faults.requests[0].occurrence, 3u);
    EXPECT_EQ(faults.requests[1].action, EFaultAction::TransactionError);
    EXPECT_EQ(faults.requests[2].action, EFaultAction::Babble);
    EXPECT_EQ(faults.requests[3].action, EFaultAction::HaltInterrupt);
    EXPECT_TRUE(faults.wedged);
    EXPECT_EQ(faults.unplugEnd, EUnplugEnd::NoResponse);
}

TEST(CommandLine, RejectsWhatItCannotUse)
{
    // Each case pairs arguments that must fail with a fragment of the error text, so the test also
    // proves that the failure came from the intended check.
    struct Case
    {
        std::vector<std::string> args;
        const char* mentions;
    };
    // The values sit just outside what is accepted: 70000 is above 65535, and a refusal with
    // result 0 would read as success to a host. An occurrence typed as 0 is an error, although a
    // parsed fault holds 0 when none was given. The last case passes --usb so that the missing
    // link is not what gets reported.
    const Case cases[] = {
        {{"--frobnicate"}, "--frobnicate"},
        {{"serial"}, "not an option"},
        {{"--serial"}, "needs a value"},
        {{"--update-mode=1"}, "takes no value"},
        {{"--os-version", "70000"}, "65535"},
        {{"--buffer-size", "10"}, "64"},
        {{"--reboot-delay", "-5"}, "milliseconds"},
        {{"--no-return", "sometimes"}, "any, update or restart"},
        {{"--unknown-version", "all"}, "os, boot or both"},
        {{"--no-reply", "QryVersions"}, "unknown request"},
        {{"--no-reply", "RpyVersion"}, "unknown request"},
        {{"--refuse", "QryVersion"}, "no answer that can refuse"},
        {{"--refuse", "ReqErase=0"}, "1 to 255"},
        {{"--refuse", "ReqErase:0"}, "occurrence"},
        {{"--delay", "QryVersion"}, "needs =MS"},
        {{"--flood", "QryVersion=0"}, "COUNT"},
        {{"--bad-crc", "QryVersion=3"}, "takes no value"},
        {{"--halt-in", "ReqXfrData"}, "need --usb"},
        {{"--wedged"}, "need --usb"},
        {{"--usb", "f", "--unplug-ends", "eilseq"}, "shutdown, eproto or etime"},
    };
    for (const Case& c : cases) {
        // A new line and error for each case keep the text of an earlier failure from satisfying a
        // later one.
        CCommandLine line;
        std::string error;
        EXPECT_FALSE(ParseCommandLine(c.args, line, &error)) << c.args[0];
        EXPECT_NE(error.find(c.mentions), std::string::npos) << error;
    }
}

TEST(CommandLine, UsageNamesEveryRequestAndOption)
{
    const std::string usage = Usage("orbit_virtual_instrument");
    // The space in front makes the name match only at the start of a word, so a request that is
    // merely the tail of a longer name does not count as listed.
    for (const auto name : ComputerRequests())
        EXPECT_NE(usage.find(std::string(" ") + std::string(name)), std::string::npos) << name;
    // This list is kept by hand: a new option is checked here only after it has been added.
    for (const char* option :
         {"--bus",         "--state",           "--reboot-delay",   "--no-reply",   "--refuse",
          "--delay",       "--bad-crc",         "--bad-length",     "--garbage",    "--flood",
          "--unplug-at",   "--stall-out",       "--fail-out",       "--no-return",  "--stay-in-os",
          "--wrong-build", "--unknown-version", "--no-it-protocol", "--display-v2", "--busy",
          "--halt-in",     "--xact-error",      "--babble",         "--halt-interrupt", "--wedged",
          "--unplug-ends"})
        EXPECT_NE(usage.find(option), std::string::npos) << option;
}

// Gives each test an empty temporary file of its own, which is removed afterwards.
class StateFile : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // mkstemp writes the chosen name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/orbit-state-XXXXXX";
        const int fd = ::mkstemp(pattern);
        // A fatal failure in SetUp makes gtest skip the test body, so no test runs with an empty
        // path.
        ASSERT_GE(fd, 0);
        ::close(fd);
        path = pattern;
    }
    void TearDown() override { std::remove(path.c_str()); }
    std::string path;
};

TEST_F(StateFile, KeepsWhatWasSaved)
{
    std::string error;
    // Both states go to the same path, so the second round also shows that saving replaces the
    // earlier content and does not add to it.
    for (const COsState state : {COsState{true, 134, 358}, COsState{false, 130, 300}}) {
        ASSERT_TRUE(SaveState(path, state, &error)) << error;
        const auto load = LoadState(path);
        EXPECT_EQ(load.status, CStateLoad::EStatus::Loaded) << load.error;
        EXPECT_EQ(load.state, state);
    }
    // An absent file has its own status, apart from Invalid, so a caller can tell a first start
    // from a damaged file.
    EXPECT_EQ(LoadState(path + ".absent").status, CStateLoad::EStatus::Missing);
}

TEST_F(StateFile, BrokenFilesNameTheLine)
{
    struct Case
    {
        const char* text;
        const char* mentions;
    };
    const Case cases[] = {
        {"os_installed=1\nos_version=134\nos_build=-1\n", ":3:"},
        {"# kept\nos_installed=2\n", ":2:"},
        {"os_installed=1\nos_colour=blue\n", "unknown key"},
        {"os_installed=1\nos_version 134\n", "key=value"},
        {"os_installed=1\nos_version=134\n", "needed"},
        {"", "needed"},
    };
    for (const Case& c : cases) {
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before LoadState reads it.
        std::ofstream(path, std::ios::trunc) << c.text;
        const auto load = LoadState(path);
        EXPECT_EQ(load.status, CStateLoad::EStatus::Invalid) << c.text;
        EXPECT_NE(load.error.find(c.mentions), std::string::npos) << load.error;
    }
    // Without an installed system neither version nor build is required, so this single line is a
    // complete file.
    std::ofstream(path, std::ios::trunc) << "os_installed=0\n";
    EXPECT_EQ(LoadState(path).status, CStateLoad::EStatus::Loaded);
}

} // namespace
