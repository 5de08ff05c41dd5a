// The update engine and its image transfer against an instrument that the input plays:
// answers in any order with any fields, stray and broken frames, arrivals and removals with
// any record, port errors, time-outs, and presses of "Update". After every step the
// properties of CEngineWatch are checked; the watch also checks every frame as it is sent.
//
// Deterministic and quick: the link's events run one by one from here (no event loop is
// run), a time-out runs out when the input says so (no real time passes), and the pause
// after the last erase is skipped (see wxMilliSleep below).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>
#include <wx/app.h>
#include <wx/init.h>
#include <wx/log.h>
#include <wx/utils.h>

#include "engine/UpdateEngine.h"
#include "holt/port/Checksum.h"
#include "tests/fuzz/EngineWatch.h"
#include "tests/fuzz/FuzzInput.h"
#include "tests/fuzz/PlayedInstrument.h"
#include "tests/support/LoopbackPort.h"
#include "tools/image_maker/ImageBuilder.h"

using namespace FuzzSupport;
using TestSupport::CLoopbackFrame;
using TestSupport::CLoopbackLink;
using TestSupport::EFrameAction;
using TestSupport::ESide;

// The image transfer waits 50 ms after the last erase, blocking its thread. Here no time
// passes: this definition takes the place of the toolkit's for this program.
void wxMilliSleep(unsigned long) { }

namespace {

// What a USB port hands out as the send-buffer size at most: one transfer.
constexpr uint32_t kMaxTransfer = 0xC000;
// Steps of one input, and events run after one step: bounds, not expectations.
constexpr int kMaxSteps = 20000;
constexpr int kMaxEventsPerStep = 100000;
// The first byte of an input chooses the image: the stand-in when these bits are all set.
constexpr uint8_t kStandInMask = 0x7F;

struct CImage
{
    std::vector<uint8_t> bytes;
    uint16_t version = 0;
    uint16_t build = 0;
    uint16_t sum = 0;
};

CImage MakeImage(const ImageMaker::OsImageSpec& spec, std::vector<uint8_t> bytes)
{
    CImage image;
    image.bytes = std::move(bytes);
    image.version = spec.version;
    image.build = spec.build;
    image.sum = Checksum16(image.bytes.data(), uint32_t(image.bytes.size()), 0);
    return image;
}

// The stand-in for the embedded image, and a small container of the same making whose
// whole update takes a few steps.
const CImage& StandIn()
{
    static const CImage image = MakeImage(ImageMaker::StandInOsImage(), ImageMaker::BuildStandInContainer());
    return image;
}

const CImage& Small()
{
    static const CImage image = [] {
        ImageMaker::OsImageSpec spec;
        spec.version = 135;
        spec.build = 7;
        spec.sections = {{"SRAM", 1000, 0x80000000u, 0}, {"CODE", 20000, 0xC0000000u, 8000}};
        return MakeImage(spec, ImageMaker::BuildContainer({ImageMaker::BuildOsImage(spec)}));
    }();
    return image;
}

void OnWxAssert(const wxString& file, int line, const wxString& func, const wxString& cond,
                const wxString& msg)
{
    Broken("toolkit assertion in " + func.ToStdString() + " (" + file.ToStdString() + ":" +
           std::to_string(line) + "): " + cond.ToStdString() + " " + msg.ToStdString());
}

// One input's world: link, instrument, watch and engine, built in that order.
class CRun
{
public:
    CRun(CFuzzInput& in, const CImage& image)
        : m_in(in), m_image(image), m_link(4096), m_watch(image.bytes, image.version, image.build),
          m_instrument(m_link, image.sum, image.version, image.build)
    {
        m_link.SetHook([this](CLoopbackFrame& frame) { return OnFrame(frame); });
        m_engine = std::make_unique<CUpdateEngine>(&m_watch, &m_link.Host(), &m_watch);
        if (!m_engine->CheckImage(image.bytes.data(), unsigned(image.bytes.size())))
            Broken("the image does not pass its check");
    }
    ~CRun()
    {
        m_engine.reset(); // before the link it is registered with
        m_link.SetHook({});
    }

    void Play()
    {
        m_trace = std::getenv("ORBIT_FUZZ_TRACE") != nullptr;
        for (int step = 0; step < kMaxSteps && !m_in.Empty(); ++step) {
            const uint8_t op = m_in.U8();
            Step(op & 0x0F);
            if (m_trace)
                Trace("step " + std::to_string(op & 0x0F));
            // Unless the input holds them back, the queued frames and notifications arrive.
            if (!(op & 0x80))
                for (int n = 0; n < kMaxEventsPerStep && m_link.RunOne(); ++n)
                    m_watch.CheckWaiting(*m_engine);
            m_watch.CheckWaiting(*m_engine);
        }
        if (m_trace)
            Trace("end");
    }

    // For looking at one input (ORBIT_FUZZ_TRACE set): what each step did, and how far it got.
    void Trace(const std::string& what) const
    {
        const CITProtocol* transfer = m_engine->GetTransfer();
        const auto* display = transfer ? transfer->GetDisplay() : nullptr;
        // A state number with * when its time-out is armed.
        auto with = [](int state, bool armed) { return std::to_string(state) + (armed ? "*" : ""); };
        std::fprintf(
            stderr, "%s: verified updates %d, engine %s, transfer %s, display %s, queued %zu\n", what.c_str(),
            m_watch.Completions(), with(m_engine->GetState(), m_engine->IsRunning()).c_str(),
            transfer ? with(transfer->GetState(), transfer->IsRunning()).c_str() : "-",
            display ? with(display->GetState(), display->IsRunning()).c_str() : "-", m_link.Pending());
    }

private:
    void Step(uint8_t op)
    {
        switch (op) {
        case 0:
        case 1:
        case 2:
            m_instrument.AnswerNext(m_in);
            break;
        case 3:
            m_instrument.SkipNext();
            break;
        case 4:
            m_instrument.SendAnyMessage(m_in);
            break;
        case 5:
            m_instrument.SendBrokenFrame(m_in);
            break;
        case 6:
            Connect();
            break;
        case 7:
            Disconnect();
            break;
        case 8: // the instrument carries out the reboot asked of it: it leaves and comes back
            if (m_instrument.Reboot()) {
                Disconnect();
                Connect();
            }
            break;
        case 9: // the user presses "Update"
            m_engine->StartUpdate(m_image.bytes.data(), unsigned(m_image.bytes.size()));
            break;
        case 10:
            PortError();
            break;
        case 11:
            TimeOut();
            break;
        case 12: // the host's next frame is lost, held back, or its write fails
            m_nextHostFrame = EFrameAction(1 + m_in.Below(3));
            break;
        case 13:
            if (m_in.Bit())
                m_link.ReleaseHeld();
            else
                m_link.DropHeld();
            break;
        case 14: {
            const bool fail = m_in.Bit();
            m_link.Host().FailSends(fail, m_in.Bit());
            break;
        }
        default:
            m_link.RunOne();
            break;
        }
    }

    EFrameAction OnFrame(CLoopbackFrame& frame)
    {
        if (frame.from == ESide::Instrument) {
            m_instrument.Rewrite(frame);
            return EFrameAction::Deliver;
        }
        m_watch.OnHostFrame(frame, m_link.Host().GetBufferSize());
        const EFrameAction action = m_nextHostFrame;
        m_nextHostFrame = EFrameAction::Deliver;
        return action;
    }

    void Connect()
    {
        if (m_link.IsConnected())
            return;
        CDeviceInfo record = m_instrument.Record(m_in, m_image.version, m_image.build);
        // As the USB port does: the record's buffer size, at most one transfer.
        record.vendorValue8 = std::min(record.vendorValue8, kMaxTransfer);
        m_link.Host().SetBufferSize(record.vendorValue8);
        m_link.Host().SetDeviceInfo(record);
        m_watch.BeginConnect(record.osVersion, record.osBuild);
        m_link.Connect();
        m_watch.EndConnect();
    }

    void Disconnect()
    {
        if (!m_link.IsConnected())
            return;
        m_link.Disconnect();
        m_watch.OnDisconnect();
    }

    void PortError()
    {
        // Read failures of both pipes, a failed write, the frame errors, anything.
        static constexpr uint32_t kCodes[] = {19, 21, 20, 1, 2, 3, 4, 5, 6, 7, 13, 44, 45};
        constexpr uint32_t kCount = sizeof kCodes / sizeof kCodes[0];
        const uint32_t pick = m_in.Below(kCount + 1);
        const uint32_t code = pick < kCount ? kCodes[pick] : m_in.U32();
        m_link.ReportError(ESide::Host, {code, m_in.U8()});
    }

    // One of the armed time-outs runs out: the engine's, the transfer's or the display's.
    void TimeOut()
    {
        std::vector<Vask::Port::CTimeoutHandler*> armed;
        if (m_engine->IsRunning())
            armed.push_back(m_engine.get());
        if (CITProtocol* transfer = m_engine->GetTransfer()) {
            if (transfer->IsRunning())
                armed.push_back(transfer);
            if (transfer->GetDisplay() && transfer->GetDisplay()->IsRunning())
                armed.push_back(transfer->GetDisplay());
        }
        if (!armed.empty())
            armed[m_in.Below(uint32_t(armed.size()))]->Notify();
    }

    CFuzzInput& m_in;
    const CImage& m_image;
    CLoopbackLink m_link;
    CEngineWatch m_watch;
    CPlayedInstrument m_instrument;
    std::unique_ptr<CUpdateEngine> m_engine;
    EFrameAction m_nextHostFrame = EFrameAction::Deliver;
    bool m_trace = false;
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // A console application is enough: its pending-event queue carries the link's events,
    // and its timers start and stop without ever running out by themselves.
    if (!wxInitialize()) {
        std::fprintf(stderr, "cannot start wxWidgets\n");
        return 1;
    }
    wxLog::EnableLogging(false);
    wxSetAssertHandler(OnWxAssert);
    StandIn();
    Small();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    CFuzzInput in(data, size);
    // Checking the stand-in takes long, and the small container reaches every step as well:
    // one input in 128 updates with the stand-in.
    const CImage& image = (in.U8() & kStandInMask) == kStandInMask ? StandIn() : Small();
    CRun run(in, image);
    run.Play();
    return 0;
}
