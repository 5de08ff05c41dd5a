// Encoding and decoding of the protocols' messages through a USB-framed port:
// fixed fields only, fixed fields in the septet form, a table, a data block and
// a text. The frame's CRC is part of every encoding.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "holt/protocol/ctrl/CtrlMessages.h"
#include "holt/protocol/it/ITMessages.h"
#include "holt/protocol/tests/FrameTestSupport.h"
#include "holt/protocol/ui/UIMessages.h"
#include "tools/ignoring_sides/IgnoringCtrl.h"
#include "tools/ignoring_sides/IgnoringIT.h"
#include "tools/ignoring_sides/IgnoringUI.h"

namespace {

namespace Ctrl = Holt::Protocol::Ctrl;
namespace IT = Holt::Protocol::IT;
namespace UI = Holt::Protocol::UI;

// Counted in bytes; the bit buffers below take their size in bits, so it is multiplied by 8 there
// (4096 bytes make 32768 bits).
constexpr uint32_t kBufferSize = 4096;
constexpr uint32_t kHeaderBits = 16 * 8;

// The three protocols on one port, none registered: a delivered frame only
// leaves its header for the decoders. The septet port stands for a 7-bit link.
struct CSides
{
    explicit CSides(bool septets)
        : port(septets ? std::make_unique<ProtocolTest::CSeptetPort>()
                       : std::make_unique<TestSupport::CRecordingPort>())
    { }

    // Must stay the first member: the three sides are initialised in declaration order from
    // port.get(), and they are destroyed before the port they point to.
    std::unique_ptr<TestSupport::CRecordingPort> port;
    IgnoringSides::CIgnoringCtrl ctrl{port.get()};
    IgnoringSides::CIgnoringIT it{port.get()};
    IgnoringSides::CIgnoringUI ui{port.get()};
};

const std::vector<uint8_t>& Block()
{
    // Built on the first call and kept until the program ends, so pointers into it stay valid in
    // the messages that XfrData returns.
    static const std::vector<uint8_t> block = [] {
        std::vector<uint8_t> d(1024);
        uint32_t x = 1;
        // The fixed seed gives the same bytes on every run. Unsigned arithmetic wraps modulo 2^32,
        // and the top byte is kept because the low bits of such a generator repeat quickly: the
        // first x is 1015568748, which yields 60.
        for (auto& b : d)
            b = uint8_t((x = x * 1664525u + 1013904223u) >> 24);
        return d;
    }();
    return block;
}

// The messages measured, each filled as a sender would.
Ctrl::CRpyVersion RpyVersion(Ctrl::CCtrlBase& ctrl)
{
    Ctrl::CRpyVersion msg(&ctrl);
    msg.info0 = 0x12;
    msg.info1 = 0x34;
    msg.info2 = 0x5678;
    msg.imageKind = 4;
    msg.info4 = 0x9A;
    msg.info5 = 0xBCDE;
    msg.info6 = 0xF012;
    msg.info7 = 0x3456789A;
    return msg;
}

IT::CReqXfrBegin XfrBegin(IT::CITBase& it)
{
    IT::CReqXfrBegin msg(&it);
    msg.target = IT::TARGET_OS_MEMORY;
    msg.address = 0x00200000;
    msg.length = 1762166;
    return msg;
}

IT::CRpyInfo RpyInfo(IT::CITBase& it)
{
    IT::CRpyInfo msg(&it);
    // Entries start 0x10000 apart, so the fourth one (k = 3) starts at 0x00230000.
    for (auto& table : msg.tables) {
        table.count = 4;
        for (uint32_t k = 0; k < table.count; ++k)
            table.entries[k] = {0x00200000 + k * 0x10000, 0x10000, 0x1000};
    }
    return msg;
}

IT::CReqXfrData XfrData(IT::CITBase& it)
{
    IT::CReqXfrData msg(&it);
    msg.length = uint32_t(Block().size());
    // Only a pointer is stored, so the bytes must outlive the returned message; the static block
    // does.
    msg.data = Block().data();
    return msg;
}

UI::CReqText Text(UI::CUIBase& ui)
{
    UI::CReqText msg(&ui);
    msg.SetText("Writing the new OS: 42 percent");
    return msg;
}

// TProtocol and TSide are deduced separately because `make` takes the protocol's base class while
// `side` points to a member of the derived type; the call converts one to the other.
template <class TMsg, class TProtocol, class TSide>
void BM_Encode(benchmark::State& state, TMsg (*make)(TProtocol&), TSide CSides::*side, bool septets = false)
{
    CSides sides(septets);
    TMsg msg = make(sides.*side);
    ProtocolTest::Bytes buffer(kBufferSize);
    for (auto _ : state) {
        // A new bit buffer on each pass starts again at the front of the same storage, so frames
        // overwrite each other instead of piling up.
        CBitBuffer bits(buffer.data(), kBufferSize * 8);
        benchmark::DoNotOptimize(msg.Encode(bits));
        // Makes the compiler treat memory as read here, so that storing the frame counts as needed
        // work.
        benchmark::ClobberMemory();
    }
}

template <class TMsg, class TProtocol, class TSide>
void BM_Decode(benchmark::State& state, TMsg (*make)(TProtocol&), TSide CSides::*side, bool septets = false)
{
    CSides sides(septets);
    TMsg sent = make(sides.*side);
    ProtocolTest::Bytes frame = ProtocolTest::EncodeToBytes(sent, kBufferSize);
    // Delivery has to come before the loop, since the decoders rely on the header it leaves
    // behind. An empty frame or a non-zero result ends the benchmark before anything is timed.
    if (frame.empty() || sides.port->Deliver(frame) != 0)
        return state.SkipWithError("the message did not encode");
    for (auto _ : state) {
        TMsg msg(&(sides.*side));
        CBitBuffer bits(frame.data(), uint32_t(frame.size() * 8));
        // Decoding starts at bit 128, just past the 16-byte header.
        bits.SetPos(kHeaderBits);
        benchmark::DoNotOptimize(msg.Decode(bits));
        benchmark::DoNotOptimize(msg);
    }
}

// The macro wraps the call in a function of its own, which lets the template arguments be deduced
// and `septets` default to false.
BENCHMARK_CAPTURE(BM_Encode, RpyVersion, &RpyVersion, &CSides::ctrl);
BENCHMARK_CAPTURE(BM_Decode, RpyVersion, &RpyVersion, &CSides::ctrl);
// The trailing true selects CSeptetPort; set against the pair above, it shows what the septet form
// costs for the same message.
BENCHMARK_CAPTURE(BM_Encode, RpyVersionSeptet, &RpyVersion, &CSides::ctrl, true);
BENCHMARK_CAPTURE(BM_Decode, RpyVersionSeptet, &RpyVersion, &CSides::ctrl, true);
BENCHMARK_CAPTURE(BM_Encode, ReqXfrBegin, &XfrBegin, &CSides::it);
BENCHMARK_CAPTURE(BM_Decode, ReqXfrBegin, &XfrBegin, &CSides::it);
BENCHMARK_CAPTURE(BM_Encode, RpyInfo, &RpyInfo, &CSides::it);
BENCHMARK_CAPTURE(BM_Decode, RpyInfo, &RpyInfo, &CSides::it);
// The 1K in the name is the size of Block(), so the two have to change together.
BENCHMARK_CAPTURE(BM_Encode, ReqXfrData1K, &XfrData, &CSides::it);
BENCHMARK_CAPTURE(BM_Decode, ReqXfrData1K, &XfrData, &CSides::it);
BENCHMARK_CAPTURE(BM_Encode, ReqText, &Text, &CSides::ui);
BENCHMARK_CAPTURE(BM_Decode, ReqText, &Text, &CSides::ui);

} // namespace
