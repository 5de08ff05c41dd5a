// The virtual instrument taking the whole stand-in container, erase and transfer, from a
// host that sends each request as soon as the previous one is answered, through the real
// bus driver. Bytes per second are the container's bytes.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <unistd.h>

#include "tools/image_maker/ImageBuilder.h"
#include "tools/virtual_instrument/VirtualInstrument.h"
#include "tools/virtual_instrument/tests/HostHarness.h"

namespace {

const std::vector<uint8_t>& Container()
{
    static const auto bytes = ImageMaker::BuildStandInContainer();
    return bytes;
}

// Argument: the send-buffer size the instrument reports and the host fills.
void BM_InstrumentTakesStandInContainer(benchmark::State& state)
{
    char pattern[] = "/tmp/orbit-bench-bus-XXXXXX";
    const std::string folder = ::mkdtemp(pattern);
    {
        VirtualOrbit::CInstrumentConfig config;
        config.busFolder = folder;
        config.rebootDelay = std::chrono::milliseconds(0);
        config.startInUpdateMode = true;
        config.bufferSize = uint32_t(state.range(0));
        VirtualOrbit::CVirtualInstrument instrument(config);
        std::string error;
        const auto path = instrument.Start(&error) ? HostHarness::WaitForDevice(folder) : std::nullopt;
        auto host = path ? HostHarness::CHostHarness::Open(*path) : nullptr;
        if (!host) {
            state.SkipWithError(("no instrument: " + error).c_str());
        } else {
            for (auto _ : state) {
                const auto outcome = HostHarness::RunTransfer(*host, Container(), config.bufferSize, false);
                if (!outcome.ok) {
                    state.SkipWithError(("transfer failed at " + outcome.failure).c_str());
                    break;
                }
                state.counters["erase_blocks"] = outcome.blocksErased;
                state.counters["data_blocks"] = outcome.dataBlocks;
            }
            state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(Container().size()));
        }
    }
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
}
BENCHMARK(BM_InstrumentTakesStandInContainer)
    ->Arg(0xC000)
    ->Arg(4118)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace

BENCHMARK_MAIN();
