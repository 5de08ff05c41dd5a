/*
 * Builds tables of fault rows as plain data: the options that bring a fault about, the words and
 * button state to expect, and the steps back. Rows() derives block numbers from the container's
 * size on disk, so that faults can strike at the first, middle and last block, and fills in
 * recurring kinds of row through small lambdas. UsbRows() calls Rows(), selects from it by name,
 * multiplies the unplug rows by the ways a transfer can end, and appends rows of its own. The
 * names it generates are kept in a static store, the one state that outlasts a call.
 */
#include "tests/faults/FaultRows.h"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <string_view>

namespace Faults {

namespace fs = std::filesystem;

namespace {

// What the image makes of the instrument: the stand-in container fills this many erase blocks
// and data blocks (the send buffer of 49,152 bytes carries 49,130 of it per block).
constexpr uint32_t kEraseBlockSize = 0x10000;
// The payload counts here and not the buffer: a container of 98,304 bytes fills exactly two
// buffers' worth, but needs three blocks of 49,130.
constexpr uint32_t kDataBlockSize = 0xC000 - 22;

// Size of the container in bytes, or 0 when it cannot be read. Both block counts derive from it,
// so the rows follow whichever file ORBIT_CONTAINER names.
uint32_t ContainerSize()
{
    // The overload with an error code does not throw, so the table can still be built without a
    // readable container, with block counts of 0.
    std::error_code error;
    const auto size = fs::file_size(ORBIT_CONTAINER, error);
    // On failure file_size returns the largest value of its type, which must not pass for a size,
    // so the error decides first. The cast keeps sizes below 4 GiB exactly.
    return error ? 0 : uint32_t(size);
}
// The number of the last erase request, as text ready to follow "ReqErase:".
std::string EraseBlocks()
{
    // Rounds up, since a partly filled block counts as well: 1,000,000 bytes give (1,000,000 +
    // 65,535) / 65,536 = 16, while exactly 131,072 bytes give 2 and not 3.
    return std::to_string((ContainerSize() + kEraseBlockSize - 1) / kEraseBlockSize);
}
// The number of the last data request, as text ready to follow "ReqXfrData:".
std::string DataBlocks()
{
    // Rounds up likewise: 1,000,000 bytes give (1,000,000 + 49,129) / 49,130 = 21, twenty full
    // blocks with 982,600 bytes and a last one with the remaining 17,400.
    return std::to_string((ContainerSize() + kDataBlockSize - 1) / kDataBlockSize);
}

// Pairs an option with the request it strikes at. A request is its name, a colon and which one of
// its kind is meant: "ReqReboot:1" is the reboot into update mode, "ReqReboot:2" the restart.
// Options such as --delay and --flood take a further "=number" behind it.
std::vector<std::string> Fault(const char* option, const std::string& request)
{
    return {option, request};
}

} // namespace

// The program's outcomes as they are: where the words are poor but prescribed, the README says so.
std::vector<CRow> Rows()
{
    // The counts serve as the numbers of the last requests, because requests are counted from 1.
    const std::string lastErase = EraseBlocks(), lastData = DataBlocks();
    // Halved and rounded down: 16 erase blocks give 8. The result lies strictly between first and
    // last from four blocks on; two or three blocks give 1, the first, and a single block gives 0.
    const std::string middleErase = std::to_string(std::stoi(lastErase) / 2);
    // 21 data blocks give 10, so that blocks have gone through before the fault and others are
    // still to come.
    const std::string middleData = std::to_string(std::stoi(lastData) / 2);
    // Expected when the instrument is plugged in again after a restart that was cut short or
    // ignored. In both rows a further replug then leads to kNoOs.
    const std::string unknownOs =
        "ERROR: Update seems to have failed. Kelo Orbit 3 has version 65535, build 65535";
    // Shared by the rows in which the instrument turns up again outside update mode: the reboot
    // request ignored, a power cycle in place of the return, and a return in its OS.
    const std::string notInUpdateMode = "ERROR: Synth is still not in update mode after reboot.";
    // Turns a row's validOs into the words that follow reconnecting, so that the flag and the last
    // step cannot disagree in rows built by the lambdas that use it.
    auto shown = [](bool validOs) { return validOs ? kOsShown : kNoOs; };
    // The engine stopped with the instrument gone: plugged in it is not asked, pulled and plugged
    // in again it is.
    auto lost = [&](const char* name, const char* what, const std::string& request, bool validOs) {
        // Designated initializers must keep the order in which CRow declares its fields, and
        // fields left out keep their defaults, here EProgram::Standard and EStart::Press. The
        // first Plug carries no words because the dialog keeps its error; the OS state is expected
        // only after the Pull and the second Plug.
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
        // One Replug is enough here, as the cable was never out. Program and start are passed
        // through because the unanswered rows need other values than the defaults.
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
    // A request without a reply ends in the time-out message. validOs has to be chosen for each
    // fault and not for each request: the first erase unanswered expects false, while the same
    // erase refused or unplugged expects true.
    auto unanswered = [&](const char* name, const char* what, const std::string& request, bool validOs,
                          EStart start = EStart::Press) {
        // ShortTimeout keeps the wait for the missing reply down to seconds. The two version
        // queries pass EStart::Wait, because their fault strikes before the button can be pressed.
        return stops(name, what, Fault("--no-reply", request), "reply withheld", kTimeout, validOs,
                     EProgram::ShortTimeout, start);
    };
    // The fault does not keep the update from succeeding.
    auto succeeds = [&](const char* name, const char* what, std::vector<std::string> faults,
                        EProgram program = EProgram::Standard, std::string before = kOsShown) {
        // validOs stays true and steps stay empty, as a completed update leaves nothing to
        // recover. The before parameter serves rows whose fault already spoils the version shown
        // ahead of the button press, such as RefusedOsVersion with kNoOs.
        return CRow{.name = name,
                    .what = what,
                    .faults = std::move(faults),
                    .program = program,
                    .before = std::move(before),
                    .words = kDone,
                    .button = "Done, enabled"};
    };
    // Also the stem for options that take a value: with 21 data blocks this is "ReqXfrData:10",
    // and the answer three seconds late becomes "ReqXfrData:10=3000".
    const std::string inData = "ReqXfrData:" + middleData;

    // Names matter beyond the tests' output: UsbRows() selects by the prefix "Unplug" and by a
    // list of exact names, so renaming a row can add it to the USB set or drop it without any
    // error. Rows written out in full are those whose start, busy, goesOn or steps do not fit a
    // lambda.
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
              "ERROR: No memory reported for the update.", true),
        stops("RefusedErase", "first erase refused", Fault("--refuse", "ReqErase:1"), "",
              "ERROR: Memory erase refused (error 255).", true),
        stops("RefusedTransferBegin", "transfer opening refused", Fault("--refuse", "ReqXfrBegin:1"), "",
              "ERROR: Unable to initiate data transfer.", false),
        stops("RefusedData", "a middle data block refused", Fault("--refuse", inData), "",
              "ERROR: Data block refused (error 255).", false),
        stops("RefusedTransferEnd", "transfer end refused", Fault("--refuse", "ReqXfrEnd:1"), "",
              "ERROR: Data transfer end refused (error 255).", false),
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
        // The answer that follows the garbage finds the transfer ended by the port error: it
        // changes nothing, and the error's words stay.
        stops("Garbage", "garbage before a data block's answer", Fault("--garbage", inData), "",
              "CtrlProtocol::OnError 3 (Buffer size error)", false),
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

// The rows for USB: first those taken from Rows(), in its order and with the unplug rows in three
// variants each, then the ones built at the end. Calls must not overlap, as they share the store
// of generated names.
std::vector<CRow> UsbRows()
{
    // Held as string_view so that std::find compares text: row.name is a const char*, and two such
    // pointers would compare by address. An entry that matches no row is passed over without an
    // error.
    const std::string_view names[] = {"BusyAtOpen", "NeverBackFromUpdateReboot", "RefusedErase", "StalledBulkOut",
                                      "FailingBulkOut"};
    // How host controllers end the transfers in flight when the cable goes: the hub saw it
    // first (the instrument's default), or the controller did (a transaction error, no
    // response). Every unplug row runs with each, and ends as on the bus.
    static const struct
    {
        // Passed as the value of --unplug-ends, so it has to be a word which that option
        // understands.
        const char* option;
        // Appended to the row's name to keep the variants apart, since the name is what identifies
        // a test.
        const char* suffix;
    } kUnplugEnds[] = {{"shutdown", ""}, {"eproto", "EndedEPROTO"}, {"etime", "EndedETIME"}};
    // CRow holds a bare const char*, so the built names need an owner. A deque leaves its elements
    // in place when it grows at the end, whereas a vector would move them and leave earlier
    // pointers dangling. Being static and never cleared, it also keeps rows from an earlier call
    // usable after a later one.
    static std::deque<std::string> generatedNames; // the rows' names live as long as the rows
    std::vector<CRow> rows;
    // The returned vector lives until the loop ends; what is needed afterwards has to be copied
    // into rows.
    for (const CRow& row : Rows()) {
        // The prefix also covers rows without --unplug-at, such as UnplugBeforeUpdate, whose cable
        // is pulled by its start.
        if (std::string_view(row.name).starts_with("Unplug")) {
            for (const auto& end : kUnplugEnds) {
                // A fresh copy for each ending, as appending to a shared one would pile up the
                // options of the earlier rounds.
                CRow variant = row;
                // Goes behind the row's own options: UnplugAtFirstData in its second variant has
                // --unplug-at ReqXfrData:1 --unplug-ends eproto. The expected words, the steps and
                // what stay as they were, so the variants print alike and differ by name.
                variant.faults.insert(variant.faults.end(), {"--unplug-ends", end.option});
                // The pointer is taken from the element stored in the deque and not from the
                // temporary string, which is gone after this statement. UnplugAtFirstData with
                // eproto becomes UnplugAtFirstDataEndedEPROTO.
                variant.name = generatedNames.emplace_back(std::string(row.name) + end.suffix).c_str();
                rows.push_back(std::move(variant));
            }
        } else if (std::find(std::begin(names), std::end(names), row.name) != std::end(names)) {
            // Taken over unchanged. Its name points at a string literal, which lasts for the whole
            // run and needs no entry in generatedNames.
            rows.push_back(row);
        }
    }

    // What only USB carries: a stall halts an endpoint until the host clears it (the driver
    // does), or for good when the instrument's firmware is wedged (pulling the cable resets
    // it); transaction errors and babble lose the answer.
    const std::string inData = "ReqXfrData:" + std::to_string(std::stoi(DataBlocks()) / 2);
    // Expected wherever the answer is lost on the bulk-in side: a halt, a transaction error and
    // babble all end in this one read error.
    const std::string readFailed =
        "CtrlProtocol::OnError 19 (Bulk pipe read failed: A device attached to the system is not functioning.)";
    // The counterpart for the write side; FailingBulkOut in Rows() spells out the same text.
    const std::string writeFailed =
        "CtrlProtocol::OnError 20 (Bulk pipe write failed: A device attached to the system is not functioning.)";
    // Narrower than its namesake in Rows(): validOs is fixed at false and the way back at kNoOs,
    // because these faults all strike at the middle data block. A fault at an earlier request
    // would need both as parameters.
    auto stops = [&](const char* name, const char* what, std::vector<std::string> faults, std::string gate,
                     const std::string& words) {
        return CRow{.name = name,
                    .what = what,
                    .faults = std::move(faults),
                    .gate = std::move(gate),
                    .words = words,
                    .button = kDisabled,
                    .validOs = false,
                    .steps = {{EAction::Replug, kNoOs}}};
    };
    // For faults on the interrupt endpoint, which the update is expected to survive even when the
    // endpoint stays halted. Hence no gate, no steps and the words of an ordinary success.
    auto succeeds = [&](const char* name, const char* what, std::vector<std::string> faults) {
        return CRow{.name = name, .what = what, .faults = std::move(faults), .words = kDone, .button = "Done, enabled"};
    };
    // --wedged is a bare flag added to the fault it makes lasting, so a stall appears with and
    // without it. The partner of WedgedBulkOut is FailingBulkOut, which the loop has taken over
    // from Rows().
    const std::vector<CRow> usbOnly = {
        stops("HaltedBulkIn", "bulk-in endpoint stalls at a data block's answer", {"--halt-in", inData},
              "bulk-in endpoint halted", readFailed),
        stops("WedgedBulkIn", "bulk-in endpoint stalls at a data block's answer and stays halted",
              {"--halt-in", inData, "--wedged"}, "bulk-in endpoint halted", readFailed),
        stops("WedgedBulkOut", "bulk-out endpoint stalls at a data block and stays halted",
              {"--fail-out", inData, "--wedged"}, "bulk-out transfer failed", writeFailed),
        succeeds("HaltedInterrupt", "interrupt endpoint stalls in the data phase",
                 {"--halt-interrupt", inData, "--interrupts", "20"}),
        succeeds("WedgedInterrupt", "interrupt endpoint stalls in the data phase and stays halted",
                 {"--halt-interrupt", inData, "--interrupts", "20", "--wedged"}),
        stops("TransactionError", "a data block's answer lost to a transaction error", {"--xact-error", inData},
              "answer lost to a transaction error", readFailed),
        stops("Babble", "a data block's answer babbles", {"--babble", inData}, "answer lost to babble", readFailed),
    };
    // Appended last, so the rows taken from Rows() keep their order at the front.
    rows.insert(rows.end(), usbOnly.begin(), usbOnly.end());
    return rows;
}

// GoogleTest finds this through argument-dependent lookup, so it has to stay in the namespace of
// CRow. Without it a failing row would be printed as raw bytes.
void PrintTo(const CRow& row, std::ostream* out)
{
    *out << row.what;
}

} // namespace Faults
