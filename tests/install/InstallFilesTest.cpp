// What the Linux install adds to the program, tried as it runs: the package's scripts with a
// udevadm and an ischroot of the test's own first on the PATH, the changelog and release notes
// made from a list of releases, and the virtual instrument's manual page beside its --help.
#include "tests/support/ShellRun.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace fs = std::filesystem;

namespace {

// A file that is missing or cannot be opened reads as an empty string. The tests build on that: no
// log of calls means that udevadm was not asked, and a run that wrote no changelog gives an empty
// one.
std::string Read(const fs::path& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Compares literally, so dots, brackets and backslashes in the expected text need no escaping.
bool Has(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// Gives each test a new directory under /tmp and removes it afterwards, so that tests can run side
// by side without sharing files.
class InstallFiles : public testing::Test
{
protected:
    void SetUp() override
    {
        // A writable array, because mkdtemp replaces the X's in place.
        char pattern[] = "/tmp/orbit-install-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        m_dir = pattern;
    }
    void TearDown() override
    {
        // With an error code remove_all reports a filesystem error instead of throwing, so a
        // failed clean-up does not fail the test.
        std::error_code ignored;
        fs::remove_all(m_dir, ignored);
    }

    void Write(const fs::path& path, const std::string& text, bool program = false) const
    {
        fs::create_directories(path.parent_path());
        // The temporary stream closes at the end of this statement. The text is then written out,
        // and a script is no longer open for writing when it is started; Linux refuses to execute
        // a file that is.
        std::ofstream(path) << text;
        if (program)
            fs::permissions(path, fs::perms::owner_all);
    }

    fs::path m_dir;
};

// ---- the package's scripts -------------------------------------------------------------------

// Where udev runs, how the machine looks to a package's script.
enum class EUdev
{
    Missing,     // no udevadm at all
    NoDaemon,    // udevadm, but no daemon: a container
    Chroot,      // a chroot, where udevadm ignores every request
    Runs,        // a desktop
};

TEST_F(InstallFiles, PackageScriptsAskUdevOnlyWhereItRuns)
{
    struct Case
    {
        const char* what;
        const char* script;
        const char* argument;
        EUdev udev;
        const char* calls; // what udevadm was asked, one call a line
    };
    // The ping comes first because its result decides the rest: in a container, where it fails,
    // the expected record ends after that one line.
    const char* const kReloadAndTrigger =
        "control --ping\ncontrol --reload-rules\ntrigger --subsystem-match=usb --attr-match=idVendor=f0a7\n";
    const Case kCases[] = {
        {"installed on a desktop: the rule applies at once, to a plugged instrument too", "postinst", "configure",
         EUdev::Runs, kReloadAndTrigger},
        {"installed in a container", "postinst", "configure", EUdev::NoDaemon, "control --ping\n"},
        {"installed in a chroot", "postinst", "configure", EUdev::Chroot, ""},
        {"installed without udev", "postinst", "configure", EUdev::Missing, ""},
        {"removed on a desktop: rules reloaded, no trigger", "postrm", "remove", EUdev::Runs,
         "control --ping\ncontrol --reload-rules\n"},
        {"removed in a container", "postrm", "remove", EUdev::NoDaemon, "control --ping\n"},
        {"removed in a chroot", "postrm", "remove", EUdev::Chroot, ""},
        {"purged after its removal", "postrm", "purge", EUdev::Runs, ""},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        const fs::path bin = m_dir / "bin";
        const fs::path calls = m_dir / "calls";
        fs::remove_all(bin);
        fs::remove(calls);
        // The stand-ins say what the real ones say in each place.
        Write(bin / "ischroot", c.udev == EUdev::Chroot ? "#!/bin/sh\nexit 0\n" : "#!/bin/sh\nexit 1\n", true);
        if (c.udev != EUdev::Missing) {
            std::string udevadm = "#!/bin/sh\necho \"$*\" >>'" + calls.string() + "'\n";
            // These messages go to stderr, which the test captures, so a script has to silence
            // udevadm to pass. In the container `$2` is the option after `control`, and every call
            // exits with 1.
            if (c.udev == EUdev::Chroot)
                udevadm += "echo 'Running in chroot, ignoring request.' >&2\nexit 0\n";
            else if (c.udev == EUdev::NoDaemon)
                udevadm += "case $2 in\n"
                           "--ping) echo 'Failed to send a ping message: No such file or directory' >&2 ;;\n"
                           "*) echo 'Failed to send reload request: No such file or directory' >&2 ;;\n"
                           "esac\nexit 1\n";
            Write(bin / "udevadm", udevadm, true);
        }
        // `env -i` with this PATH hides the machine's own udevadm and ischroot, but also every
        // other program outside the bin directory. A script that calls sed or grep by name would
        // not find it here; shell builtins still work.
        const CShellRun run = RunShell("env -i PATH='" + bin.string() + "' '" + ORBIT_DIST_DIR + "/control/" +
                                       c.script + "' " + c.argument + " 2>&1");
        // Expected also where udevadm is missing or fails, since dpkg treats a non-zero exit of a
        // maintainer script as a failed installation or removal.
        EXPECT_EQ(run.exitCode, 0);
        EXPECT_EQ(run.output, "") << "a package's script prints nothing here";
        EXPECT_EQ(Read(calls), c.calls);
    }
}

// ---- the list of releases --------------------------------------------------------------------

struct CReleases
{
    CShellRun run;
    std::string changelog;
    std::string appstream; // the newest date, then the <release> elements
};

class ReleaseList : public InstallFiles
{
protected:
    // Runs the CMake script on the given list and collects what it wrote. The default version is
    // the one that the newest release in a correct list must have.
    CReleases Make(const std::string& list, const std::string& version = "0.2.0")
    {
        Write(m_dir / "releases.txt", list);
        // Make is called several times in one directory, so old results go first. Otherwise a run
        // that stops early would seem to have produced the files of the run before.
        fs::remove(m_dir / "changelog");
        fs::remove(m_dir / "appstream");
        CReleases made;
        // The definitions stand before -P because CMake's script mode needs them there.
        made.run = RunShell(std::string("'") + ORBIT_CMAKE + "' -DLIST='" + (m_dir / "releases.txt").string() +
                            "' -DVERSION=" + version + " -DCHANGELOG='" + (m_dir / "changelog").string() +
                            "' -DAPPSTREAM='" + (m_dir / "appstream").string() + "' -P '" + ORBIT_SOURCE_DIR +
                            "/tests/install/releases.cmake' 2>&1");
        made.changelog = Read(m_dir / "changelog");
        made.appstream = Read(m_dir / "appstream");
        return made;
    }
};

// Compares both results in full, since blanks matter in a Debian changelog: entries are indented
// by two, the closing line starts with a single space, and two spaces precede the date. The
// weekday is not in the list and has to be worked out from the date: 2027-01-31 is a Sunday.
TEST_F(ReleaseList, ChangelogAndReleaseNotesShowEveryReleaseNewestFirst)
{
    // Characters that CMake's lists or XML would take for their own stay as they are written.
    const CReleases made = Make("# a comment\n"
                                "\n"
                                "0.2.0 2027-01-31\n"
                                "- Faster; safer [both] & C:\\path <b>\n"
                                "  over two lines.\n"
                                "- Second note.\n"
                                "\n"
                                "0.1.9 2026-02-28\n"
                                "- First.\n");
    ASSERT_EQ(made.run.exitCode, 0) << made.run.output;
    // A note's second line stays a line of its own here, indented by four spaces to stand under
    // the text after the asterisk.
    EXPECT_EQ(made.changelog, "orbit-update (0.2.0) unstable; urgency=medium\n"
                              "\n"
                              "  * Faster; safer [both] & C:\\path <b>\n"
                              "    over two lines.\n"
                              "  * Second note.\n"
                              "\n"
                              " -- Quelta <packages@quelta.example>  Sun, 31 Jan 2027 12:00:00 +0000\n"
                              "\n"
                              "orbit-update (0.1.9) unstable; urgency=medium\n"
                              "\n"
                              "  * First.\n"
                              "\n"
                              " -- Quelta <packages@quelta.example>  Sat, 28 Feb 2026 12:00:00 +0000\n"
                              "\n");
    // The same note becomes one line here, its parts joined by a single space, and only this form
    // escapes `&`, `<` and `>`. The first line repeats the newest release's date alone.
    EXPECT_EQ(made.appstream, "2027-01-31\n"
                              "    <release version=\"0.2.0\" date=\"2027-01-31\">\n"
                              "      <description>\n"
                              "        <ul>\n"
                              "          <li>Faster; safer [both] &amp; C:\\path &lt;b&gt; over two lines.</li>\n"
                              "          <li>Second note.</li>\n"
                              "        </ul>\n"
                              "      </description>\n"
                              "    </release>\n"
                              "    <release version=\"0.1.9\" date=\"2026-02-28\">\n"
                              "      <description>\n"
                              "        <ul>\n"
                              "          <li>First.</li>\n"
                              "        </ul>\n"
                              "      </description>\n"
                              "    </release>\n");
}

// Each list breaks one rule, and the run must both fail and name the reason, so that a failure
// from another cause does not pass for the right one.
TEST_F(ReleaseList, ListThatIsNotRightStopsTheBuildSayingWhere)
{
    struct Case
    {
        const char* what;
        // A std::string and not a pointer, because one list is put together at run time and its
        // temporary would be gone before the loop reads it.
        std::string list;
        const char* says;
    };
    const Case kCases[] = {
        {"the newest release is not the project's version", "0.1.9 2026-02-28\n- First.\n",
         "the newest release is \"0.1.9\", but the project's version is 0.2.0"},
        {"no release at all", "# nothing yet\n", "the newest release is \"\""},
        {"a date that is none", "0.2.0 2027-02-30\n- First.\n", "releases.txt:1: 2027-02-30 is not a date"},
        {"a release without notes", "0.2.0 2027-01-31\n\n0.1.9 2026-02-28\n- First.\n",
         "releases.txt:3: release 0.2.0 has no notes"},
        {"a note before any release", "- Lost.\n0.2.0 2027-01-31\n- First.\n", "releases.txt:1: expected a release"},
        {"a line that is none of a list's", "0.2.0 2027-01-31\n- First.\n one space\n",
         "releases.txt:3: expected a release"},
        {"a changelog line too long", "0.2.0 2027-01-31\n- " + std::string(77, 'x') + "\n",
         "releases.txt:2: the changelog's line would be 81 characters long"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        const CReleases made = Make(c.list);
        EXPECT_NE(made.run.exitCode, 0);
        // CMake wraps its messages: the words are compared without the line breaks.
        const std::string said = std::regex_replace(made.run.output, std::regex("\\s+"), " ");
        // Every run of white space in the output has become one space, so the expected texts must
        // use single spaces as well.
        EXPECT_TRUE(Has(said, c.says)) << made.run.output;
    }
}

// ---- the virtual instrument's manual page ----------------------------------------------------

TEST_F(InstallFiles, VirtualInstrumentsManualPageTellsEveryOptionItsHelpLists)
{
    // Takes the options from the program's own output, so an option newly listed in the help is
    // checked here without a change to the test.
    const CShellRun help = RunShell(std::string("'") + ORBIT_INSTRUMENT + "' --help");
    ASSERT_EQ(help.exitCode, 0);
    const std::string page = Read(fs::path(ORBIT_DIST_DIR) / (std::string(ORBIT_INSTRUMENT_NAME) + ".1"));
    // Read gives an empty string for a missing page; stopping here reports that once instead of
    // once for each option.
    ASSERT_FALSE(page.empty());
    // Matches greedily through inner hyphens, so an option of several words is taken whole. The
    // set below keeps one copy of an option that the help mentions repeatedly.
    const std::regex option("--[a-z0-9-]+");
    std::set<std::string> options;
    for (std::sregex_iterator at(help.output.begin(), help.output.end(), option), end; at != end; ++at)
        options.insert(at->str());
    // Guards the loop below, which would pass without checking anything if the pattern found no
    // options. At least 21 different ones are needed.
    EXPECT_GT(options.size(), 20u) << help.output;
    for (const std::string& name : options) {
        // roff writes a hyphen as \-.
        const std::string written = std::regex_replace(name, std::regex("-"), "\\-");
        // The page is searched for the roff spelling: `--help` must appear as `\-\-help`.
        EXPECT_TRUE(Has(page, written)) << name << " is not in the manual page";
    }
}

} // namespace
