// The whole program as a separate process, driven by the README's run command on a private
// bus: the virtual instrument, real X clicks on "Update" and "Done", and the program's exit.
// Runs on the test run's X server (the command presses the buttons itself with --auto).
#include "tests/support/ShellRun.h"
#include "tests/support/TempBus.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

class ProgramTest : public testing::Test
{
protected:
    void SetUp() override { ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run the tests under Xvfb"; }

    // The run command on the build under test, bounded as a whole and in the program's run.
    CShellRun Run(const std::string& shots)
    {
        const std::string command = std::string("timeout 300 ") + ORBIT_SOURCE_DIR +
                                    "/scripts/run.sh --no-build --auto --limit 240 --build-dir " +
                                    ORBIT_BINARY_DIR + " --state " + m_state.string() + " --shots " +
                                    (m_dir / shots).string() + " 2>&1";
        return RunShell(command);
    }

    bool Shot(const std::string& shots, const std::string& name) const
    {
        return fs::is_regular_file(m_dir / shots / (name + ".png"));
    }

    // Plugs in a virtual instrument of the test's own with these options, which the run command
    // then uses as it is; waits for it on the bus. Its process id, or -1.
    pid_t PlugIn(std::vector<std::string> options)
    {
        const std::string program =
            std::string(ORBIT_BINARY_DIR) + "/tools/virtual_instrument/orbit_virtual_instrument";
        options.insert(options.begin(), program);
        std::vector<char*> argv;
        for (auto& option : options)
            argv.push_back(option.data());
        argv.push_back(nullptr);
        const pid_t instrument = ::fork();
        if (instrument == 0) {
            ::execv(program.c_str(), argv.data());
            ::_exit(127);
        }
        for (int i = 0; i < 200 && instrument > 0 && fs::is_empty(m_bus.Folder()); ++i)
            ::usleep(50 * 1000);
        return instrument;
    }
    static void Unplug(pid_t instrument)
    {
        ::kill(instrument, SIGINT);
        ::waitpid(instrument, nullptr, 0);
    }

    CTempBus m_bus; // the run command finds no instrument here and plugs in its own
    fs::path m_dir = fs::path(m_bus.Folder() + "-run");
    fs::path m_state = m_dir / "orbit3.state";
};

bool Has(const std::string& output, const std::string& text)
{
    return output.find(text) != std::string::npos;
}

} // namespace

TEST_F(ProgramTest, UpdatesToDoneAndTheNextStartShowsTheNewVersion)
{
    fs::create_directories(m_dir);
    const CShellRun first = Run("first");
    EXPECT_EQ(first.exitCode, 0) << first.output;
    EXPECT_TRUE(Has(first.output, "status: Your current OS is v1.30.")) << first.output;
    EXPECT_TRUE(Has(first.output, "status: Update completed successfully.")) << first.output;
    EXPECT_TRUE(Has(first.output, "update verified; the program closed with \"Done\"")) << first.output;
    for (const char* stage : {"1-found", "2-running", "3-done"})
        EXPECT_TRUE(Shot("first", stage)) << stage;

    std::smatch installs;
    ASSERT_TRUE(std::regex_search(first.output, installs, std::regex("the program installs OS ([^\n]+)")))
        << first.output;
    ASSERT_NE(installs[1].str(), "v1.30") << "the image must differ from a fresh instrument's OS";
    const CShellRun second = Run("second");
    EXPECT_EQ(second.exitCode, 0) << second.output;
    EXPECT_TRUE(Has(second.output, "status: Your current OS is " + installs[1].str() + "."))
        << "the instrument kept what the first run installed\n"
        << second.output;
    fs::remove_all(m_dir);
}

TEST_F(ProgramTest, AFailedUpdateClosesTheProgramAndEndsWithTheErrorsWords)
{
    fs::create_directories(m_dir);
    // An instrument already on the bus is used as it is: this one lacks the image-transfer protocol.
    const pid_t instrument = PlugIn({"--no-it-protocol"});
    ASSERT_GE(instrument, 0);
    const CShellRun run = Run("failed");
    Unplug(instrument);

    EXPECT_EQ(run.exitCode, 1) << run.output;
    EXPECT_TRUE(Has(run.output, "using the instrument already on the bus")) << run.output;
    EXPECT_TRUE(Has(run.output, "FAILED: ERROR: Instrument does not support IT-protocol.")) << run.output;
    EXPECT_TRUE(Shot("failed", "1-found"));
    EXPECT_TRUE(Shot("failed", "failure"));
    fs::remove_all(m_dir);
}

// The program's own end line tells the command of a failure whatever its words: here the
// port's, after a data block answered with a spoiled checksum.
TEST_F(ProgramTest, AFailureWordedWithoutErrorEndsTheRunWithItsWords)
{
    fs::create_directories(m_dir);
    const pid_t instrument = PlugIn({"--bad-crc", "ReqXfrData:1"});
    ASSERT_GE(instrument, 0);
    const CShellRun run = Run("spoiled");
    Unplug(instrument);

    EXPECT_EQ(run.exitCode, 1) << run.output;
    EXPECT_TRUE(Has(run.output, "FAILED: CtrlProtocol::OnError 2 (Message CRC error)")) << run.output;
    EXPECT_FALSE(Has(run.output, "no verified update within")) << "the failure, not the bound, ended it\n"
                                                               << run.output;
    EXPECT_TRUE(Shot("spoiled", "failure"));
    fs::remove_all(m_dir);
}

TEST_F(ProgramTest, ShowsTheDialogWhateverTheCommandLineSays)
{
    const std::string program = ORBIT_PROGRAM;
    for (const char* argument : {"--help", "--no-such-option"}) {
        SCOPED_TRACE(argument);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (!std::freopen("/dev/null", "w", stderr)) // the toolkit's usage text
                ::_exit(126);
            ::setenv("LC_ALL", "C", 1); // its English title is looked for
            ::execl(program.c_str(), program.c_str(), argument, static_cast<char*>(nullptr));
            ::_exit(127);
        }
        const std::string search = "xdotool search --all --onlyvisible --pid " + std::to_string(child) +
                                   " --name '^Kelo Orbit 3 OS Update$' 2>/dev/null";
        bool shown = false;
        for (int i = 0; i < 300 && !shown; ++i) { // a bound, never a speed check
            int status = 0;
            ASSERT_NE(::waitpid(child, &status, WNOHANG), child)
                << "the program ended with status " << status;
            shown = !RunShell(search).output.empty();
            if (!shown)
                ::usleep(100 * 1000);
        }
        EXPECT_TRUE(shown);
        ::kill(child, SIGTERM);
        ::waitpid(child, nullptr, 0);
    }
}

// The program's first words under the user's locale: its catalogs, found beside it, in the
// title and the status line; English where the language has none or the locale is C.
TEST_F(ProgramTest, SpeaksTheLanguageOfTheUsersLocale)
{
    struct Case
    {
        const char* environment;
        const char* title;
        const char* status;
    };
    const Case cases[] = {
        {"LANG=de_DE.UTF-8", "Kelo Orbit 3 OS-Update",
         "Bitte schließen Sie Ihr Kelo Orbit 3 an den USB-Anschluss an."},
        {"LANG=ja_JP.UTF-8", "Kelo Orbit 3 OS アップデート",
         "Kelo Orbit 3 を USB ポートに接続してください。"},
        {"LANG=de_DE.UTF-8 LANGUAGE=it:fr", "Mise à jour de l’OS du Kelo Orbit 3",
         "Veuillez connecter votre Kelo Orbit 3 au port USB."},
        {"LANG=it_IT.UTF-8", "Kelo Orbit 3 OS Update", "Please connect your Kelo Orbit 3 to the USB port."},
        {"LC_ALL=C LANG=de_DE.UTF-8", "Kelo Orbit 3 OS Update",
         "Please connect your Kelo Orbit 3 to the USB port."},
    };
    // Runs the program given after the log's path and prints its shown window's title, then its
    // first status line. A bound, never a speed check.
    const std::string script = R"(log=$1; shift
"$@" --verbose 2>"$log" & pid=$!
for i in $(seq 300); do
  w=$(xdotool search --onlyvisible --pid $pid --name . 2>/dev/null | head -n 1)
  [ -n "$w" ] && grep -q "Status: " "$log" && break
  sleep 0.1
done
xdotool getwindowname "$w"; grep -m 1 -o "Status: .*" "$log"
{ kill $pid; wait $pid; } 2>/dev/null)";
    fs::create_directories(m_dir);
    const std::string log = (m_dir / "program.log").string();
    for (const Case& c : cases) {
        const CShellRun run =
            RunShell("sh -c '" + script + "' sh " + log + " env -u LC_ALL -u LC_MESSAGES -u LANGUAGE " +
                     c.environment + " " + ORBIT_PROGRAM);
        EXPECT_EQ(run.output, std::string(c.title) + "\nStatus: " + c.status + "\n") << c.environment;
    }
    fs::remove_all(m_dir);
}
