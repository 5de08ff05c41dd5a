#pragma once
// The fault matrix's rows: each fault as the instrument's options bring it about, and what
// the user must meet at its end and on the way back to a verified update.

#include <ostream>
#include <string>
#include <vector>

namespace Faults {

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

// The rows over libusb: every unplug row with each way a host controller ends the transfers in
// flight, busy at open, no return after a reboot, a refused erase, the bulk-out pipe held and
// failed; and the faults only USB carries: stalls on each pipe (cleared by the host, or wedged
// until the cable is pulled), a transaction error, babble.
std::vector<CRow> UsbRows();

void PrintTo(const CRow& row, std::ostream* out);

// Words the program uses.
inline const std::string kDone = "Update completed successfully.";
inline const std::string kOsShown = "Your current OS is v1.30.";
inline const std::string kLostContact = "ERROR: Lost contact with instrument";
inline const std::string kTimeout = "ERROR: Timeout: No reply from synth";
inline const std::string kConnect = "Please connect your Kelo Orbit 3 to the USB port.";
inline const std::string kRebooting = "Rebooting to update mode...";
inline const std::string kWaitingReboot = "Waiting for reboot to complete...";
inline const std::string kNoOs = "Connected, but unable to get OS version and build.";
inline const std::string kDisabled = "Update, disabled";
inline const std::string kQuestionTitle = "Kelo Update Tool";
inline const std::string kInUseTitle = "Unable To Contact Kelo Orbit 3";

// The rows, in the README's order.
std::vector<CRow> Rows();

} // namespace Faults
