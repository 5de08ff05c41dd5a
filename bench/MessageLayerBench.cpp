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

// 49152 bytes, shared by the largest CRC input and the Checksum16 run.
constexpr size_t k48K = 48 * 1024;

std::vector<uint8_t> Data(size_t size)
{
    std::vector<uint8_t> d(size);
    uint32_t x = 1;
    for (auto& b : d)
        b = uint8_t((x = x * 1664525u + 1013904223u) >> 24);
    return d;
}

// The CRC forms on frame-sized inputs: a short message, a display client's
// full buffer, and a large transfer block.
void FrameSizes(benchmark::internal::Benchmark* b)
{
    // Each Arg registers a separate run, which reads its size back through state.range(0).
    b->Arg(18)->Arg(4 * 1024)->Arg(int64_t(k48K));
}

// The CRC function is a template argument, so each form gets its own instantiation with a direct
// call instead of one through a run-time pointer.
template <uint16_t (*crc)(const uint8_t*, size_t, uint16_t)> void BM_Crc(benchmark::State& state)
{
    // Done before the loop so that the set-up is not timed.
    InitCrc16Table();
    const auto d = Data(size_t(state.range(0)));
    for (auto _ : state) {
        // Keeps the compiler from assuming the input is unchanged between passes, which could let
        // it compute the CRC once and reuse it.
        benchmark::DoNotOptimize(d.data());
        benchmark::DoNotOptimize(crc(d.data(), d.size(), 0xFFFF));
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(d.size()));
}
BENCHMARK_TEMPLATE(BM_Crc, Crc16)->Name("BM_Crc16")->Apply(FrameSizes);
BENCHMARK_TEMPLATE(BM_Crc, Crc16Sliced)->Name("BM_Crc16Sliced")->Apply(FrameSizes);
BENCHMARK_TEMPLATE(BM_Crc, Crc16Bytewise)->Name("BM_Crc16Bytewise")->Apply(FrameSizes);

void BM_BoostCrc16(benchmark::State& state)
{
    const auto d = Data(size_t(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(d.data());
        // Polynomial 0x1021, start value 0xFFFF, no final XOR and no bit reflection. The object
        // accumulates, so a new one on each pass restarts from 0xFFFF, the same start value BM_Crc
        // passes.
        boost::crc_optimal<16, 0x1021, 0xFFFF, 0, false, false> crc;
        crc.process_bytes(d.data(), d.size());
        benchmark::DoNotOptimize(crc.checksum());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(d.size()));
}
BENCHMARK(BM_BoostCrc16)->Apply(FrameSizes);

void BM_Checksum16(benchmark::State& state)
{
    const auto d = Data(k48K);
    for (auto _ : state)
        benchmark::DoNotOptimize(Checksum16(d.data(), d.size(), 0));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(d.size()));
}
BENCHMARK(BM_Checksum16);

void BM_ValidateStandInContainer(benchmark::State& state)
{
    // Built once outside the loop; both readers work on pointers into this vector, so it has to
    // outlive them.
    const auto cab = ImageMaker::BuildStandInContainer();
    for (auto _ : state) {
        CCabFile dir(cab.data(), uint32_t(cab.size()));
        bool ok = dir.IsValid();
        CBinFile bin(cab.data() + dir.GetEntryOffset(0), dir.GetEntryLength(0));
        ok = ok && bin.Validate();
        benchmark::DoNotOptimize(ok);
    }
    // The rate is based on this fixed count per pass, not on cab.size(), so it does not follow a
    // change in the container.
    state.SetBytesProcessed(int64_t(state.iterations()) * 1762166);
}
BENCHMARK(BM_ValidateStandInContainer)->Unit(benchmark::kMicrosecond);

} // namespace

// Defines main, so an executable can contain only one of these; it runs the benchmarks registered
// during static initialisation.
BENCHMARK_MAIN();
