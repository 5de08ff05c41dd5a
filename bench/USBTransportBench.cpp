// The data phase of a whole update through the program's stack (engine, image transfer, USB
// port, factory, manager, driver) against the virtual instrument, beside the same blocks sent
// stop-and-wait through the bare driver by a host that waits on each transfer itself. Both
// are timed where the instrument sees them: from the transfer's opening request to its
// closing one. The instrument reboots without delay and shows no display, so that both send
// the same frames. The same two again over libusb, the instrument an emulated USB device in this
// process's umockdev test bed: those two need the preload (LD_PRELOAD=libumockdev-preload.so.0).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <libusb.h>
#include <mutex>
#include <thread>
#include <optional>
#include <unistd.h>
#include <vector>

#include "engine/UpdateEngine.h"
#include "engine/tests/EngineTestSupport.h"
#include "platform/DriverInterface.h"
#include "tools/emulated_usb/EmulatedUsbDevice.h"
#include "tools/emulated_usb/UsbTestbed.h"
#include "tools/image_maker/ImageBuilder.h"
#include "tools/virtual_instrument/UsbIdentity.h"
#include "tools/virtual_instrument/VirtualInstrument.h"
#include "tools/virtual_instrument/tests/HostHarness.h"
#include "vask/port/PortUSB.h"
#include "vask/usb/Factory.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const std::vector<uint8_t>& Container()
{
    static const auto bytes = ImageMaker::BuildStandInContainer();
    return bytes;
}

// A bus folder of its own, named for the driver while it lives.
class CBenchBus
{
public:
    CBenchBus()
    {
        char pattern[] = "/tmp/orbit-bench-bus-XXXXXX";
        m_folder = ::mkdtemp(pattern);
        ::setenv("QUELTA_USB_BUS", m_folder.c_str(), 1);
    }
    ~CBenchBus()
    {
        ::unsetenv("QUELTA_USB_BUS");
        std::error_code ignored;
        std::filesystem::remove_all(m_folder, ignored);
    }
    const std::string& Folder() const { return m_folder; }

private:
    std::string m_folder;
};

// The instrument, with the times at which it took the transfer's first and last request.
class CTimedInstrument
{
public:
    CTimedInstrument(const std::string& folder, bool startInUpdateMode,
                     VirtualOrbit::ELink link = VirtualOrbit::ELink::Bus)
    {
        VirtualOrbit::CInstrumentConfig config;
        config.link = link;
        config.busFolder = folder;
        // On USB it comes back under the same path: away long enough for the host to see it.
        config.rebootDelay = link == VirtualOrbit::ELink::Bus ? 0ms : VirtualOrbit::kSameNameAbsence;
        config.startInUpdateMode = startInUpdateMode;
        config.faults.noDisplay = true;
        m_instrument = std::make_unique<VirtualOrbit::CVirtualInstrument>(config);
        m_instrument->OnEvent([this](VirtualOrbit::EEvent, const std::string& line) {
            std::lock_guard lock(m_lock);
            if (line.rfind("ReqXfrBegin", 0) == 0)
                m_begin = Clock::now();
            else if (line.rfind("ReqXfrEnd", 0) == 0)
                m_end = Clock::now();
        });
    }
    bool Start(std::string* error) { return m_instrument->Start(error); }
    void Stop() { m_instrument->Stop(); }
    // Seconds from the transfer's opening to its end, once both were seen.
    std::optional<double> DataPhase() const
    {
        std::lock_guard lock(m_lock);
        if (!m_begin || !m_end)
            return std::nullopt;
        return std::chrono::duration<double>(*m_end - *m_begin).count();
    }

private:
    mutable std::mutex m_lock;
    std::optional<Clock::time_point> m_begin, m_end;
    std::unique_ptr<VirtualOrbit::CVirtualInstrument> m_instrument;
};

// The bare hosts' mean data phase of each repetition, per link; the stack's ratio is to their
// median.
std::vector<double> g_bareSeconds, g_bareLibusbSeconds;

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// The emulated usbfs is there only under umockdev's preload.
bool Preloaded()
{
    const char* preload = std::getenv("LD_PRELOAD");
    return preload && std::strstr(preload, "umockdev-preload");
}

// libusb reads sysfs once, when the driver first enumerates (the bus benchmarks do): the test
// bed must exist before that, so it is made as the program starts.
const bool g_testbedFirst = Preloaded() && VUsb::UsbTestbed();

bool UnderUsbEmulation(benchmark::State& state)
{
    if (g_testbedFirst)
        return true;
    state.SkipWithError("run under LD_PRELOAD=libumockdev-preload.so.0");
    return false;
}

// A bare libusb host on the instrument's interface: one context of its own, the interface
// claimed, frames sent stop-and-wait with synchronous bulk transfers.
class CBareLibusbHost
{
public:
    CBareLibusbHost()
    {
        if (libusb_init(&m_context) != 0)
            return;
        // The test bed's "add" reaches libusb's device list a moment after the plug.
        for (int tries = 0; tries < 1000 && !m_handle; ++tries) {
            m_handle = libusb_open_device_with_vid_pid(m_context, VirtualOrbit::kVendorId, VirtualOrbit::kProductId);
            if (!m_handle)
                std::this_thread::sleep_for(5ms);
        }
        if (m_handle && libusb_claim_interface(m_handle, VirtualOrbit::kInterfaceNumber) != 0) {
            libusb_close(m_handle);
            m_handle = nullptr;
        }
    }
    ~CBareLibusbHost()
    {
        if (m_handle) {
            libusb_release_interface(m_handle, VirtualOrbit::kInterfaceNumber);
            libusb_close(m_handle);
        }
        if (m_context)
            libusb_exit(m_context);
    }
    std::unique_ptr<HostHarness::CHostHarness> Harness()
    {
        const VUsb::CUsbShape shape = VirtualOrbit::IdentityShape();
        return m_handle ? HostHarness::CHostHarness::OnLibusb(m_handle, shape.bulkIn, shape.bulkOut, VUsb::kHighSpeedPacket)
                        : nullptr;
    }

private:
    libusb_context* m_context = nullptr;
    libusb_device_handle* m_handle = nullptr;
};

// One round of a bare host: the transfer, timed where the instrument sees it. False when it
// failed (the benchmark then stops with the reason).
bool TimeBareTransfer(benchmark::State& state, HostHarness::CHostHarness* host, const CTimedInstrument& instrument,
                      double& total)
{
    if (!host) {
        state.SkipWithError("no host on the instrument");
        return false;
    }
    const auto outcome = HostHarness::RunTransfer(*host, Container(), Driver::kMaxTransferSize, false);
    const auto data = instrument.DataPhase();
    if (!outcome.ok || !data) {
        state.SkipWithError(("transfer failed at " + outcome.failure).c_str());
        return false;
    }
    state.counters["data_blocks"] = outcome.dataBlocks;
    state.SetIterationTime(*data);
    total += *data;
    return true;
}

void BM_DataPhaseBareDriver(benchmark::State& state)
{
    double total = 0;
    for (auto _ : state) {
        CBenchBus bus;
        CTimedInstrument instrument(bus.Folder(), true);
        std::string error;
        const auto path = instrument.Start(&error) ? HostHarness::WaitForDevice(bus.Folder()) : std::nullopt;
        auto host = path ? HostHarness::CHostHarness::Open(*path) : nullptr;
        if (!TimeBareTransfer(state, host.get(), instrument, total))
            return;
    }
    g_bareSeconds.push_back(total / double(state.iterations()));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(Container().size()));
}
// The machine is shared: repetitions show how far a figure can be trusted.
BENCHMARK(BM_DataPhaseBareDriver)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->Repetitions(5);

void BM_DataPhaseBareLibusb(benchmark::State& state)
{
    if (!UnderUsbEmulation(state))
        return;
    double total = 0;
    for (auto _ : state) {
        CBenchBus bus;
        CTimedInstrument instrument(bus.Folder(), true, VirtualOrbit::ELink::EmulatedUsb);
        std::string error;
        if (!instrument.Start(&error)) {
            state.SkipWithError(("no instrument: " + error).c_str());
            return;
        }
        CBareLibusbHost usb;
        if (!TimeBareTransfer(state, usb.Harness().get(), instrument, total))
            return;
    }
    g_bareLibusbSeconds.push_back(total / double(state.iterations()));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(Container().size()));
}
BENCHMARK(BM_DataPhaseBareLibusb)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5)->Repetitions(5);

// The whole update through the program's stack on `link`, the data phase timed; its ratio is to
// the median of `bare`.
void DataPhaseThroughStack(benchmark::State& state, VirtualOrbit::ELink link, const std::vector<double>& bare)
{
    double total = 0, whole = 0;
    const CDeviceFilter instrumentFilter = {{37}, 0};
    for (auto _ : state) {
        CBenchBus bus; // on USB it stays empty: the program finds the instrument there
        EngineTest::CRecordingProgress progress;
        wxEvtHandler dialog;
        Vask::USB::CFactory factory(&dialog, -1);
        Vask::Port::CPortUSB port(&factory, instrumentFilter, &dialog);
        CUpdateEngine engine(&progress, &port, &progress);
        const auto& image = Container();
        engine.CheckImage(image.data(), unsigned(image.size()));
        CTimedInstrument instrument(bus.Folder(), false, link);
        std::string error;
        if (!instrument.Start(&error) || !TestSupport::RunUntil([&] { return port.IsOpen(); }, 30s)) {
            state.SkipWithError(("no instrument: " + error).c_str());
            return;
        }
        TestSupport::RunUntil([&] { return engine.GetState() == CUpdateEngine::Idle; }, 30s);
        const auto start = Clock::now();
        engine.StartUpdate(image.data(), unsigned(image.size()));
        TestSupport::RunUntil(
            [&] { return progress.done == 1 || engine.GetState() == CUpdateEngine::Stopped; }, 120s);
        whole += std::chrono::duration<double>(Clock::now() - start).count();
        const auto data = instrument.DataPhase();
        if (progress.done != 1 || !data) {
            state.SkipWithError("the update did not complete");
            return;
        }
        state.SetIterationTime(*data);
        total += *data;
        // The instrument goes before the next round plugs one in (on USB under the same path).
        instrument.Stop();
        TestSupport::RunUntil([&] { return !port.IsOpen(); }, 30s);
    }
    const double mean = total / double(state.iterations());
    state.counters["whole_update_ms"] = whole / double(state.iterations()) * 1e3;
    if (Median(bare) > 0)
        state.counters["ratio_to_bare"] = mean / Median(bare);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(Container().size()));
}

void BM_DataPhaseThroughStack(benchmark::State& state)
{
    DataPhaseThroughStack(state, VirtualOrbit::ELink::Bus, g_bareSeconds);
}
BENCHMARK(BM_DataPhaseThroughStack)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->Repetitions(5);

void BM_DataPhaseThroughStackOverLibusb(benchmark::State& state)
{
    if (UnderUsbEmulation(state))
        DataPhaseThroughStack(state, VirtualOrbit::ELink::EmulatedUsb, g_bareLibusbSeconds);
}
BENCHMARK(BM_DataPhaseThroughStackOverLibusb)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->Repetitions(5);

} // namespace
