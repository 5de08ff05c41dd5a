#include "tools/virtual_instrument/VirtualInstrument.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "holt/port/Checksum.h"
#include "holt/protocol/ctrl/CtrlBase.h"
#include "holt/protocol/it/ITBase.h"
#include "holt/protocol/ui/UIBase.h"
#include "image/BinFile.h"
#include "image/CabFile.h"
#include "platform/DriverInterface.h"
#include "platform/linux/BusProtocol.h"
#include "tools/virtual_device/VirtualDevice.h"
#include "tools/virtual_instrument/FlashMemory.h"
#include "tools/virtual_instrument/InstrumentPort.h"
#include "tools/virtual_instrument/RequestNames.h"
#include "tools/virtual_instrument/StateFile.h"

namespace VirtualOrbit {

namespace Ctrl = Holt::Protocol::Ctrl;
namespace IT = Holt::Protocol::IT;
namespace UI = Holt::Protocol::UI;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

namespace {

// USB requests of the capability query.
constexpr uint8_t kStandardIn = 0x80;
constexpr uint8_t kVendorDeviceIn = 0xC0;
constexpr uint8_t kVendorInterfaceIn = 0xC1;
constexpr uint8_t kGetDescriptor = 6;
constexpr uint8_t kDescriptorDevice = 1;
constexpr uint8_t kDescriptorString = 3;
constexpr uint8_t kInterfaceProcessor = 9;
constexpr uint8_t kInterfaceTextRequest = 6;
constexpr uint16_t kBcdDevice = 0x0100;
// Hardware revision and board variant (vendor requests 0 and 1): the program keeps them
// but gives them no meaning.
constexpr uint16_t kHardwareRevision = 1;
constexpr uint16_t kBoardVariant = 0;
constexpr uint16_t kBuildKindRelease = 0;

// String descriptor indices, as HELLO announces them.
constexpr uint8_t kManufacturerIndex = 1;
constexpr uint8_t kProductIndex = 2;
constexpr uint8_t kSerialIndex = 3;
constexpr uint8_t kKindIndex = 4;

// The display: one text element of 16 characters on 2 lines.
constexpr uint32_t kDisplayColumns = 16;
constexpr uint32_t kDisplayLines = 2;

Bytes Little16(uint16_t value)
{
    return {uint8_t(value), uint8_t(value >> 8)};
}
Bytes Little32(uint32_t value)
{
    return {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)};
}

void PutBig32(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

// A well-formed frame for protocol slot 0, which no client occupies: noise the host drains.
Bytes FillerFrame(uint32_t sequence)
{
    Bytes frame(16 + 32 + 2);
    PutBig32(&frame[0], uint32_t(frame.size()));
    PutBig32(&frame[12], sequence);
    for (std::size_t i = 16; i < frame.size() - 2; ++i)
        frame[i] = uint8_t(i + sequence);
    const uint16_t crc = Crc16(frame.data(), frame.size() - 2, 0xFFFF);
    frame[frame.size() - 2] = uint8_t(crc >> 8);
    frame[frame.size() - 1] = uint8_t(crc);
    return frame;
}

// Bytes that are no frame: the length field disagrees with the transfer.
Bytes GarbageTransfer()
{
    Bytes junk(40);
    uint32_t x = 0x9E3779B9;
    for (auto& b : junk) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = uint8_t(x);
    }
    PutBig32(&junk[0], 0xDEADBEEF);
    return junk;
}

const char* ResultText(uint32_t result)
{
    switch (result) {
    case RESULT_OK:
        return "done";
    case RESULT_BAD_TARGET:
        return "refused: not the OS memory";
    case RESULT_OUT_OF_BOUNDS:
        return "refused: outside the OS memory";
    case RESULT_NOT_ERASED:
        return "refused: not erased since the last install";
    case RESULT_OUT_OF_ORDER:
        return "refused: out of order";
    case RESULT_LENGTH:
        return "refused: not the declared length";
    case RESULT_CHECKSUM:
        return "refused: checksum mismatch";
    case RESULT_UNSUPPORTED:
        return "refused: not supported";
    default:
        return "refused (injected)";
    }
}

} // namespace

std::string FormatOsVersion(uint16_t version, uint16_t build)
{
    char text[48];
    std::snprintf(text, sizeof text, "v%u.%02u, build %u", version / 100u, version % 100u, unsigned(build));
    return text;
}

std::string FormatDisplay(const CDisplayState& display)
{
    std::string line = "|" + display.text;
    if (display.text.size() < kDisplayColumns)
        line.append(kDisplayColumns - display.text.size(), ' ');
    line += "|";
    if (display.percent >= 0) {
        char percent[16];
        std::snprintf(percent, sizeof percent, " %3d%%", display.percent);
        line += percent;
    }
    return line;
}

// ---------------------------------------------------------------------------------------

struct CVirtualInstrument::Impl
{
    class CCtrlSide;
    class CITSide;
    class CUISide;

    // What one received request turned into.
    struct CRequest
    {
        std::string name;
        uint32_t occurrence = 0;
        bool handled = false; // its handler ran
        std::vector<Bytes> replies;
        std::optional<uint32_t> refusal; // injected result
        bool noReply = false, badCrc = false, badLength = false, garbage = false;
        uint32_t flood = 0;
        Milliseconds delay{0};
        std::optional<uint32_t> unplugFor; // ms; 0 = for good
        std::optional<uint8_t> rebootMode;
        VUsb::BulkOutReply bulk = VUsb::BulkOutReply::Accept();
    };

    // A frame, a reboot or a notice waiting for its time on the timer thread.
    struct COutgoing
    {
        Clock::time_point due;
        uint64_t epoch;
        Bytes frame;
        std::optional<uint8_t> rebootMode;
        std::string backNotice; // said once the node is back on the bus
        int looks = 0;          // times the notice found the node still away
    };

    // How the instrument leaves (and maybe comes back to) the bus.
    struct CLeave
    {
        bool comeBack = true;
        Milliseconds absence{0};
        std::string instance;
    };

    // Holds the lock; on leaving it hands the collected events and display changes to the
    // callbacks with the lock released, and wakes the waiters.
    class CSection
    {
    public:
        explicit CSection(Impl& impl) : m(impl), lock(impl.mu) { }
        ~CSection();

    private:
        Impl& m;
        std::unique_lock<std::mutex> lock;
    };

    explicit Impl(CInstrumentConfig c);
    ~Impl();

    // Bus handlers, on the device thread.
    VUsb::ControlReply OnControl(const VUsb::SetupPacket& setup);
    VUsb::BulkOutReply OnBulkOut(const Bytes& frame);

    // Called by the protocol sides around their dispatch (under the lock).
    bool BeginRequest(uint32_t protocolId, const Holt::Port::CMsgHeader& header);
    void EndRequest();
    void Taken(const std::string& entry, std::optional<uint32_t> result = std::nullopt);
    std::optional<uint32_t> Refusal() const { return current ? current->refusal : std::nullopt; }
    void Reply(Holt::Port::CProtocolBase& protocol, Holt::Port::CMsgBase& msg);

    void Finish(CRequest& request, std::optional<CLeave>& leave);
    void Queue(std::vector<Bytes> frames, Milliseconds delay);
    CLeave PrepareReboot(uint8_t mode);
    CLeave PrepareCablePull(uint32_t absenceMs);
    std::string InstanceFor(Milliseconds absence) const;
    void Leave(const CLeave& leave);
    void NoticeReturn(const CLeave& leave);
    void Install();
    void SaveOs();
    void Event(std::string text, EEvent kind = EEvent::Notice) { events.emplace_back(kind, std::move(text)); }
    void DisplayChanged() { displayChanged = true; }
    bool ProtocolRunning(uint32_t protocolId) const;

    void TimerMain();
    void Pump();

    CInstrumentConfig config;
    CFaults faults;

    mutable std::mutex mu;
    mutable std::condition_variable changed; // any change, for WaitUntil
    std::condition_variable timerWake;
    std::mutex callbackMu;
    std::function<void(EEvent, const std::string&)> eventCallback;
    std::function<void(const CDisplayState&)> displayCallback;
    std::vector<std::pair<EEvent, std::string>> events;
    bool displayChanged = false;

    std::unique_ptr<VUsb::CVirtualDevice> device;
    CInstrumentPort port;
    std::unique_ptr<CCtrlSide> ctrl;
    std::unique_ptr<CITSide> it;
    std::unique_ptr<CUISide> ui;
    CFlashMemory flash;
    Bytes replyBuffer;

    bool stopping = false, leaving = false, stayingAway = false;
    EMode mode = EMode::Os;
    COsState os;
    int restarts = 0;
    CDisplayState display;
    std::map<std::string, uint32_t> seen;
    std::vector<std::string> requests;
    uint32_t framesTaken = 0;
    CRequest* current = nullptr;
    std::deque<COutgoing> outbox;
    uint64_t epoch = 0;
    bool stalled = false;
    int stalledConnection = 0;
    Clock::time_point nextInterrupt{};
    uint16_t interruptSequence = 0;
    std::thread timer;
};

CVirtualInstrument::Impl::CSection::~CSection()
{
    std::vector<std::pair<EEvent, std::string>> lines = std::move(m.events);
    m.events.clear();
    std::optional<CDisplayState> shown;
    if (m.displayChanged)
        shown = m.display;
    m.displayChanged = false;
    m.changed.notify_all();
    lock.unlock();
    if (lines.empty() && !shown)
        return;
    std::lock_guard callbacks(m.callbackMu);
    if (m.eventCallback)
        for (const auto& [kind, line] : lines)
            m.eventCallback(kind, line);
    if (shown && m.displayCallback)
        m.displayCallback(*shown);
}

// ---- the control protocol ---------------------------------------------------------------

class CVirtualInstrument::Impl::CCtrlSide final : public Ctrl::CCtrlBase
{
public:
    explicit CCtrlSide(Impl& owner) : CCtrlBase(&owner.port), m(owner) { }

    void Receive(CBitBuffer& buffer, const Holt::Port::CMsgHeader& header) override
    {
        if (!m.BeginRequest(kProtocolId, header))
            return;
        CCtrlBase::Receive(buffer, header);
        m.EndRequest();
    }

    void OnQryVersion(const Ctrl::CQryVersion&) override
    {
        m.Taken("QryVersion");
        Ctrl::CRpyVersion reply(this);
        reply.imageKind = m.mode == EMode::Update ? Ctrl::IMAGE_KIND_UPDATE : Ctrl::IMAGE_KIND_OS;
        m.Reply(*this, reply);
    }
    void OnQryProtocol(const Ctrl::CQryProtocol&) override
    {
        m.Taken("QryProtocol");
        Ctrl::CRpyProtocol reply(this);
        reply.supported[kProtocolId] = true;
        reply.version[kProtocolId] = kVersion;
        if (m.mode == EMode::Update) {
            if (!m.faults.noImageTransfer) {
                reply.supported[IT::CITBase::kProtocolId] = true;
                reply.version[IT::CITBase::kProtocolId] = IT::CITBase::kClientVersion;
            }
            if (!m.faults.noDisplay) {
                reply.supported[UI::CUIBase::kProtocolId] = true;
                reply.version[UI::CUIBase::kProtocolId] =
                    m.faults.displayVersion2 ? 2 : UI::CUIBase::kVersion;
            }
        }
        m.Reply(*this, reply);
    }
    void OnQryVersionSpec(const Ctrl::CQryVersionSpec& query) override
    {
        m.Taken("QryVersionSpec " + std::to_string(query.kind));
        Ctrl::CRpyVersionSpec reply(this); // kind 3: unknown
        if (!m.Refusal()) {
            if (query.kind == Ctrl::IMAGE_KIND_OS && m.os.installed && !m.faults.osVersionUnknown) {
                reply.kind = query.kind;
                reply.version = m.os.version;
                reply.build = m.os.build;
            } else if (query.kind == Ctrl::IMAGE_KIND_UPDATE && !m.faults.bootVersionUnknown) {
                reply.kind = query.kind;
                reply.version = kBootVersion;
                reply.build = kBootBuild;
            }
        }
        m.Reply(*this, reply);
    }
    void OnReqReboot(const Ctrl::CReqReboot& request) override
    {
        m.Taken("ReqReboot " + std::to_string(request.mode));
        if (m.current->noReply) {
            m.Event("reboot request ignored");
        } else if (request.mode == Ctrl::IMAGE_KIND_OS || request.mode == Ctrl::IMAGE_KIND_UPDATE) {
            m.current->rebootMode = request.mode;
        } else {
            m.Event("no firmware of image kind " + std::to_string(request.mode) + " to reboot into; ignored");
        }
    }
    void OnReqBoot(const Ctrl::CReqBoot& request) override
    {
        m.Taken("ReqBoot");
        char text[64];
        std::snprintf(text, sizeof text, "no code was placed at 0x%08X; boot request ignored",
                      request.address);
        m.Event(text);
    }
    void OnReqSetSerial(const Ctrl::CReqSetSerial&) override
    {
        m.Taken("ReqSetSerial");
        Ctrl::CAckSetSerial ack(this);
        ack.result = uint8_t(m.Refusal().value_or(RESULT_UNSUPPORTED));
        m.Reply(*this, ack);
    }
    void OnAckSetSerial(const Ctrl::CAckSetSerial&) override { }
    void OnRpyVersionSpec(const Ctrl::CRpyVersionSpec&) override { }
    void OnRpyProtocol(const Ctrl::CRpyProtocol&) override { }
    void OnRpyVersion(const Ctrl::CRpyVersion&) override { }

private:
    Impl& m;
};

// ---- the image-transfer protocol --------------------------------------------------------

class CVirtualInstrument::Impl::CITSide final : public IT::CITBase
{
public:
    explicit CITSide(Impl& owner) : CITBase(&owner.port, kClientVersion), m(owner) { }

    void Receive(CBitBuffer& buffer, const Holt::Port::CMsgHeader& header) override
    {
        if (!m.BeginRequest(kProtocolId, header))
            return;
        CITBase::Receive(buffer, header);
        m.EndRequest();
    }

    void OnQryInfo(const IT::CQryInfo&) override
    {
        m.Taken("QryInfo");
        IT::CRpyInfo reply(this);
        if (!m.Refusal()) {
            reply.tables[0].count = 1;
            reply.tables[0].entries[0] = {m.flash.Start(), m.flash.Span(), m.flash.BlockSize()};
        }
        m.Reply(*this, reply);
    }
    void OnReqErase(const IT::CReqErase& request) override
    {
        const uint32_t result = UnlessRefused([&] { return m.flash.Erase(request.target, request.block); });
        m.Taken("ReqErase " + std::to_string(request.block), result);
        Ack<IT::CAckErase>(result);
    }
    void OnReqXfrBegin(const IT::CReqXfrBegin& request) override
    {
        const uint32_t result =
            UnlessRefused([&] { return m.flash.Begin(request.target, request.address, request.length); });
        m.Taken("ReqXfrBegin " + std::to_string(request.length), result);
        Ack<IT::CAckXfrBegin>(result);
    }
    void OnReqXfrData(const IT::CReqXfrData& request) override
    {
        const uint32_t result = UnlessRefused([&] { return m.flash.Data(request.data, request.length); });
        m.Taken("ReqXfrData " + std::to_string(request.length), result);
        Ack<IT::CAckXfrData>(result);
    }
    void OnReqXfrEnd(const IT::CReqXfrEnd& request) override
    {
        const uint32_t result = UnlessRefused([&] { return m.flash.End(request.checksum); });
        m.Taken("ReqXfrEnd", result);
        Ack<IT::CAckXfrEnd>(result);
    }
    void OnReqReset(const IT::CReqReset&) override
    {
        const auto refusal = m.Refusal();
        if (!refusal)
            m.flash.Abort();
        m.Taken("ReqReset", refusal.value_or(RESULT_OK));
        Ack<IT::CAckReset>(refusal.value_or(RESULT_OK));
    }
    void OnReqChecksum(const IT::CReqChecksum& request) override
    {
        m.Taken("ReqChecksum");
        const auto bytes = m.flash.Read(request.target, request.address, request.length);
        if (!bytes) {
            m.Event("checksum of a range outside the OS memory: no answer");
            return;
        }
        uint32_t sum = 0;
        for (const uint8_t b : *bytes)
            sum += b;
        IT::CRpyChecksum reply(this);
        reply.target = request.target;
        reply.checksum = sum;
        m.Reply(*this, reply);
    }
    void OnReqMemDump(const IT::CReqMemDump& request) override
    {
        IT::CAckMemDump ack(this);
        const auto bytes = m.flash.Read(request.target, request.address, request.length);
        const uint64_t frame = uint64_t(Holt::Port::CPortUSBBase::kMinFrameSize) + 6 + request.length;
        ack.result =
            m.Refusal().value_or(bytes && frame <= m.config.bufferSize ? RESULT_OK : RESULT_OUT_OF_BOUNDS);
        if (ack.result == RESULT_OK) {
            ack.length = request.length;
            ack.data = bytes->data();
        }
        m.Taken("ReqMemDump " + std::to_string(request.length), ack.result);
        m.Reply(*this, ack);
    }
    void OnReqMemWrite(const IT::CReqMemWrite&) override
    {
        IT::CAckMemWrite ack(this);
        ack.result = m.Refusal().value_or(RESULT_UNSUPPORTED);
        m.Taken("ReqMemWrite", ack.result);
        m.Reply(*this, ack);
    }
    void OnReqUpdRefChecksum(const IT::CReqUpdRefChecksum&) override
    {
        const uint32_t result = m.Refusal().value_or(RESULT_UNSUPPORTED);
        m.Taken("ReqUpdRefChecksum", result);
        Ack<IT::CAckUpdRefChecksum>(result);
    }
    void OnAckUpdRefChecksum(const IT::CAckUpdRefChecksum&) override { }
    void OnRpyChecksum(const IT::CRpyChecksum&) override { }
    void OnAckMemWrite(const IT::CAckMemWrite&) override { }
    void OnAckMemDump(const IT::CAckMemDump&) override { }
    void OnAckReset(const IT::CAckReset&) override { }
    void OnAckErase(const IT::CAckErase&) override { }
    void OnAckXfrEnd(const IT::CAckXfrEnd&) override { }
    void OnAckXfrData(const IT::CAckXfrData&) override { }
    void OnAckXfrBegin(const IT::CAckXfrBegin&) override { }
    void OnRpyInfo(const IT::CRpyInfo&) override { }

private:
    // The injected refusal, or what the action answers; a refused request does nothing.
    template <typename TAction> uint32_t UnlessRefused(TAction action)
    {
        if (const auto refusal = m.Refusal())
            return *refusal;
        return action();
    }

    template <typename TAck> void Ack(uint32_t result)
    {
        TAck ack(this);
        ack.result = result;
        m.Reply(*this, ack);
    }

    Impl& m;
};

// ---- the display protocol ---------------------------------------------------------------

class CVirtualInstrument::Impl::CUISide final : public UI::CUIBase
{
public:
    explicit CUISide(Impl& owner) : CUIBase(&owner.port), m(owner) { }

    void Receive(CBitBuffer& buffer, const Holt::Port::CMsgHeader& header) override
    {
        if (!m.BeginRequest(kProtocolId, header))
            return;
        CUIBase::Receive(buffer, header);
        m.EndRequest();
    }

    void OnQryInfo(const UI::CQryInfo&) override
    {
        UI::CRpyInfo reply(this);
        reply.result = m.Refusal().value_or(RESULT_OK);
        m.Taken("UI.QryInfo", reply.result);
        if (reply.result == RESULT_OK) {
            reply.count = 1;
            reply.elements[0] = {0, kDisplayColumns, kDisplayLines};
        }
        m.Reply(*this, reply);
    }
    void OnReqBegin(const UI::CReqBegin&) override
    {
        UI::CAckBegin ack(this);
        ack.result = m.Refusal().value_or(RESULT_OK);
        m.Taken("UI.ReqBegin", ack.result);
        if (ack.result == RESULT_OK) {
            m.display = CDisplayState{true, {}, -1};
            m.DisplayChanged();
        }
        m.Reply(*this, ack);
    }
    void OnReqEnd(const UI::CReqEnd&) override
    {
        UI::CAckEnd ack(this);
        ack.result = m.Refusal().value_or(m.display.open ? RESULT_OK : RESULT_OUT_OF_ORDER);
        m.Taken("UI.ReqEnd", ack.result);
        if (ack.result == RESULT_OK) {
            m.display.open = false;
            m.DisplayChanged();
        }
        m.Reply(*this, ack);
    }
    void OnReqText(const UI::CReqText& request) override
    {
        const std::string text(request.GetText());
        m.Taken("UI.ReqText " + text);
        if (request.element != 0 || !m.display.open) {
            m.Event(request.element != 0 ? "text for a display element that does not exist; ignored"
                                         : "text while the computer does not hold the display; ignored");
            return;
        }
        m.display.text = text;
        m.DisplayChanged();
    }
    void OnReqProgress(const UI::CReqProgress& request) override
    {
        m.Taken("UI.ReqProgress " + std::to_string(request.percent));
        if (request.element != 0 || !m.display.open || request.percent > 100) {
            m.Event("progress " + std::to_string(request.percent) + " for element " +
                    std::to_string(request.element) +
                    (m.display.open ? "" : " while the computer does not hold the display") + "; ignored");
            return;
        }
        m.display.percent = int(request.percent);
        m.DisplayChanged();
    }
    void OnRpyInfo(const UI::CRpyInfo&) override { }
    void OnAckEnd(const UI::CAckEnd&) override { }
    void OnAckBegin(const UI::CAckBegin&) override { }

private:
    Impl& m;
};

// ---- the instrument ---------------------------------------------------------------------

CVirtualInstrument::Impl::Impl(CInstrumentConfig c)
    : config(std::move(c)), faults(config.faults),
      port(config.bufferSize,
           [this](std::span<const uint8_t> frame) {
               if (current)
                   current->replies.emplace_back(frame.begin(), frame.end());
               else
                   Queue({Bytes(frame.begin(), frame.end())}, Milliseconds(0));
           }),
      flash(kOsMemoryStart, kOsMemorySpan, kEraseBlockSize), replyBuffer(VUsb::kMaxTransfer)
{
    ctrl = std::make_unique<CCtrlSide>(*this);
    it = std::make_unique<CITSide>(*this);
    ui = std::make_unique<CUISide>(*this);
    port.Register(ctrl.get());
    port.Register(it.get());
    port.Register(ui.get());
}

CVirtualInstrument::Impl::~Impl()
{
    port.Unregister(ctrl.get());
    port.Unregister(it.get());
    port.Unregister(ui.get());
}

bool CVirtualInstrument::Impl::ProtocolRunning(uint32_t protocolId) const
{
    if (protocolId == IT::CITBase::kProtocolId)
        return mode == EMode::Update && !faults.noImageTransfer;
    if (protocolId == UI::CUIBase::kProtocolId)
        return mode == EMode::Update && !faults.noDisplay && !faults.displayVersion2;
    return true;
}

VUsb::ControlReply CVirtualInstrument::Impl::OnControl(const VUsb::SetupPacket& s)
{
    std::lock_guard lock(mu);
    if (stopping || leaving)
        return VUsb::ControlReply::Stall();
    if (s.requestType == kStandardIn && s.request == kGetDescriptor) {
        const uint8_t type = uint8_t(s.value >> 8), index = uint8_t(s.value);
        if (type == kDescriptorDevice && index == 0)
            return VUsb::ControlReply::Data(VUsb::DeviceDescriptor(
                kVendorId, kProductId, kBcdDevice, kManufacturerIndex, kProductIndex, kSerialIndex));
        if (type == kDescriptorString) {
            switch (index) {
            case 0:
                return VUsb::ControlReply::Data(VUsb::LanguageDescriptor());
            case kManufacturerIndex:
                return VUsb::ControlReply::Data(VUsb::StringDescriptor(kManufacturer));
            case kProductIndex:
                return VUsb::ControlReply::Data(VUsb::StringDescriptor(kProductName));
            case kSerialIndex:
                return VUsb::ControlReply::Data(VUsb::StringDescriptor(config.serial));
            case kKindIndex:
                return VUsb::ControlReply::Data(VUsb::StringDescriptor(kKindText));
            default:
                break;
            }
        }
        return VUsb::ControlReply::Stall();
    }
    if (s.requestType == kVendorInterfaceIn && s.index == kInterfaceNumber) {
        if (s.request == kInterfaceProcessor)
            return VUsb::ControlReply::Data(Little16(kProcessorMain));
        if (s.request == kInterfaceTextRequest) {
            const std::string_view text = kInterfaceText;
            return VUsb::ControlReply::Data(Bytes(text.begin(), text.end()));
        }
        return VUsb::ControlReply::Stall();
    }
    if (s.requestType == kVendorDeviceIn) {
        const uint16_t none = 0xFFFF;
        switch (s.request) {
        case 0:
            return VUsb::ControlReply::Data(Little16(kHardwareRevision));
        case 1:
            return VUsb::ControlReply::Data(Little16(kBoardVariant));
        case 2:
            return VUsb::ControlReply::Data(
                Little16(mode == EMode::Update ? Ctrl::IMAGE_KIND_UPDATE : Ctrl::IMAGE_KIND_OS));
        case 3:
            return VUsb::ControlReply::Data(Little16(kBuildKindRelease));
        case 4:
            return VUsb::ControlReply::Data(Little16(os.installed ? os.version : none));
        case 5:
            return VUsb::ControlReply::Data(Little16(os.installed ? os.build : none));
        case 8:
            return VUsb::ControlReply::Data(Little32(config.bufferSize));
        default:
            break;
        }
    }
    return VUsb::ControlReply::Stall();
}

VUsb::BulkOutReply CVirtualInstrument::Impl::OnBulkOut(const Bytes& frame)
{
    std::optional<CLeave> leave;
    VUsb::BulkOutReply answer = VUsb::BulkOutReply::Accept();
    {
        CSection section(*this);
        if (stopping || leaving)
            return answer;
        if (stalled) {
            // A stalled pipe stays stalled until the host opens the device again.
            if (device->GrantedCount() == stalledConnection)
                return VUsb::BulkOutReply::Hold();
            stalled = false;
        }
        if (frame.size() > config.bufferSize) {
            Event("dropped a transfer of " + std::to_string(frame.size()) +
                  " bytes: larger than the receive buffer");
            return answer;
        }
        CRequest request;
        current = &request;
        CBitBuffer bits(frame.data(), uint32_t(frame.size() * 8));
        const uint32_t rc = port.ReceiveFrame(bits);
        current = nullptr;
        if (rc != Holt::Port::PORT_OK) {
            Event("dropped a frame: " + port.GetErrorText(Holt::Port::CPortError{rc, 0}));
            return answer;
        }
        if (request.name.empty()) {
            Event("dropped a frame for protocol " + std::to_string(port.GetLastHeader().protocolId) +
                  ", which the instrument does not speak");
            return answer;
        }
        Finish(request, leave);
        answer = request.bulk;
    }
    // From the device thread this takes effect once the transfer has been acknowledged.
    if (leave)
        Leave(*leave);
    return answer;
}

bool CVirtualInstrument::Impl::BeginRequest(uint32_t protocolId, const Holt::Port::CMsgHeader& header)
{
    CRequest& r = *current;
    r.name = RequestName(protocolId, header.messageId);
    if (!ProtocolRunning(protocolId)) {
        Event("dropped " + r.name + ": protocol " + std::to_string(protocolId) + " is not running");
        return false;
    }
    if (!IsComputerRequest(r.name)) {
        Event("dropped " + r.name + ": not a request");
        return false;
    }
    r.occurrence = ++seen[r.name];
    ++framesTaken;
    for (const CRequestFault& f : faults.requests) {
        if ((f.request != "*" && f.request != r.name) || (f.occurrence != 0 && f.occurrence != r.occurrence))
            continue;
        switch (f.action) {
        case EFaultAction::NoReply:
            r.noReply = true;
            break;
        case EFaultAction::Refuse:
            if (CanBeRefused(r.name))
                r.refusal = f.value ? f.value : uint32_t(RESULT_INJECTED);
            break;
        case EFaultAction::Delay:
            r.delay += Milliseconds(f.value);
            break;
        case EFaultAction::BadCrc:
            r.badCrc = true;
            break;
        case EFaultAction::BadLength:
            r.badLength = true;
            break;
        case EFaultAction::Garbage:
            r.garbage = true;
            break;
        case EFaultAction::Flood:
            r.flood += f.value;
            break;
        case EFaultAction::Unplug:
            r.unplugFor = f.value;
            break;
        case EFaultAction::StallOut:
            r.bulk = VUsb::BulkOutReply::Hold();
            break;
        case EFaultAction::FailOut:
            r.bulk = VUsb::BulkOutReply::Fail();
            break;
        }
    }
    const std::string which = r.name + " #" + std::to_string(r.occurrence);
    if (r.bulk.kind == VUsb::BulkOutReply::Kind::Hold) {
        stalled = true;
        stalledConnection = device->GrantedCount();
        Event(which + ": bulk-out pipe stalled");
        return false;
    }
    if (r.bulk.status != 0) {
        Event(which + ": bulk-out transfer failed");
        return false;
    }
    if (r.unplugFor) {
        Event(which + ": cable pulled");
        return false;
    }
    return true;
}

void CVirtualInstrument::Impl::EndRequest()
{
    if (!current->handled)
        Event("dropped " + current->name + ": malformed, or of another protocol version");
}

void CVirtualInstrument::Impl::Taken(const std::string& entry, std::optional<uint32_t> result)
{
    current->handled = true;
    requests.push_back(entry);
    if (result)
        Event(entry + " -> " + std::to_string(*result) + " (" + ResultText(*result) + ")",
              *result == RESULT_OK ? EEvent::Request : EEvent::Notice);
    else
        Event(entry, EEvent::Request);
}

void CVirtualInstrument::Impl::Reply(Holt::Port::CProtocolBase& protocol, Holt::Port::CMsgBase& msg)
{
    CBitBuffer bits(replyBuffer.data(), uint32_t(replyBuffer.size() * 8));
    if (msg.Encode(bits) == 0) {
        Event("a reply did not fit the send buffer and was not sent");
        return;
    }
    protocol.Send(bits);
}

void CVirtualInstrument::Impl::Finish(CRequest& request, std::optional<CLeave>& leave)
{
    if (request.unplugFor) {
        leave = PrepareCablePull(*request.unplugFor);
        return;
    }
    std::vector<Bytes> frames;
    for (uint32_t i = 0; i < request.flood; ++i)
        frames.push_back(FillerFrame(i));
    if (request.garbage)
        frames.push_back(GarbageTransfer());
    if (request.noReply && !request.replies.empty())
        Event(request.name + ": reply withheld");
    if (!request.noReply) {
        for (Bytes& reply : request.replies) {
            if (request.badCrc)
                reply.back() ^= 0xFF;
            if (request.badLength)
                PutBig32(reply.data(), uint32_t(reply.size() + 1));
            frames.push_back(std::move(reply));
        }
    }
    if (request.delay.count() > 0)
        Event(request.name + ": answered " + std::to_string(request.delay.count()) + " ms late");
    Queue(std::move(frames), request.delay);
    if (!request.rebootMode)
        return;
    if (request.delay.count() == 0 && outbox.empty()) {
        leave = PrepareReboot(*request.rebootMode);
        return;
    }
    Clock::time_point due = Clock::now() + request.delay;
    if (!outbox.empty())
        due = std::max(due, outbox.back().due);
    outbox.push_back({due, epoch, {}, request.rebootMode, {}, 0});
    timerWake.notify_all();
}

void CVirtualInstrument::Impl::Queue(std::vector<Bytes> frames, Milliseconds delay)
{
    if (frames.empty())
        return;
    if (outbox.empty() && delay.count() == 0) {
        for (const Bytes& frame : frames)
            device->SendBulkIn(frame);
        return;
    }
    // Later answers never overtake earlier ones.
    Clock::time_point due = Clock::now() + delay;
    if (!outbox.empty())
        due = std::max(due, outbox.back().due);
    for (Bytes& frame : frames)
        outbox.push_back({due, epoch, std::move(frame), std::nullopt, {}, 0});
    timerWake.notify_all();
}

std::string CVirtualInstrument::Impl::InstanceFor(Milliseconds absence) const
{
    if (absence >= kSameNameAbsence)
        return config.serial;
    return config.serial + "." + std::to_string(restarts + int(epoch));
}

CVirtualInstrument::Impl::CLeave CVirtualInstrument::Impl::PrepareReboot(uint8_t rebootMode)
{
    ++epoch;
    outbox.clear();
    flash.Abort();
    stalled = false;
    if (display != CDisplayState{}) {
        display = CDisplayState{};
        DisplayChanged();
    }
    ++restarts;
    if (rebootMode == Ctrl::IMAGE_KIND_UPDATE) {
        mode = faults.stayInOsAfterUpdateReboot && os.installed ? EMode::Os : EMode::Update;
    } else {
        Install();
        mode = os.installed ? EMode::Os : EMode::Update;
    }
    const bool noReturn =
        faults.noReturn == ENoReturn::AfterAnyReboot ||
        (faults.noReturn == ENoReturn::AfterUpdateReboot && rebootMode == Ctrl::IMAGE_KIND_UPDATE) ||
        (faults.noReturn == ENoReturn::AfterRestart && rebootMode == Ctrl::IMAGE_KIND_OS);
    CLeave leave;
    if (noReturn) {
        leave.comeBack = false;
        stayingAway = true;
        Event(rebootMode == Ctrl::IMAGE_KIND_UPDATE ? "rebooting into update mode, and not coming back"
                                                    : "restarting, and not coming back");
        return leave;
    }
    leave.absence = config.rebootDelay;
    leave.instance = InstanceFor(leave.absence);
    NoticeReturn(leave);
    const std::string running = mode == EMode::Update
                                    ? std::string("in update mode")
                                    : "running its OS " + FormatOsVersion(os.version, os.build);
    Event(std::string(rebootMode == Ctrl::IMAGE_KIND_UPDATE ? "rebooting into update mode" : "restarting") +
          ": back in " + std::to_string(leave.absence.count()) + " ms as " + leave.instance + ", " + running);
    return leave;
}

CVirtualInstrument::Impl::CLeave CVirtualInstrument::Impl::PrepareCablePull(uint32_t absenceMs)
{
    ++epoch;
    outbox.clear();
    flash.Abort();
    stalled = false;
    CLeave leave;
    if (absenceMs == 0) {
        leave.comeBack = false;
        stayingAway = true;
        Event("off the bus until plugged in again");
        return leave;
    }
    leave.absence = Milliseconds(absenceMs);
    leave.instance = InstanceFor(leave.absence);
    NoticeReturn(leave);
    Event("plugged in again in " + std::to_string(absenceMs) + " ms as " + leave.instance);
    return leave;
}

void CVirtualInstrument::Impl::NoticeReturn(const CLeave& leave)
{
    const std::string running = mode == EMode::Update
                                    ? std::string("in update mode")
                                    : "running its OS " + FormatOsVersion(os.version, os.build);
    outbox.push_back(
        {Clock::now() + leave.absence, epoch, {}, std::nullopt, "back on the bus, " + running, 0});
    timerWake.notify_all();
}

void CVirtualInstrument::Impl::Leave(const CLeave& leave)
{
    if (leave.comeBack)
        device->Replug(leave.absence, leave.instance);
    else
        device->Unplug();
}

void CVirtualInstrument::Impl::Install()
{
    const COsState before = os;
    bool installed = false;
    if (const auto image = flash.VerifiedImage()) {
        const CCabFile cab(image->data(), uint32_t(image->size()));
        if (!cab.IsValid() || !cab.IsOccupied(0) || cab.GetEntryOffset(0) == 0) {
            Event("the received container does not validate; nothing installed");
        } else {
            const CBinFile bin(image->data() + cab.GetEntryOffset(0), cab.GetEntryLength(0));
            if (!bin.Validate()) {
                Event("the received OS image does not validate; nothing installed");
            } else {
                const uint16_t build = uint16_t(bin.GetBuild() + (faults.wrongBuildAfterRestart ? 1 : 0));
                os = COsState{true, bin.GetVersion(), build};
                flash.MarkInstalled();
                installed = true;
                Event("installed OS " + FormatOsVersion(os.version, os.build));
            }
        }
    }
    if (!installed && os.installed && flash.ErasedSinceInstall()) {
        os.installed = false;
        Event("the OS memory was erased and nothing valid was installed: no OS to run");
    }
    if (!(os == before))
        SaveOs();
}

void CVirtualInstrument::Impl::SaveOs()
{
    std::string error;
    if (!config.stateFile.empty() && !SaveState(config.stateFile, os, &error))
        Event("cannot keep the state: " + error);
}

void CVirtualInstrument::Impl::TimerMain()
{
    std::unique_lock lock(mu);
    while (!stopping) {
        std::optional<Clock::time_point> next;
        if (!outbox.empty())
            next = outbox.front().due;
        if (config.interruptPeriod.count() > 0 && (!next || nextInterrupt < *next))
            next = nextInterrupt;
        if (next)
            timerWake.wait_until(lock, *next);
        else
            timerWake.wait(lock);
        if (stopping)
            break;
        lock.unlock();
        Pump();
        lock.lock();
    }
}

void CVirtualInstrument::Impl::Pump()
{
    std::optional<CLeave> leave;
    {
        CSection section(*this);
        const auto now = Clock::now();
        while (!stopping && !outbox.empty() && outbox.front().due <= now) {
            COutgoing out = std::move(outbox.front());
            outbox.pop_front();
            if (out.epoch != epoch)
                continue;
            if (!out.backNotice.empty()) {
                // The bus library plugs back in on its own thread: look again shortly.
                if (device->IsPlugged())
                    Event(out.backNotice);
                else if (out.looks < 500)
                    outbox.push_back({now + Milliseconds(2),
                                      epoch,
                                      {},
                                      std::nullopt,
                                      std::move(out.backNotice),
                                      out.looks + 1});
                continue;
            }
            if (out.rebootMode) {
                leave = PrepareReboot(*out.rebootMode);
                leaving = true;
                break;
            }
            device->SendBulkIn(out.frame);
        }
        if (config.interruptPeriod.count() > 0 && now >= nextInterrupt) {
            // A status record: its kind, the running firmware and a sequence number.
            std::array<uint8_t, VUsb::kInterruptSize> record{};
            record[0] = 1;
            record[1] = uint8_t(mode == EMode::Update ? Ctrl::IMAGE_KIND_UPDATE : Ctrl::IMAGE_KIND_OS);
            record[2] = uint8_t(interruptSequence >> 8);
            record[3] = uint8_t(interruptSequence);
            ++interruptSequence;
            device->SendInterrupt(record);
            nextInterrupt = now + config.interruptPeriod;
        }
    }
    if (leave) {
        Leave(*leave);
        CSection section(*this);
        leaving = false;
    }
}

// ---- public face ------------------------------------------------------------------------

CVirtualInstrument::CVirtualInstrument(CInstrumentConfig config)
    : m(std::make_unique<Impl>(std::move(config)))
{ }

CVirtualInstrument::~CVirtualInstrument()
{
    Stop();
    m->device.reset();
}

bool CVirtualInstrument::Start(std::string* error)
{
    auto fail = [&](const std::string& why) {
        if (error)
            *error = why;
        return false;
    };
    const CInstrumentConfig& config = m->config;
    if (m->device)
        return fail("the instrument has been started already");
    if (!VUsb::IsInstanceText(config.serial) || config.serial.size() > 56)
        return fail("the serial number must be 1 to 56 characters of A-Z a-z 0-9 - _ .");
    if (config.bufferSize < 64 || config.bufferSize > VUsb::kMaxTransfer)
        return fail("the buffer size must lie between 64 and " + std::to_string(VUsb::kMaxTransfer));

    COsState os{true, kFreshOsVersion, kFreshOsBuild};
    if (!config.stateFile.empty()) {
        const CStateLoad load = LoadState(config.stateFile);
        if (load.status == CStateLoad::EStatus::Invalid)
            return fail("state file " + load.error);
        if (load.status == CStateLoad::EStatus::Loaded)
            os = load.state;
    }
    if (config.osVersion || config.osBuild) {
        os.installed = true;
        os.version = config.osVersion.value_or(os.version);
        os.build = config.osBuild.value_or(os.build);
    }
    std::string saveError;
    if (!config.stateFile.empty() && !SaveState(config.stateFile, os, &saveError))
        return fail(saveError);

    const std::string folder = config.busFolder.empty() ? VUsb::BusFolder() : config.busFolder;
    if (const int e = VUsb::EnsureBusFolder(folder))
        return fail("cannot create the bus folder " + folder + ": " + std::strerror(e));

    {
        std::lock_guard lock(m->mu);
        m->os = os;
        m->mode = config.startInUpdateMode || !os.installed ? EMode::Update : EMode::Os;
        m->nextInterrupt = Clock::now() + config.interruptPeriod;
    }
    VUsb::Hello hello;
    hello.interfaceNumber = kInterfaceNumber;
    hello.manufacturerIndex = kManufacturerIndex;
    hello.productIndex = kProductIndex;
    hello.thirdIndex = kSerialIndex;
    hello.kindIndex = kKindIndex;
    m->device = std::make_unique<VUsb::CVirtualDevice>(VUsb::ClassText(Driver::kGuidGenericControl),
                                                       config.serial, hello, folder);
    m->device->SetRecording(false);
    m->device->SetHoldBusy(m->faults.heldBusy);
    Impl* impl = m.get();
    m->device->OnControl([impl](const VUsb::SetupPacket& setup) { return impl->OnControl(setup); });
    m->device->OnBulkOut([impl](const Bytes& frame) { return impl->OnBulkOut(frame); });
    m->timer = std::thread([impl] { impl->TimerMain(); });

    std::string plugError;
    if (!m->device->Plug(&plugError)) {
        Stop();
        return fail(plugError);
    }
    Impl::CSection section(*m);
    m->Event("plugged in as " + m->device->Path() + ", " +
             (m->mode == EMode::Update ? std::string("in update mode")
                                       : "running its OS " + FormatOsVersion(os.version, os.build)));
    return true;
}

void CVirtualInstrument::Stop()
{
    {
        std::lock_guard lock(m->mu);
        if (!m->device || m->stopping)
            return;
        m->stopping = true;
        m->stayingAway = true;
    }
    m->timerWake.notify_all();
    if (m->timer.joinable())
        m->timer.join();
    m->device->Unplug();
}

CStatus CVirtualInstrument::Status() const
{
    std::lock_guard lock(m->mu);
    CStatus s;
    s.mode = m->mode;
    s.osInstalled = m->os.installed;
    s.osVersion = m->os.version;
    s.osBuild = m->os.build;
    s.plugged = m->device && m->device->IsPlugged();
    s.stayingAway = m->stayingAway;
    s.restarts = m->restarts;
    s.path = m->device ? m->device->Path() : std::string();
    s.display = m->display;
    s.erasedBlocks = m->flash.ErasedBlocks();
    s.transferOpen = m->flash.TransferOpen();
    s.received = m->flash.Received();
    s.transferVerified = m->flash.VerifiedImage().has_value();
    s.framesTaken = m->framesTaken;
    return s;
}

bool CVirtualInstrument::WaitUntil(const std::function<bool(const CStatus&)>& condition,
                                   Milliseconds limit) const
{
    const auto deadline = Clock::now() + limit;
    for (;;) {
        if (condition(Status()))
            return true;
        const auto now = Clock::now();
        if (now >= deadline)
            return false;
        std::unique_lock lock(m->mu);
        m->changed.wait_until(lock, std::min(deadline, now + Milliseconds(5)));
    }
}

std::vector<std::string> CVirtualInstrument::Requests() const
{
    std::lock_guard lock(m->mu);
    return m->requests;
}

std::string CVirtualInstrument::DevicePath() const
{
    std::lock_guard lock(m->mu);
    return m->device ? m->device->Path() : std::string();
}

void CVirtualInstrument::SetFaults(const CFaults& faults)
{
    {
        std::lock_guard lock(m->mu);
        m->faults = faults;
    }
    if (m->device)
        m->device->SetHoldBusy(faults.heldBusy);
}

void CVirtualInstrument::Unplug()
{
    if (!m->device)
        return;
    {
        Impl::CSection section(*m);
        ++m->epoch;
        m->outbox.clear();
        m->flash.Abort();
        m->stalled = false;
        m->Event("cable pulled");
    }
    m->device->Unplug();
}

bool CVirtualInstrument::Plug(std::string* error)
{
    if (!m->device) {
        if (error)
            *error = "the instrument has not been started";
        return false;
    }
    bool stopped;
    {
        std::lock_guard lock(m->mu);
        stopped = m->stopping;
    }
    if (stopped) {
        if (error)
            *error = "the instrument has been stopped";
        return false;
    }
    if (!m->device->Plug(error))
        return false;
    Impl::CSection section(*m);
    m->stayingAway = false;
    m->Event("plugged in as " + m->device->Path());
    return true;
}

bool CVirtualInstrument::SendInterrupt(const std::array<uint8_t, 16>& record)
{
    return m->device && m->device->SendInterrupt(record);
}

void CVirtualInstrument::OnEvent(std::function<void(EEvent, const std::string&)> callback)
{
    std::lock_guard lock(m->callbackMu);
    m->eventCallback = std::move(callback);
}

void CVirtualInstrument::OnDisplay(std::function<void(const CDisplayState&)> callback)
{
    std::lock_guard lock(m->callbackMu);
    m->displayCallback = std::move(callback);
}

} // namespace VirtualOrbit
