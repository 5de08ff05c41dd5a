#pragma once
// What a virtual Kelo Orbit 3 is, and how it misbehaves when asked to.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace VirtualOrbit {

using Milliseconds = std::chrono::milliseconds;

// Identity on the bus and in the USB descriptors.
inline constexpr uint16_t kVendorId = 0xF0A7; // the maker's USB vendor identifier
inline constexpr uint16_t kProductId = 37;
inline constexpr const char* kManufacturer = "Quelta Works";
inline constexpr const char* kProductName = "Kelo Orbit 3";
inline constexpr const char* kKindText = "Control";
inline constexpr const char* kInterfaceText = "Kelo Orbit 3 Main";
inline constexpr uint16_t kInterfaceNumber = 0;
inline constexpr uint16_t kProcessorMain = 0;

// The update-mode firmware never changes.
inline constexpr uint16_t kBootVersion = 102;
inline constexpr uint16_t kBootBuild = 21;

// A fresh instrument's OS.
inline constexpr uint16_t kFreshOsVersion = 130;
inline constexpr uint16_t kFreshOsBuild = 300;

// OS memory: where the update container goes, erased in 64 KiB blocks.
inline constexpr uint32_t kOsMemoryStart = 0x10000000;
inline constexpr uint32_t kOsMemorySpan = 0x00400000;
inline constexpr uint32_t kEraseBlockSize = 0x10000;

// A device that comes back under the same instance name must stay away this long
// for the host to see it gone; shorter restarts come back under a new name.
inline constexpr Milliseconds kSameNameAbsence{500};

// Results with which the image-transfer side refuses a request.
enum EResult : uint32_t
{
    RESULT_OK = 0,
    RESULT_BAD_TARGET = 1,    // memory other than the OS memory
    RESULT_OUT_OF_BOUNDS = 2, // block or range outside the OS memory, or an empty transfer
    RESULT_NOT_ERASED = 3,    // a block not erased since the last install, or already written
    RESULT_OUT_OF_ORDER = 4,  // an erase past a gap, data or end without an open transfer
    RESULT_LENGTH = 5,        // more data than declared, or less at the end
    RESULT_CHECKSUM = 6,      // the closing checksum differs from the data's
    RESULT_UNSUPPORTED = 7,   // vocabulary this instrument does not serve
    RESULT_INJECTED = 255,    // default of an injected refusal
};

// What a fault does to the request it is aimed at.
enum class EFaultAction
{
    NoReply,   // the request is taken and nothing comes back (a reboot request is ignored)
    Refuse,    // answered with a non-zero result (`value`, default 255); nothing is done
    Delay,     // the reply (or the reboot) comes `value` ms later
    BadCrc,    // the reply's CRC is wrong
    BadLength, // the reply's length field is one too large
    Garbage,   // a transfer of bytes that are no frame goes out before the reply
    Flood,     // `value` well-formed frames for protocol 0 go out before the reply
    Unplug,    // the instrument leaves the bus instead of answering; back after `value` ms, or never when 0
    StallOut,  // the bulk-out transfer is never acknowledged; later ones queue behind it
    FailOut,   // the bulk-out transfer fails (pipe error; on USB a stall); the request is not taken
    // On USB only: what a bus cannot carry. The request is done; its answer is lost.
    HaltIn,           // the bulk-in endpoint stalls instead of answering, and stays halted until cleared
    TransactionError, // the host's read of the answer ends in a transaction error (-EPROTO)
    Babble,           // the answer babbles past its packet (-EOVERFLOW)
    HaltInterrupt,    // the interrupt endpoint stalls (the answer goes out)
};

// How the host controller ends the transfers in flight when the USB instrument's cable goes.
enum class EUnplugEnd
{
    Flushed,          // -ESHUTDOWN: the hub saw the disconnect first
    TransactionError, // -EPROTO
    NoResponse,       // -ETIME
};

// A fault aimed at requests by name ("QryVersion", "ReqErase", "UI.ReqBegin", ... or "*"
// for every request) and occurrence: the n-th request of that name since the instrument
// started, counted from 1; 0 means every one.
struct CRequestFault
{
    EFaultAction action = EFaultAction::NoReply;
    std::string request;
    uint32_t occurrence = 0;
    uint32_t value = 0;
};

// Which reboots the instrument does not come back from.
enum class ENoReturn
{
    Never,
    AfterAnyReboot,
    AfterUpdateReboot,
    AfterRestart
};

struct CFaults
{
    std::vector<CRequestFault> requests;
    ENoReturn noReturn = ENoReturn::Never;
    bool stayInOsAfterUpdateReboot = false; // mode 4 brings it back in its OS
    bool wrongBuildAfterRestart = false;    // an install reports the image's build + 1
    bool wedged = false;                    // USB: a stalled endpoint stays halted after a clear
    EUnplugEnd unplugEnd = EUnplugEnd::Flushed; // USB
    bool osVersionUnknown = false;          // CRpyVersionSpec kind 3 for the OS
    bool bootVersionUnknown = false;        // the same for the update-mode firmware
    bool noImageTransfer = false;           // update mode does not speak protocol 2
    bool noDisplay = false;                 // update mode does not speak protocol 6
    bool displayVersion2 = false;           // protocol 6 is listed in version 2
    bool heldBusy = false;                  // another connection holds the device
};

// How the instrument meets the computer.
enum class ELink
{
    Bus,         // a node on the virtual USB bus
    EmulatedUsb, // a USB device in the process's emulated usbfs (tools/emulated_usb)
};

struct CInstrumentConfig
{
    ELink link = ELink::Bus;
    std::string busFolder;            // empty: $QUELTA_USB_BUS or /tmp/quelta-usb-<uid>
    std::string serial = "K3-000001"; // instance name and serial-number string; 1 to 56 of A-Z a-z 0-9 - _ .
    Milliseconds rebootDelay{2000};   // absence during a reboot
    uint32_t bufferSize =
        0xC000;            // send-buffer size reported by vendor request 8, and the largest frame taken
    std::string stateFile; // empty: nothing is kept across runs
    std::optional<uint16_t> osVersion; // the OS to run, instead of the state file's or the fresh one
    std::optional<uint16_t> osBuild;
    bool startInUpdateMode = false;
    Milliseconds interruptPeriod{0}; // an interrupt record this often; 0: none
    CFaults faults;
};

} // namespace VirtualOrbit
