// Checksum throughput beside Boost's table-driven CRC, and full validation of
// the stand-in container.
#include <benchmark/benchmark.h>

#include <boost/crc.hpp>
#include <vector>

#include "holt/port/Checksum.h"
#include "image/BinFile.h"
#include "image/CabFile.h"
#include "tools/image_maker/ImageBuilder.h"

namespace {

std::vector<uint8_t> Data48K()
{
    std::vector<uint8_t> d(48 * 1024);
    uint32_t x = 1;
    for (auto& b : d)
        b = uint8_t((x = x * 1664525u + 1013904223u) >> 24);
    return d;
}

void BM_Crc16(benchmark::State& state)
{
    InitCrc16Table();
    const auto d = Data48K();
    for (auto _ : state)
        benchmark::DoNotOptimize(Crc16(d.data(), d.size(), 0xFFFF));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(d.size()));
}
BENCHMARK(BM_Crc16);

void BM_BoostCrc16(benchmark::State& state)
{
    const auto d = Data48K();
    for (auto _ : state) {
        boost::crc_optimal<16, 0x1021, 0xFFFF, 0, false, false> crc;
        crc.process_bytes(d.data(), d.size());
        benchmark::DoNotOptimize(crc.checksum());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(d.size()));
}
BENCHMARK(BM_BoostCrc16);

void BM_Checksum16(benchmark::State& state)
{
    const auto d = Data48K();
    for (auto _ : state)
        benchmark::DoNotOptimize(Checksum16(d.data(), d.size(), 0));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(d.size()));
}
BENCHMARK(BM_Checksum16);

void BM_ValidateStandInContainer(benchmark::State& state)
{
    const auto cab = ImageMaker::BuildStandInContainer();
    for (auto _ : state) {
        CCabFile dir(cab.data(), uint32_t(cab.size()));
        bool ok = dir.IsValid();
        CBinFile bin(cab.data() + dir.GetEntryOffset(0), dir.GetEntryLength(0));
        ok = ok && bin.Validate();
        benchmark::DoNotOptimize(ok);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * 1762166);
}
BENCHMARK(BM_ValidateStandInContainer)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
