// One whole transfer of the stand-in container through the loopback port with
// an instrument that answers at once, beside the same bytes moved through a
// bare pair of ports that only encode, CRC and check.
#include <benchmark/benchmark.h>

#include <chrono>

#include "engine/tests/EngineTestSupport.h"
#include "holt/protocol/it/ITMessages.h"
#include "tests/support/RecordingPort.h"
#include "tools/ignoring_sides/IgnoringIT.h"

using namespace EngineTest;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint32_t kBufferSize = 4118;

const std::vector<uint8_t>& Container()
{
    static const auto bytes = ImageMaker::BuildStandInContainer();
    return bytes;
}

// Manual time: from the frame that opens the transfer to the one that closes
// it, the part that scales with the image (the erase phase ends in a fixed
// 50 ms settle that would hide everything else).
void BM_EngineTransferThroughLoopback(benchmark::State& state)
{
    double totalSeconds = 0, dataSeconds = 0;
    for (auto _ : state) {
        CInstrumentScript script;
        script.runningKind = 4;
        script.display = CInstrumentScript::EDisplay::None;
        script.blockSize = 65536;
        CRig rig(script, kBufferSize, Container());
        rig.Connect();
        Clock::time_point begin{}, end{};
        rig.link.SetHook([&](TestSupport::CLoopbackFrame& frame) {
            if (frame.from == TestSupport::ESide::Host && frame.ProtocolId() == 2) {
                if (frame.MessageId() == Holt::Protocol::IT::CReqXfrBegin::kId)
                    begin = Clock::now();
                else if (frame.MessageId() == Holt::Protocol::IT::CReqXfrEnd::kId)
                    end = Clock::now();
            }
            return TestSupport::EFrameAction::Deliver;
        });
        const auto start = Clock::now();
        rig.Update();
        totalSeconds += std::chrono::duration<double>(Clock::now() - start).count();
        if (rig.progress.done != 1)
            state.SkipWithError("the update did not complete");
        const double data = std::chrono::duration<double>(end - begin).count();
        dataSeconds += data;
        state.SetIterationTime(data);
    }
    const double blocks = double((Container().size() + 4095) / 4096);
    state.counters["blocks"] = blocks;
    state.counters["per_block_us"] = dataSeconds / double(state.iterations()) / blocks * 1e6;
    state.counters["whole_update_ms"] =
        benchmark::Counter(totalSeconds * 1e3, benchmark::Counter::kAvgIterations);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(Container().size()));
}
BENCHMARK(BM_EngineTransferThroughLoopback)->UseManualTime()->Unit(benchmark::kMillisecond);

// The same data frames and acknowledgements through two ports back to back,
// called directly: encode, CRC, check and decode, nothing else.
class CSink : public IgnoringSides::CIgnoringIT
{
public:
    explicit CSink(Holt::Port::CPortBase* port) : CIgnoringIT(port, 1) { }
    void OnReqXfrData(const Holt::Protocol::IT::CReqXfrData& msg) override { bytes += msg.length; }
    void OnAckXfrData(const Holt::Protocol::IT::CAckXfrData& msg) override { acks += msg.result == 0; }
    uint64_t bytes = 0;
    uint64_t acks = 0;
};

void BM_BareFraming(benchmark::State& state)
{
    const auto& image = Container();
    TestSupport::CRecordingPort hostPort(kBufferSize), instrumentPort(kBufferSize);
    CSink host(&hostPort), instrument(&instrumentPort);
    hostPort.Register(&host);
    instrumentPort.Register(&instrument);
    std::vector<uint8_t> sendBuffer(kBufferSize), ackBuffer(64);
    for (auto _ : state) {
        for (size_t offset = 0; offset < image.size(); offset += 4096) {
            Holt::Protocol::IT::CReqXfrData data(&host);
            data.length = uint32_t(std::min<size_t>(4096, image.size() - offset));
            data.data = image.data() + offset;
            CBitBuffer out(sendBuffer.data(), kBufferSize * 8);
            const uint32_t n = data.Encode(out);
            CBitBuffer in(sendBuffer.data(), n * 8);
            instrumentPort.ReceiveFrame(in);

            Holt::Protocol::IT::CAckXfrData ack(&instrument);
            CBitBuffer ackOut(ackBuffer.data(), uint32_t(ackBuffer.size() * 8));
            const uint32_t m = ack.Encode(ackOut);
            CBitBuffer ackIn(ackBuffer.data(), m * 8);
            hostPort.ReceiveFrame(ackIn);
        }
    }
    benchmark::DoNotOptimize(instrument.bytes + host.acks);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(image.size()));
}
BENCHMARK(BM_BareFraming)->Unit(benchmark::kMillisecond);

// The same data frames and acknowledgements through the loopback link, sent by
// a bare sender with nothing of the engine: what the transport itself costs.
class CBareSender : public CSink
{
public:
    CBareSender(Holt::Port::CPortBase* port, const std::vector<uint8_t>& image) : CSink(port), m_image(image)
    { }
    void SendNext()
    {
        if (offset >= m_image.size()) {
            finished = true;
            return;
        }
        Holt::Protocol::IT::CReqXfrData data(this);
        data.length = uint32_t(std::min<size_t>(4096, m_image.size() - offset));
        data.data = m_image.data() + offset;
        offset += data.length;
        CBitBuffer out(m_buffer.data(), kBufferSize * 8);
        data.Encode(out);
        Send(out);
    }
    void OnAckXfrData(const Holt::Protocol::IT::CAckXfrData&) override { SendNext(); }
    size_t offset = 0;
    bool finished = false;

private:
    const std::vector<uint8_t>& m_image;
    std::vector<uint8_t> m_buffer = std::vector<uint8_t>(kBufferSize);
};

class CBareReceiver : public CSink
{
public:
    using CSink::CSink;
    void OnReqXfrData(const Holt::Protocol::IT::CReqXfrData& msg) override
    {
        bytes += msg.length;
        Holt::Protocol::IT::CAckXfrData ack(this);
        CBitBuffer out(m_buffer, sizeof m_buffer * 8);
        ack.Encode(out);
        Send(out);
    }

private:
    uint8_t m_buffer[64];
};

void BM_BareSenderThroughLoopback(benchmark::State& state)
{
    for (auto _ : state) {
        TestSupport::CLoopbackLink link(kBufferSize);
        CBareSender sender(&link.Host(), Container());
        CBareReceiver receiver(&link.Instrument());
        link.Host().Register(&sender);
        link.Instrument().Register(&receiver);
        link.Connect();
        sender.SendNext();
        TestSupport::RunUntil([&] { return sender.finished; });
        link.Host().Unregister(&sender);
        link.Instrument().Unregister(&receiver);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(Container().size()));
}
BENCHMARK(BM_BareSenderThroughLoopback)->Unit(benchmark::kMillisecond);

// What arming and stopping one reply time-out costs; the transfer does it once a block.
class CIdleTimeout : public Vask::Port::CTimeoutHandler
{
public:
    void OnTimeout() override { }
};

void BM_TimeoutArmAndStop(benchmark::State& state)
{
    CIdleTimeout timeout;
    for (auto _ : state) {
        timeout.StartTimeout(20000);
        timeout.StopTimeout();
    }
}
BENCHMARK(BM_TimeoutArmAndStop);

} // namespace
