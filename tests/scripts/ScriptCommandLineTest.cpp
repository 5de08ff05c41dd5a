// The command lines of scripts/run.sh, scripts/measure.sh and scripts/screenshots.sh as a new
// user meets them: --help prints the options, and a word a script does not take is refused in
// words, with status 2, before the script starts anything. The build folder they are given
// holds stand-ins that leave a mark when started, and so does the Xvfb first on the PATH; the
// bus is a folder of the test's.
#include "tests/support/ShellRun.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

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
        char pattern[] = "/tmp/orbit-script-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        m_dir = pattern;
        for (const char* file : kBuilt)
            StandIn(m_dir / "build" / file);
        StandIn(m_dir / "bin" / "Xvfb");
        for (const char* folder : {"bus", "marks", "empty"})
            fs::create_directories(m_dir / folder);
        std::ofstream(m_dir / "a-file") << "not a folder\n";
    }
    void TearDown() override
    {
        std::error_code ignored;
        fs::remove_all(m_dir, ignored);
    }

    // A program that leaves its name in marks/ and ends.
    void StandIn(const fs::path& path)
    {
        fs::create_directories(path.parent_path());
        std::ofstream(path) << "#!/bin/sh\ntouch '" << (m_dir / "marks" / path.filename()).string() << "'\n";
        fs::permissions(path, fs::perms::owner_all);
    }

    // The word with {build}, {empty} and {file} replaced by the test's paths.
    std::string Fill(std::string word) const
    {
        const std::pair<std::string, fs::path> kPlaces[] = {
            {"{build}", m_dir / "build"}, {"{empty}", m_dir / "empty"}, {"{file}", m_dir / "a-file"}};
        for (const auto& [name, path] : kPlaces)
            if (const auto at = word.find(name); at != std::string::npos)
                word.replace(at, name.size(), path.string());
        return word;
    }

    // Runs the script with these words, without a display, bounded as a whole.
    CRun Run(const std::string& script, const std::vector<std::string>& words) const
    {
        const fs::path err = m_dir / "stderr";
        const char* path = std::getenv("PATH");
        std::string command = "env -u DISPLAY PATH='" + (m_dir / "bin").string() + ":" +
                              (path ? path : "/usr/bin:/bin") + "' QUELTA_USB_BUS='" +
                              (m_dir / "bus").string() + "' timeout 60 '" + ORBIT_SOURCE_DIR + "/scripts/" +
                              script + "'";
        for (const auto& word : words)
            command += " '" + Fill(word) + "'";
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
        std::vector<std::string> started;
        for (const char* folder : {"marks", "bus"})
            for (const auto& entry : fs::directory_iterator(m_dir / folder))
                started.push_back(entry.path().filename().string());
        return started;
    }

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
        const char* says; // on stderr, after the script's name
    };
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
        std::vector<std::string> words = c.words;
        // The stand-in build, unless the case names a build folder of its own.
        if (std::find(words.begin(), words.end(), "--build-dir") == words.end())
            words.insert(words.begin(), {"--build-dir", "{build}"});
        const CRun result = Run(c.script, words);
        EXPECT_EQ(result.shell.exitCode, 2) << result.shell.output << result.err;
        EXPECT_TRUE(Has(result.err, std::string(c.script) + ": " + Fill(c.says))) << result.err;
        EXPECT_TRUE(Has(result.err, "--help shows the options")) << result.err;
        EXPECT_EQ(result.shell.output, "");
        EXPECT_EQ(Started(), std::vector<std::string>{});
    }
}
