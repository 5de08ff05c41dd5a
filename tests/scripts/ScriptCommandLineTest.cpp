// The command lines of scripts/run.sh, scripts/measure.sh and scripts/screenshots.sh as a new
// user meets them: --help prints the options, and a word a script does not take is refused in
// words, with status 2, before the script starts anything; so is a bus folder that is not
// private. The build folder they are given holds stand-ins that leave a mark when started and
// end, and so does the Xvfb first on the PATH, which gives a display and stays; the bus is a
// folder of the test's.
#include "tests/support/BusNode.h"
#include "tests/support/ShellRun.h"
#include "tests/support/TempBus.h"
#include "tests/support/UnsafeBusFolder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <unistd.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// One finished script run. The command line sends stderr to a file, so `shell.output` holds stdout
// alone and a test can demand that a refusal prints nothing there.
struct CRun
{
    CShellRun shell;
    std::string err;
};

// What the scripts run from a build folder.
const char* const kBuilt[] = {"app/orbit-update", "tools/virtual_instrument/orbit_virtual_instrument",
                              "bench/measure/bare_update", "resources/orbit_os.cab",
                              "bench/message_layer_bench"};

class ScriptCommandLine : public testing::Test
{
protected:
    void SetUp() override
    {
        // mkdtemp writes the unique name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/orbit-script-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        m_dir = pattern;
        for (const char* file : kBuilt)
            StandIn(m_dir / "build" / file);
        // An X server gives its display's number on the descriptor it is told, and stays.
        StandIn(m_dir / "bin" / "Xvfb", "echo 99 >&3\nexec sleep 60\n");
        for (const char* folder : {"bus", "marks", "empty"})
            fs::create_directories(m_dir / folder);
        std::ofstream(m_dir / "a-file") << "not a folder\n";
    }
    void TearDown() override
    {
        std::error_code ignored;
        // With an error_code the call reports a failure instead of throwing, so a leftover that
        // cannot be removed does not fail the test.
        fs::remove_all(m_dir, ignored);
    }

    // A program that leaves its name in marks/, then does `then` (by default it ends).
    void StandIn(const fs::path& path, const std::string& then = "")
    {
        fs::create_directories(path.parent_path());
        std::ofstream(path) << "#!/bin/sh\ntouch '" << (m_dir / "marks" / path.filename()).string() << "'\n"
                            << then;
        fs::permissions(path, fs::perms::owner_all);
    }

    // The word with {build}, {empty}, {file} and {dir} replaced by the test's paths.
    std::string Fill(std::string word) const
    {
        // The folder's name is known only once the test runs, so the case tables write
        // placeholders. With the folder /tmp/orbit-script-ab12cd, "{dir}/x.state" becomes
        // "/tmp/orbit-script-ab12cd/x.state".
        const std::pair<std::string, fs::path> kPlaces[] = {{"{build}", m_dir / "build"},
                                                            {"{empty}", m_dir / "empty"},
                                                            {"{file}", m_dir / "a-file"},
                                                            {"{dir}", m_dir}};
        // Replaces the first occurrence of each placeholder and leaves a word without one as it
        // is. A word that names the same placeholder twice would keep the second.
        for (const auto& [name, path] : kPlaces)
            if (const auto at = word.find(name); at != std::string::npos)
                word.replace(at, name.size(), path.string());
        return word;
    }

    // Runs the script with these words, without a display, bounded as a whole; on the test's
    // bus unless another is named.
    CRun Run(const std::string& script, const std::vector<std::string>& words, std::string bus = "") const
    {
        // The default argument cannot call a member function, so an empty string stands for the
        // test's own bus.
        if (bus.empty())
            bus = Bus();
        const fs::path err = m_dir / "stderr";
        // getenv gives null when PATH is unset, and appending a null pointer to a string is
        // undefined, hence the fallback below.
        const char* path = std::getenv("PATH");
        // The test's `bin` comes first on the PATH so that its Xvfb is found before an installed
        // one. `timeout` ends a script that hangs after 60 seconds with status 124, which no test
        // here expects, so a hang shows up as a wrong exit code.
        std::string command = "env -u DISPLAY PATH='" + (m_dir / "bin").string() + ":" +
                              (path ? path : "/usr/bin:/bin") + "' QUELTA_USB_BUS='" + bus + "' timeout 60 '" +
                              ORBIT_SOURCE_DIR + "/scripts/" + script + "'";
        // The quotes keep a value with a space together: "0 soon" reaches measure.sh as one word
        // after --delays. A word that itself holds a single quote would break the command.
        for (const auto& word : words)
            command += " '" + Fill(word) + "'";
        // The shell empties this file on each run, so a test that runs several cases reads the
        // messages of the latest one.
        command += " 2>'" + err.string() + "'";
        CRun run{RunShell(command), {}};
        std::ifstream in(err);
        std::stringstream text;
        text << in.rdbuf();
        run.err = text.str();
        return run;
    }

    // What the script started: stand-ins that left their mark, and anything on the bus.
    std::vector<std::string> Started() const
    {
        // Marks stay until TearDown, so the list covers every run of the test so far. In a loop
        // over cases, one that starts something makes the later ones fail here too; the first
        // trace that fails names the culprit.
        std::vector<std::string> started;
        for (const char* folder : {"marks", "bus"})
            for (const auto& entry : fs::directory_iterator(m_dir / folder))
                started.push_back(entry.path().filename().string());
        // A folder is walked in no fixed order. Sorting by bytes makes the list comparable, with
        // capitals first: "Xvfb" comes before "orbit-update".
        std::sort(started.begin(), started.end());
        return started;
    }
    std::string Bus() const { return (m_dir / "bus").string(); }

    fs::path m_dir;
};

bool Has(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

} // namespace

TEST_F(ScriptCommandLine, HelpPrintsTheOptionsAndStartsNothing)
{
    struct Case
    {
        const char* script;
        const char* word;
        const char* option; // one the usage lists
    };
    const Case kCases[] = {
        {"run.sh", "--help", "--limit SECONDS"},
        {"run.sh", "-h", "--state FILE"},
        {"measure.sh", "--help", "--rounds N"},
        {"measure.sh", "-h", "--delays \"MS...\""},
        {"screenshots.sh", "--help", "--out DIR"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(std::string(c.script) + " " + c.word);
        // The help word goes alone, without --no-build or a build folder, so help has to be
        // answered before the script builds or looks for anything.
        const CRun run = Run(c.script, {c.word});
        EXPECT_EQ(run.shell.exitCode, 0) << run.err;
        EXPECT_TRUE(Has(run.shell.output, c.option)) << run.shell.output;
        EXPECT_TRUE(Has(run.shell.output, "-h, --help")) << run.shell.output;
        EXPECT_FALSE(Has(run.shell.output, "#")) << "the header's text, without its comment signs\n"
                                                 << run.shell.output;
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(Started(), std::vector<std::string>{});
    }
}

TEST_F(ScriptCommandLine, RefusesWhatItDoesNotTakeInWordsBeforeStartingAnything)
{
    struct Case
    {
        const char* what;
        const char* script;
        std::vector<std::string> words;
        // May hold the same placeholders as `words`; both go through Fill(), so the message is
        // compared with the real path.
        const char* says; // on stderr, after the script's name
    };
    // Values are tried both as a word of their own and after '=', since each form must give the
    // same message: "--limit abc" and "--limit=abc" are both reported as "--limit abc". The case
    // with "--limit=5" first shows that a good value taken with '=' does not swallow or hide the
    // wrong word after it.
    const Case kCases[] = {
        {"an unknown option", "run.sh", {"--no-build", "--frobnicate"}, "unknown option --frobnicate"},
        {"a word that is no option", "run.sh", {"--no-build", "now"}, "unexpected word now"},
        {"a bound that is no number",
         "run.sh",
         {"--no-build", "--limit", "abc"},
         "--limit abc: not a whole number from 1 to 86400"},
        {"a bound of nothing",
         "run.sh",
         {"--no-build", "--limit", "0"},
         "--limit 0: not a whole number from 1 to 86400"},
        {"an option without its value", "run.sh", {"--no-build", "--limit"}, "--limit needs a value"},
        {"a bound after '=' that is no number",
         "run.sh",
         {"--no-build", "--limit=abc"},
         "--limit abc: not a whole number from 1 to 86400"},
        {"nothing after '='", "run.sh", {"--no-build", "--limit="}, "--limit needs a value"},
        {"a value for an option that takes none", "run.sh", {"--no-build", "--auto=yes"}, "--auto takes no value"},
        {"a wrong word after words taken with '='",
         "run.sh",
         {"--no-build", "--limit=5", "--state={empty}"},
         "--state {empty}: not a file"},
        {"screenshots into a file",
         "run.sh",
         {"--no-build", "--shots", "{file}"},
         "--shots {file}: not a folder"},
        {"a state file that is a folder",
         "run.sh",
         {"--no-build", "--state", "{empty}"},
         "--state {empty}: not a file"},
        {"a program that is not one", "run.sh", {"--no-build", "--program", "{empty}"}, "--program {empty}: not a program"},
        {"a build folder without a build",
         "run.sh",
         {"--no-build", "--build-dir", "{empty}"},
         "--build-dir {empty} holds no app/orbit-update"},
        {"an unknown option", "measure.sh", {"--no-build", "--frobnicate"}, "unknown option --frobnicate"},
        {"rounds that are no number",
         "measure.sh",
         {"--no-build", "--rounds", "abc"},
         "--rounds abc: not a whole number from 1 to 1000"},
        {"a delay that is no number",
         "measure.sh",
         {"--no-build", "--delays", "0 soon"},
         "--delays soon: not a whole number from 0 to 600000"},
        {"an option without its value", "measure.sh", {"--no-build", "--delays"}, "--delays needs a value"},
        {"rounds after '=' that are no number",
         "measure.sh",
         {"--no-build", "--rounds=abc"},
         "--rounds abc: not a whole number from 1 to 1000"},
        {"a value for an option that takes none", "measure.sh", {"--no-build=1"}, "--no-build takes no value"},
        {"figures kept in a file",
         "measure.sh",
         {"--no-build", "--keep", "{file}"},
         "--keep {file}: not a folder"},
        {"a build folder without a build",
         "measure.sh",
         {"--no-build", "--build-dir", "{empty}"},
         "--build-dir {empty} holds no app/orbit-update"},
        {"an unknown option", "screenshots.sh", {"--no-build", "--frobnicate"}, "unknown option --frobnicate"},
        {"pictures into a file", "screenshots.sh", {"--no-build", "--out", "{file}"}, "--out {file}: not a folder"},
        {"a build folder without a build",
         "screenshots.sh",
         {"--no-build", "--build-dir", "{empty}"},
         "--build-dir {empty} holds no app/orbit-update"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(std::string(c.script) + ": " + c.what);
        // The build folder is put in front, not appended, because some cases end in an option
        // without its value. After a final "--limit", an appended "--build-dir" would stand where
        // the value belongs, and the case would no longer test a missing one.
        std::vector<std::string> words = c.words;
        // The stand-in build, unless the case names a build folder of its own.
        if (std::find(words.begin(), words.end(), "--build-dir") == words.end())
            words.insert(words.begin(), {"--build-dir", "{build}"});
        const CRun result = Run(c.script, words);
        // Status 2 means the command line was wrong; a bus folder that is refused, or a run that
        // failed, gives 1.
        EXPECT_EQ(result.shell.exitCode, 2) << result.shell.output << result.err;
        EXPECT_TRUE(Has(result.err, std::string(c.script) + ": " + Fill(c.says))) << result.err;
        EXPECT_TRUE(Has(result.err, "--help shows the options")) << result.err;
        EXPECT_EQ(result.shell.output, "");
        EXPECT_EQ(Started(), std::vector<std::string>{});
    }
}

namespace {

// A device as the bus names one.
const std::string kDeviceNode = kControlClass + "#K3-000001";

class ScriptBusFolder : public ScriptCommandLine, public testing::WithParamInterface<CUnsafeCase>
{ };

} // namespace

TEST_P(ScriptBusFolder, IsRefusedInTheFolderRulesWordsBeforeAnythingStarts)
{
    // The refusal must not depend on what the folder holds: a script that looked for a device
    // first could take one it found and go on.
    for (const bool withDevice : {false, true}) {
        SCOPED_TRACE(withDevice ? "a device in it" : "no device in it");
        // Made anew for each pass, so a device planted in one does not carry over into another.
        CUnsafeBusFolder folder(GetParam());
        if (!folder.Made()) {
            // The skip returns from the whole test, so the pass with a device is not tried either.
            GTEST_SKIP() << folder.Why();
        }
        // Such a folder cannot take a device, so the pass without one is its whole test.
        if (withDevice && !folder.HoldsNodes())
            continue;
        if (withDevice) {
            ASSERT_TRUE(folder.Plant(kDeviceNode));
        }
        const CRun run = Run("run.sh", {"--no-build", "--build-dir", "{build}"}, folder.Path());
        EXPECT_EQ(run.shell.exitCode, 1) << run.shell.output << run.err;
        EXPECT_TRUE(Has(run.err, "run.sh: " + folder.Words() + "; it must be a folder of your own")) << run.err;
        EXPECT_EQ(run.shell.output, "");
        // Started() looks at the marks and the test's own bus, not at the folder under test; the
        // check after this one asks that folder itself.
        EXPECT_EQ(Started(), std::vector<std::string>{});
        EXPECT_FALSE(folder.AnyoneConnected());
    }
}

INSTANTIATE_TEST_SUITE_P(Unsafe, ScriptBusFolder, testing::ValuesIn(kUnsafeBusFolders), UnsafeCaseName);

TEST_F(ScriptCommandLine, RunSaysTheStateFileIsNotUsedByAnInstrumentAlreadyOnTheBus)
{
    // The descriptor stays open until the run is over, so that the script meets a listening
    // device. The checks after the run are EXPECTs, which do not return, so the close at the end
    // is reached even when one fails.
    const int node = ListeningNode(Bus() + "/" + kDeviceNode);
    ASSERT_GE(node, 0);
    const CRun run = Run("run.sh", {"--no-build", "--build-dir", "{build}", "--state", "{dir}/x.state"});
    EXPECT_EQ(run.shell.exitCode, 1) << run.shell.output << run.err;
    EXPECT_TRUE(Has(run.shell.output, "[run] using the instrument already on the bus (" + Bus() + ")\n"))
        << run.shell.output;
    EXPECT_TRUE(Has(run.shell.output, Fill("[run] --state {dir}/x.state is not used: the instrument already on the "
                                           "bus keeps its own state\n")))
        << run.shell.output;
    // The stand-in program ends at once: no stage was reached, so no screenshot was taken.
    EXPECT_TRUE(Has(run.shell.output, "[run] FAILED: the program ended (exit 0) before the update was verified\n"))
        << run.shell.output;
    EXPECT_FALSE(Has(run.shell.output, "screenshot")) << run.shell.output;
    EXPECT_FALSE(fs::exists(m_dir / "build" / "screenshots"));
    EXPECT_EQ(Started(), (std::vector<std::string>{"Xvfb", "orbit-update", kDeviceNode}));
    ::close(node);
}

TEST_F(ScriptCommandLine, MeasureCountsOneRoundInTheSingular)
{
    const CRun run = Run("measure.sh", {"--no-build", "--build-dir", "{build}", "--rounds=1"});
    EXPECT_EQ(run.shell.exitCode, 1) << run.err;
    // No --delays is given, so "0 2000" are the script's own default delays, and a change of them
    // there has to be made here too.
    EXPECT_TRUE(Has(run.err, "; 1 round, reboot delays 0 2000 ms")) << run.err;
}
