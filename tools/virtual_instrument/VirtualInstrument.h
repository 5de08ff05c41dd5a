#pragma once
// A virtual Kelo Orbit 3 on the virtual USB bus: it answers the capability query's USB
// requests and the control, image-transfer and display protocols as the instrument does,
// runs its OS or its update-mode firmware, reboots when told to, installs a received
// container, and misbehaves on purpose when its faults say so.
//
//   VirtualOrbit::CInstrumentConfig config;
//   config.rebootDelay = std::chrono::milliseconds(0);
//   VirtualOrbit::CVirtualInstrument instrument(config);
//   std::string error;
//   if (!instrument.Start(&error)) ...;            // the node appears on the bus
//   instrument.WaitUntil([](const auto& s) { return s.mode == VirtualOrbit::EMode::Update; }, 10s);
//
// Threads: the instrument serves the bus on the bus library's device thread and runs
// delayed replies, delayed reboots and interrupt records on a timer thread of its own.
// Every member may be called from any thread except the callbacks, which must not call
// back into the instrument's lifecycle (Start, Stop, Plug, Unplug).

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tools/virtual_instrument/InstrumentConfig.h"

namespace VirtualOrbit {

enum class EMode
{
    Os,     // running its OS (image kind 0)
    Update, // running its update-mode firmware (image kind 4)
};

// The instrument's display as the computer drives it: a text line and a progress value.
struct CDisplayState
{
    bool open = false; // the computer holds the display (between its begin and end)
    std::string text;  // the last text shown, at most 32 characters
    int percent = -1;  // the last progress value, 0 to 100; -1 before the first

    bool operator==(const CDisplayState&) const = default;
};

// What an event line tells: a request taken and answered the ordinary way, or anything
// else (plugging, reboots, installs, refusals, injected faults, dropped frames).
enum class EEvent
{
    Request,
    Notice
};

struct CStatus
{
    EMode mode = EMode::Os;
    bool osInstalled = true;
    uint16_t osVersion = 0;
    uint16_t osBuild = 0;
    bool plugged = false;     // its node is on the bus
    bool stayingAway = false; // left for good (a no-return fault, or stopped)
    int restarts = 0;         // reboots carried out so far
    std::string path;         // the node's path under its current instance name
    CDisplayState display;
    uint32_t erasedBlocks = 0; // erased since the last install
    bool transferOpen = false;
    uint32_t received = 0;         // bytes of the open or last transfer
    bool transferVerified = false; // the last transfer closed with a matching checksum
    uint32_t framesTaken = 0;      // frames dispatched to a protocol
};

class CVirtualInstrument
{
public:
    explicit CVirtualInstrument(CInstrumentConfig config);
    ~CVirtualInstrument(); // Stop()
    CVirtualInstrument(const CVirtualInstrument&) = delete;
    CVirtualInstrument& operator=(const CVirtualInstrument&) = delete;

    // Reads the state file (creating it for a fresh instrument) and plugs the instrument
    // in. False with a reason when the settings, the state file or the bus refuse.
    bool Start(std::string* error = nullptr);
    // Leaves the bus and stops every thread. Safe to call twice.
    void Stop();

    // ---- observation ----
    CStatus Status() const;
    // Waits until `condition` holds for the status, at most `limit`. Checks at every change
    // and every few milliseconds (the bus library plugs back in on its own thread).
    bool WaitUntil(const std::function<bool(const CStatus&)>& condition, Milliseconds limit) const;
    // Every request taken, in order: "QryVersionSpec 0", "ReqErase 3", "ReqXfrData 49130",
    // "UI.ReqText Erasing...      ", "UI.ReqProgress 12", ...
    std::vector<std::string> Requests() const;
    std::string DevicePath() const;

    // ---- control ----
    // Replaces the faults; request counts go on from where they are.
    void SetFaults(const CFaults& faults);
    // Pulls the cable (the open transfer is lost) and plugs it back in; the mode stays.
    void Unplug();
    bool Plug(std::string* error = nullptr);
    // One interrupt record to the host; false when no host is connected.
    bool SendInterrupt(const std::array<uint8_t, 16>& record);

    // ---- frames ----
    // Takes one bulk-out transfer, `length` bytes at `bytes`, as if the host had sent it over
    // the bus: checked, dispatched and answered the same way, answers and reboots going through
    // the outbox. Reads nothing past `length`, whatever the bytes (a fuzzer may feed it).
    // Before Start it runs the fresh OS (update mode when the settings say so), keeps no state
    // file and its answers go nowhere. Any thread but the callbacks', not while Start runs.
    void ReceiveBulkOut(const uint8_t* bytes, std::size_t length);

    // ---- callbacks (set before Start) ----
    // One line per thing that happened ("ReqErase 3 -> 0 (done)", "rebooting into update mode: ...").
    void OnEvent(std::function<void(EEvent, const std::string&)> callback);
    // The display after each change.
    void OnDisplay(std::function<void(const CDisplayState&)> callback);
    // Every bulk-in transfer the instrument puts out, in order, as it goes to the bus (before
    // Start, where nothing goes to a bus, as it would go): a fuzzer checks the answers here.
    void OnBulkIn(std::function<void(const std::vector<uint8_t>&)> callback);

private:
    struct Impl;
    std::unique_ptr<Impl> m;
};

// "v1.34, build 358".
std::string FormatOsVersion(uint16_t version, uint16_t build);
// The display as one terminal line: "|Erasing...      |  12%".
std::string FormatDisplay(const CDisplayState& display);

} // namespace VirtualOrbit
