// The data phase of a whole update through the program's stack (engine, image transfer, USB
// port, factory, manager, driver) against the virtual instrument, beside the same blocks sent
// stop-and-wait through the bare driver by a host that waits on each transfer itself. Both
// are timed where the instrument sees them: from the transfer's opening request to its
// closing one. The instrument reboots without delay and shows no display, so that both send
// the same frames.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <unistd.h>
#include <vector>

#include "engine/UpdateEngine.h"
#include "engine/tests/EngineTestSupport.h"
#include "platform/DriverInterface.h"
#include "tools/image_maker/ImageBuilder.h"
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
    CTimedInstrument(const std::string& folder, bool startInUpdateMode)
    {
        VirtualOrbit::CInstrumentConfig config;
        config.busFolder = folder;
        config.rebootDelay = 0ms;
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

// The bare driver's mean data phase of each repetition; the stack's ratio is to their median.
std::vector<double> g_bareSeconds;

double BareMedian()
{
    std::vector<double> v = g_bareSeconds;
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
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
        if (!host) {
            state.SkipWithError(("no instrument: " + error).c_str());
            return;
        }
        const auto outcome = HostHarness::RunTransfer(*host, Container(), Driver::kMaxTransferSize, false);
        const auto data = instrument.DataPhase();
        if (!outcome.ok || !data) {
            state.SkipWithError(("transfer failed at " + outcome.failure).c_str());
            return;
        }
        state.counters["data_blocks"] = outcome.dataBlocks;
        state.SetIterationTime(*data);
        total += *data;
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

void BM_DataPhaseThroughStack(benchmark::State& state)
{
    double total = 0, whole = 0;
    const CDeviceFilter instrumentFilter = {{37}, 0};
    for (auto _ : state) {
        CBenchBus bus;
        EngineTest::CRecordingProgress progress;
        wxEvtHandler dialog;
        Vask::USB::CFactory factory(&dialog, -1);
        Vask::Port::CPortUSB port(&factory, instrumentFilter, &dialog);
        CUpdateEngine engine(&progress, &port, &progress);
        const auto& image = Container();
        engine.CheckImage(image.data(), unsigned(image.size()));
        CTimedInstrument instrument(bus.Folder(), false);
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
    }
    const double mean = total / double(state.iterations());
    state.counters["whole_update_ms"] = whole / double(state.iterations()) * 1e3;
    if (BareMedian() > 0)
        state.counters["ratio_to_bare"] = mean / BareMedian();
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(Container().size()));
}
BENCHMARK(BM_DataPhaseThroughStack)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->Repetitions(5);

} // namespace
