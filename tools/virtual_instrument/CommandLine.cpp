/*
 * Turns the argument strings into a CCommandLine and builds the help text. ParseCommandLine walks
 * the arguments once, splits each into a name and an optional value, and sorts it into a plain
 * flag, a request fault or an option with a value. Fault values go on to ParseRequestFault, which
 * takes the limits from RuleFor and the digits from Number. What depends on several options
 * together is checked after the loop, so options may come in any order. The first error ends
 * parsing.
 */
#include "tools/virtual_instrument/CommandLine.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <optional>

#include "tools/virtual_instrument/RequestNames.h"

namespace VirtualOrbit {

namespace {

// Accepts only a whole decimal number from low to high, both included. from_chars takes neither
// spaces nor a sign for an unsigned value and stops at the first other character, so "12x" fails
// because `end` falls short of the text. "5000000000" overflows 32 bits and fails through `ec`.
std::optional<uint32_t> Number(std::string_view text, uint32_t low, uint32_t high)
{
    uint32_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value < low || value > high)
        return std::nullopt;
    return value;
}

// What one fault action demands of the text after '='. The bounds are inclusive and matter only
// where a value is allowed.
struct CValueRule
{
    bool required;
    bool allowed;
    uint32_t low, high;
    // Finishes the sentences "this fault needs =" and "the value after '=' must be ", so it has to
    // read well after both.
    const char* what;
};

CValueRule RuleFor(EFaultAction action)
{
    switch (action) {
    // Zero is out of range because CFaultPlan::Next reads a stored 0 as "no RESULT given" and puts
    // in RESULT_INJECTED.
    case EFaultAction::Refuse:
        return {false, true, 1, 255, "RESULT from 1 to 255"};
    case EFaultAction::Delay:
        return {true, true, 1, 600000, "MS from 1 to 600000"};
    case EFaultAction::Flood:
        return {true, true, 1, 10000, "COUNT from 1 to 10000"};
    // The value may be left out, which stores 0, the same as writing "=0".
    case EFaultAction::Unplug:
        return {false, true, 0, 600000, "MS from 0 to 600000"};
    // Actions that take no value. ParseRequestFault rejects a '=' before it would look at these
    // bounds.
    default:
        return {false, false, 0, 0, ""};
    }
}

// Maps option names, without the dashes, to actions. The one static map is returned by reference,
// so an iterator from one call can be compared with end() from another, as ParseCommandLine does.
// The keys view string literals and so never dangle.
const std::map<std::string_view, EFaultAction>& FaultOptions()
{
    static const std::map<std::string_view, EFaultAction> options = {
        {"no-reply", EFaultAction::NoReply},     {"refuse", EFaultAction::Refuse},
        {"delay", EFaultAction::Delay},          {"bad-crc", EFaultAction::BadCrc},
        {"bad-length", EFaultAction::BadLength}, {"garbage", EFaultAction::Garbage},
        {"flood", EFaultAction::Flood},          {"unplug-at", EFaultAction::Unplug},
        {"stall-out", EFaultAction::StallOut},   {"fail-out", EFaultAction::FailOut},
        {"halt-in", EFaultAction::HaltIn},       {"xact-error", EFaultAction::TransactionError},
        {"babble", EFaultAction::Babble},        {"halt-interrupt", EFaultAction::HaltInterrupt},
    };
    return options;
}

} // namespace

// Splits the text, checks the request name, then the occurrence, then the value. With Delay,
// "ReqReboot:2=500" becomes request "ReqReboot", occurrence 2, value 500. `out` is first written
// once the name has passed, so a later failure leaves it partly filled.
bool ParseRequestFault(EFaultAction action, std::string_view text, CRequestFault& out, std::string* error)
{
    auto fail = [&](const std::string& why) {
        if (error)
            *error = why;
        return false;
    };
    const CValueRule rule = RuleFor(action);
    std::string_view request = text, occurrence, value;
    // Kept apart from `value` because "REQ=" also gives an empty view: that is a value that fails,
    // not a missing one.
    bool hasValue = false;
    // The '=' is cut off before ':' is looked for, so a colon after '=' stays in the value, where
    // Number refuses it.
    if (const auto eq = request.find('='); eq != std::string_view::npos) {
        value = request.substr(eq + 1);
        request = request.substr(0, eq);
        hasValue = true;
    }
    bool hasOccurrence = false;
    if (const auto colon = request.find(':'); colon != std::string_view::npos) {
        occurrence = request.substr(colon + 1);
        request = request.substr(0, colon);
        hasOccurrence = true;
    }
    if (request != "*" && !IsComputerRequest(request))
        return fail("unknown request '" + std::string(request) + "' (see --help for the names)");
    // "*" passes here although some requests cannot be refused; CFaultPlan::Next leaves those out
    // one by one.
    if (action == EFaultAction::Refuse && request != "*" && !CanBeRefused(request))
        return fail(std::string(request) + " has no answer that can refuse");
    // The zeros have a meaning: occurrence 0 matches every request of that name, and value 0 means
    // none was given. The name is copied because `request` only views the caller's text.
    out = CRequestFault{action, std::string(request), 0, 0};
    if (hasOccurrence) {
        // A written 0 is refused, since a stored 0 would select every occurrence instead of one.
        const auto n = Number(occurrence, 1, 0xFFFFFFFF);
        if (!n)
            return fail("the occurrence after ':' must be a number from 1");
        out.occurrence = *n;
    }
    if (hasValue && !rule.allowed)
        return fail("this fault takes no value after '='");
    if (!hasValue && rule.required)
        return fail(std::string("this fault needs =") + rule.what);
    if (hasValue) {
        const auto v = Number(value, rule.low, rule.high);
        if (!v)
            return fail(std::string("the value after '=' must be ") + rule.what);
        out.value = *v;
    }
    return true;
}

// A repeated setting overwrites the earlier one, while request faults add up in the order given.
// `error` may be null; the result is then only true or false.
bool ParseCommandLine(const std::vector<std::string>& args, CCommandLine& out, std::string* error)
{
    out = CCommandLine{};
    CInstrumentConfig& c = out.config;
    CFaults& f = c.faults;
    // The pointers lead into this call's `out`, so the map is built anew each time and must not be
    // made static.
    const std::map<std::string_view, bool*> flags = {
        {"update-mode", &c.startInUpdateMode},
        {"stay-in-os", &f.stayInOsAfterUpdateReboot},
        {"wrong-build", &f.wrongBuildAfterRestart},
        {"no-it-protocol", &f.noImageTransfer},
        {"no-display", &f.noDisplay},
        {"display-v2", &f.displayVersion2},
        {"busy", &f.heldBusy},
        {"wedged", &f.wedged},
        {"verbose", &out.verbose},
        {"help", &out.help},
    };
    // Each name here also needs a branch in the chain below; without one, the option would be
    // accepted with its value and do nothing.
    const char* const valued[] = {"bus",        "serial",       "state",       "os-version", "os-build",
                                  "reboot-delay", "buffer-size", "interrupts", "no-return",  "unknown-version",
                                  "usb", "unplug-ends"};

    for (std::size_t i = 0; i < args.size(); ++i) {
        // Stays on the option even after `i` moves on to a separate value, so messages name the
        // option and not its value.
        const std::string& arg = args[i];
        auto fail = [&](const std::string& why) {
            if (error)
                *error = arg + ": " + why;
            return false;
        };
        if (!arg.starts_with("--") || arg.size() == 2)
            return fail("not an option (options start with --)");
        std::string_view name = std::string_view(arg).substr(2);
        // Empty optional means no '=' was written, which differs from an empty value: "--serial="
        // sets an empty serial, while "--serial" takes the next argument.
        std::optional<std::string> value;
        // Only the first '=' splits, so "--delay=ReqReboot:2=500" gives the name "delay" and
        // leaves "ReqReboot:2=500" whole for ParseRequestFault.
        if (const auto eq = name.find('='); eq != std::string_view::npos) {
            value = std::string(name.substr(eq + 1));
            name = name.substr(0, eq);
        }
        // Flags are settled before any value is fetched, so they never swallow the next argument.
        // Even "--busy=" is refused, as its value is present though empty.
        if (const auto flag = flags.find(name); flag != flags.end()) {
            if (value)
                return fail("takes no value");
            *flag->second = true;
            continue;
        }
        const auto fault = FaultOptions().find(name);
        // Decided before a value is looked for, so that a misspelt last option is reported as
        // unknown and not as lacking a value.
        const bool takesValue = fault != FaultOptions().end() ||
                                std::find(std::begin(valued), std::end(valued), name) != std::end(valued);
        if (!takesValue)
            return fail("unknown option");
        if (!value) {
            if (i + 1 >= args.size())
                return fail("needs a value");
            // Takes the next argument whole, whatever it starts with, and steps past it so the
            // loop does not read it as an option.
            value = args[++i];
        }
        const std::string& v = *value;
        if (fault != FaultOptions().end()) {
            CRequestFault parsed;
            std::string why;
            if (!ParseRequestFault(fault->second, v, parsed, &why))
                return fail(why);
            // The order is kept because it counts: where faults set the same field of a plan,
            // CFaultPlan::Next lets the later one win.
            f.requests.push_back(parsed);
        } else if (name == "bus") {
            if (v.empty())
                return fail("needs a folder");
            c.busFolder = v;
        } else if (name == "usb") {
            if (v.empty())
                return fail("needs a file name");
            // Naming the file is also what switches the link to emulated USB, which the check
            // after the loop relies on.
            c.link = ELink::EmulatedUsb;
            out.usbTestbedFile = v;
        } else if (name == "serial") {
            c.serial = v;
        } else if (name == "state") {
            if (v.empty())
                return fail("needs a file name");
            c.stateFile = v;
        } else if (name == "os-version" || name == "os-build") {
            // One range serves both options and matches 16 bits, so the cast below loses nothing.
            const auto n = Number(v, 0, 0xFFFF);
            if (!n)
                return fail("must be a number from 0 to 65535");
            (name == "os-version" ? c.osVersion : c.osBuild) = uint16_t(*n);
        } else if (name == "reboot-delay") {
            const auto n = Number(v, 0, 600000);
            if (!n)
                return fail("must be a number of milliseconds from 0 to 600000");
            c.rebootDelay = Milliseconds(*n);
        } else if (name == "buffer-size") {
            // 0xC000 is the 49152 that the message and the help text give; change all three
            // together.
            const auto n = Number(v, 64, 0xC000);
            if (!n)
                return fail("must be a number from 64 to 49152");
            c.bufferSize = *n;
        } else if (name == "interrupts") {
            const auto n = Number(v, 1, 600000);
            if (!n)
                return fail("must be a number of milliseconds from 1 to 600000");
            c.interruptPeriod = Milliseconds(*n);
        } else if (name == "no-return") {
            if (v == "any")
                f.noReturn = ENoReturn::AfterAnyReboot;
            else if (v == "update")
                f.noReturn = ENoReturn::AfterUpdateReboot;
            else if (v == "restart")
                f.noReturn = ENoReturn::AfterRestart;
            else
                return fail("must be any, update or restart");
        } else if (name == "unplug-ends") {
            if (v == "shutdown")
                f.unplugEnd = EUnplugEnd::Flushed;
            else if (v == "eproto")
                f.unplugEnd = EUnplugEnd::TransactionError;
            else if (v == "etime")
                f.unplugEnd = EUnplugEnd::NoResponse;
            else
                return fail("must be shutdown, eproto or etime");
        } else if (name == "unknown-version") {
            // Must come before the assignments, which would take any other word for "both".
            if (v != "os" && v != "boot" && v != "both")
                return fail("must be os, boot or both");
            // Each word clears the other's flag: "os" gives true and false, "boot" false and true,
            // and "both" differs from each, so both become true.
            f.osVersionUnknown = v != "boot";
            f.bootVersionUnknown = v != "os";
        }
    }
    // What only USB carries needs the instrument on (emulated) USB.
    const bool usbOnly = f.wedged || f.unplugEnd != EUnplugEnd::Flushed ||
                         std::any_of(f.requests.begin(), f.requests.end(), [](const CRequestFault& r) {
                             // The same four actions that CFaultPlan::Next stores in the plan's
                             // `usb` field; a new one belongs in both places.
                             return r.action == EFaultAction::HaltIn || r.action == EFaultAction::TransactionError ||
                                    r.action == EFaultAction::Babble || r.action == EFaultAction::HaltInterrupt;
                         });
    // Tested only now so that --usb may follow the faults that need it. The message lists all such
    // options because the loop's `arg` is gone. "--unplug-ends shutdown" passes without --usb,
    // since Flushed does not count as USB-only.
    if (usbOnly && c.link != ELink::EmulatedUsb) {
        if (error)
            *error = "--halt-in, --xact-error, --babble, --halt-interrupt, --wedged and --unplug-ends need --usb";
        return false;
    }
    return true;
}

// Only the request names at the end come from the program's own table. Options, ranges and
// defaults are written by hand and must be kept in step with the parser. The text may not contain
// a closing parenthesis directly before a double quote, which would end the raw string.
std::string Usage(std::string_view program)
{
    std::string text = "usage: " + std::string(program) + " [options]\n" + R"(
Plugs a virtual Kelo Orbit 3 into the virtual USB bus and answers the update program
until interrupted (Ctrl-C). SIGUSR1 pulls the cable or plugs it back in; SIGUSR2 turns it
off and on again, without its faults.

Settings:
  --bus DIR             bus folder (default: $QUELTA_USB_BUS, else /tmp/quelta-usb-<uid>)
  --usb FILE            be an emulated USB device instead, in a umockdev test bed that
                        this process serves (run it under LD_PRELOAD=libumockdev-preload.so.0);
                        FILE receives the test bed's folder, for the host's UMOCKDEV_DIR
  --serial TEXT         serial number and instance name (default K3-000001)
  --state FILE          keep the installed OS version and build in FILE across runs
  --os-version N        run OS version N (134 is v1.34) instead of the kept or fresh one
  --os-build N          run OS build N (a fresh instrument runs v1.30, build 300)
  --update-mode         start in update mode
  --reboot-delay MS     time away during a reboot (default 2000); below 500 the instrument
                        comes back under a new instance name so that the host sees it go
  --buffer-size N       send-buffer size it reports, 64 to 49152 (default 49152)
  --interrupts MS       send an interrupt record every MS
  --verbose             print every request, not only what stands out
  --help                this text

Faults on requests (repeatable). REQ is a request name or * for all; :N picks the N-th
request of that name since start (default: every one):
  --no-reply REQ[:N]          take it but send no answer (ReqReboot: ignore the reboot)
  --refuse REQ[:N][=RESULT]   answer with a non-zero result (default 255); nothing is done
  --delay REQ[:N]=MS          answer MS later (ReqReboot: reboot MS later)
  --bad-crc REQ[:N]           answer with a wrong CRC
  --bad-length REQ[:N]        answer with a wrong length field
  --garbage REQ[:N]           send a transfer of garbage before the answer
  --flood REQ[:N]=COUNT       send COUNT frames for protocol 0 before the answer
  --unplug-at REQ[:N][=MS]    pull the cable instead of answering; back after MS (default never)
  --stall-out REQ[:N]         never acknowledge its bulk-out transfer (on the bus: until reopened;
                              on USB: until unplugged)
  --fail-out REQ[:N]          fail its bulk-out transfer (on USB: stall it, halting the endpoint)

Faults only USB carries (with --usb); the request is done, its answer lost:
  --halt-in REQ[:N]           stall the bulk-in endpoint instead of answering
  --xact-error REQ[:N]        the host's read of the answer ends in a transaction error
  --babble REQ[:N]            the answer babbles past its packet
  --halt-interrupt REQ[:N]    stall the interrupt endpoint (the answer goes out)
  --wedged                    a stalled endpoint stays halted after the host clears it, until
                              the cable is pulled
  --unplug-ends shutdown|eproto|etime   how the host controller ends the transfers in flight
                              when the cable goes (default shutdown)

Other faults:
  --no-return any|update|restart   do not come back after that kind of reboot
  --stay-in-os                     come back in the OS after the reboot into update mode
  --wrong-build                    report the installed image's build + 1
  --unknown-version os|boot|both   answer version queries with kind 3 (unknown)
  --no-it-protocol                 update mode does not speak image transfer
  --no-display                     update mode does not speak the display protocol
  --display-v2                     list the display protocol in version 2
  --busy                           held busy by another connection

Request names:
 )";
    // Starts at 1 because the raw string ends with one space on the line where the names begin.
    std::size_t column = 1;
    for (const auto name : ComputerRequests()) {
        // Counts the space before the name and keeps lines within 88 characters: at column 80 a
        // name of 7 still fits (88), one of 8 wraps (89).
        if (column + name.size() + 1 > 88) {
            text += "\n ";
            column = 1;
        }
        text += " " + std::string(name);
        column += name.size() + 1;
    }
    return text + "\n";
}

} // namespace VirtualOrbit
