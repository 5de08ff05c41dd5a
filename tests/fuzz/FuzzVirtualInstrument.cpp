// The virtual instrument's frame handling, fed through ReceiveBulkOut without a bus: any
// frames, and well-formed requests of all three protocols whose fields mostly make sense
// (erase the next block, a transfer into erased memory, data of the right length, the right
// checksum, the small container as data), so that it goes deep into erasing, transferring,
// installing and rebooting, in its OS and in its update mode. Every answer it puts out must
// be one well-formed frame that fits its own buffer; nothing may crash.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "holt/port/Checksum.h"
#include "holt/port/PortUSBBase.h"
#include "holt/port/UsbFrame.h"
#include "holt/protocol/ctrl/CtrlMessages.h"
#include "holt/protocol/it/ITMessages.h"
#include "holt/protocol/ui/UIMessages.h"
#include "tests/fuzz/FuzzFrames.h"
#include "tests/fuzz/FuzzInput.h"
#include "tools/ignoring_sides/IgnoringCtrl.h"
#include "tools/ignoring_sides/IgnoringIT.h"
#include "tools/ignoring_sides/IgnoringUI.h"
#include "tools/image_maker/ImageBuilder.h"
#include "tools/virtual_instrument/RequestNames.h"
#include "tools/virtual_instrument/VirtualInstrument.h"

using namespace FuzzSupport;
namespace Ctrl = Holt::Protocol::Ctrl;
namespace IT = Holt::Protocol::IT;
namespace UI = Holt::Protocol::UI;
namespace VO = VirtualOrbit;

namespace {

constexpr uint32_t kMaxTransfer = 0xC000;
constexpr int kMaxSteps = 2000;

[[noreturn]] void Broken(const std::string& why)
{
    std::fprintf(stderr, "PROPERTY BROKEN: %s\n", why.c_str());
    std::fflush(stderr);
    std::abort();
}

// The host's end of the frame reader: a port whose three protocols take any message.
class CReader : public Holt::Port::CPortUSBBase
{
public:
    CReader() : m_ctrl(this), m_it(this), m_ui(this)
    {
        Register(&m_ctrl);
        Register(&m_it);
        Register(&m_ui);
    }
    int32_t SendSync(Holt::Port::CProtocolBase*, CBitBuffer&) override { return -1; }
    int32_t Send(Holt::Port::CProtocolBase*, CBitBuffer&) override { return -1; }
    std::string GetPortErrorText(const Holt::Port::CPortError&) const override { return {}; }

private:
    IgnoringSides::CIgnoringCtrl m_ctrl;
    IgnoringSides::CIgnoringIT m_it;
    IgnoringSides::CIgnoringUI m_ui;
};

// One answer of the instrument: a frame of its size, its CRC right, for one of its protocols.
void CheckAnswer(const std::vector<uint8_t>& frame, uint32_t bufferSize)
{
    if (frame.size() > bufferSize || frame.size() > kMaxTransfer)
        Broken("an answer of " + std::to_string(frame.size()) + " bytes; the buffer holds " +
               std::to_string(bufferSize));
    const auto header = Holt::Port::ReadUsbFrameHeader(frame);
    if (!header || frame.size() < Holt::Port::CPortUSBBase::kMinFrameSize || header->length != frame.size())
        Broken("an answer whose length field is not its size");
    const size_t covered = frame.size() - Holt::Port::CPortUSBBase::kTrailerSize;
    const uint16_t crc = Crc16(frame.data(), covered, 0xFFFF);
    if (frame[covered] != uint8_t(crc >> 8) || frame[covered + 1] != uint8_t(crc))
        Broken("an answer with a wrong CRC");
    static CReader reader;
    std::vector<uint8_t> copy = frame;
    CBitBuffer bits(copy.data(), uint32_t(copy.size() * 8));
    if (const uint32_t code = reader.ReceiveFrame(bits))
        Broken("an answer the host's port rejects with code " + std::to_string(code));
}

const std::vector<uint8_t>& SmallContainer()
{
    static const std::vector<uint8_t> container = [] {
        ImageMaker::OsImageSpec spec;
        spec.version = 135;
        spec.build = 7;
        spec.sections = {{"SRAM", 1000, 0x80000000u, 0}, {"CODE", 20000, 0xC0000000u, 8000}};
        return ImageMaker::BuildContainer({ImageMaker::BuildOsImage(spec)});
    }();
    return container;
}

// Faults that change what the instrument does, not how its answers look.
VO::CFaults Faults(CFuzzInput& in)
{
    VO::CFaults faults;
    static constexpr VO::EFaultAction kActions[] = {VO::EFaultAction::NoReply,  VO::EFaultAction::Refuse,
                                                    VO::EFaultAction::Delay,    VO::EFaultAction::Unplug,
                                                    VO::EFaultAction::StallOut, VO::EFaultAction::FailOut};
    const auto& names = VO::ComputerRequests();
    for (uint32_t n = in.Below(3); n > 0; --n) {
        VO::CRequestFault fault;
        fault.action = kActions[in.Below(6)];
        fault.request = in.Bit() ? "*" : std::string(names[in.Below(uint32_t(names.size()))]);
        fault.occurrence = in.Below(4);
        fault.value = in.U8();
        faults.requests.push_back(fault);
    }
    const uint8_t flags = in.U8();
    faults.stayInOsAfterUpdateReboot = flags & 1;
    faults.wrongBuildAfterRestart = flags & 2;
    faults.osVersionUnknown = flags & 4;
    faults.bootVersionUnknown = flags & 8;
    faults.noImageTransfer = flags & 16;
    faults.noDisplay = flags & 32;
    faults.displayVersion2 = flags & 64;
    return faults;
}

// The computer's side: requests made from the input, most of them what the instrument
// would take in its present state.
class CComputer
{
public:
    explicit CComputer(CFuzzInput& in) : m_in(in) { }

    std::vector<uint8_t> Next()
    {
        switch (m_in.U8() % 12) {
        case 0:
            return AnyFrame(m_in);
        case 1:
            return BrokenFrame(m_in);
        case 2: { // what is running, its protocols, the version of a firmware
            static constexpr uint32_t kIds[] = {Ctrl::CQryVersion::kId, Ctrl::CQryProtocol::kId,
                                                Ctrl::CQryVersionSpec::kId};
            const uint32_t id = kIds[m_in.Below(3)];
            const Bytes body =
                id == Ctrl::CQryVersionSpec::kId ? Bytes{uint8_t(m_in.Bit() ? 4 : 0)} : Bytes{};
            return Request(Ctrl::CCtrlBase::kProtocolId, id, body);
        }
        case 3: { // a reboot into its update mode or its OS
            const uint8_t mode = m_in.Bit() ? 4 : 0;
            return Request(Ctrl::CCtrlBase::kProtocolId, Ctrl::CReqReboot::kId, {mode});
        }
        case 4: // the memory table
            m_nextBlock = 0;
            return Request(IT::CITBase::kProtocolId, IT::CQryInfo::kId, {});
        case 5: { // erase the next block, or another
            Bytes body{0, 0, 0, 0};
            Put32(body, m_in.Bit() ? m_nextBlock++ : m_in.U32());
            return Request(IT::CITBase::kProtocolId, IT::CReqErase::kId, body);
        }
        case 6: { // open a transfer at the start of the memory, often of the container's size
            m_sent = 0;
            m_sum = 0;
            m_length =
                m_in.Bit() ? uint32_t(SmallContainer().size()) : m_in.U32() % (m_nextBlock * 0x10000 + 1);
            Bytes body{0, 0, 0, 0};
            Put32(body, VO::kOsMemoryStart + (m_in.Bit() ? 0 : m_in.U16()));
            Put32(body, m_length);
            return Request(IT::CITBase::kProtocolId, IT::CReqXfrBegin::kId, body);
        }
        case 7:
        case 8: { // the next data block: the container's bytes, or the input's
            const auto& image = SmallContainer();
            Bytes data;
            if (m_in.Bit() && m_sent < image.size()) {
                const uint32_t n = std::min<uint32_t>(1 + m_in.U16(), uint32_t(image.size()) - m_sent);
                data.assign(image.begin() + m_sent, image.begin() + m_sent + n);
            } else {
                data = m_in.Bytes(4096);
            }
            m_sum = Checksum16(data.data(), uint32_t(data.size()), m_sum);
            m_sent += uint32_t(data.size());
            Bytes body;
            Put32(body, uint32_t(data.size()));
            body.insert(body.end(), data.begin(), data.end());
            return Request(IT::CITBase::kProtocolId, IT::CReqXfrData::kId, body);
        }
        case 9: { // close it with the sum of what was sent, or another
            Bytes body;
            Put16(body, m_in.Bit() ? m_sum : m_in.U16());
            return Request(IT::CITBase::kProtocolId, IT::CReqXfrEnd::kId, body);
        }
        case 10: { // the display: query, begin, end, a text, a progress value
            const uint32_t id = m_in.Below(5);
            static constexpr uint32_t kIds[] = {UI::CQryInfo::kId, UI::CReqBegin::kId, UI::CReqEnd::kId,
                                                UI::CReqText::kId, UI::CReqProgress::kId};
            return Request(UI::CUIBase::kProtocolId, kIds[id],
                           AnyBody(UI::CUIBase::kProtocolId, kIds[id], m_in));
        }
        default: // any request of the image-transfer protocol with any fields
            return AnyFrameOf(IT::CITBase::kProtocolId);
        }
    }

private:
    static Bytes Request(uint32_t protocolId, uint32_t messageId, const Bytes& body)
    {
        return Holt::Port::BuildUsbFrame(protocolId, ProtocolVersion(protocolId), messageId, body);
    }
    Bytes AnyFrameOf(uint32_t protocolId)
    {
        const uint32_t id = m_in.Below(MessageCount(protocolId));
        return Request(protocolId, id, AnyBody(protocolId, id, m_in));
    }

    CFuzzInput& m_in;
    uint32_t m_nextBlock = 0;
    uint32_t m_length = 0;
    uint32_t m_sent = 0;
    uint16_t m_sum = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    CFuzzInput in(data, size);
    VO::CInstrumentConfig config;
    static constexpr uint32_t kBufferSizes[] = {kMaxTransfer, 4118, 64};
    const uint8_t how = in.U8();
    config.bufferSize = how & 3 ? kBufferSizes[(how & 3) - 1] : 64 + in.U16() % (kMaxTransfer - 63);
    config.startInUpdateMode = how & 4;
    config.rebootDelay = VO::Milliseconds(0);
    if (how & 8) {
        config.osVersion = in.U16();
        config.osBuild = in.U16();
    }
    config.faults = Faults(in);

    VO::CVirtualInstrument instrument(config);
    instrument.OnBulkIn([&](const std::vector<uint8_t>& frame) { CheckAnswer(frame, config.bufferSize); });
    CComputer computer(in);
    for (int step = 0; step < kMaxSteps && !in.Empty(); ++step) {
        // An allocation of exactly the frame's size: the sanitizer sees its end.
        const Bytes frame = computer.Next();
        std::vector<uint8_t> exact(frame.begin(), frame.end());
        instrument.ReceiveBulkOut(exact.data(), exact.size());
    }
    return 0;
}
