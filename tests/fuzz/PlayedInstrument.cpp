/*
 * Plays a USB instrument at the instrument end of a loopback link. The protocol sides turn the
 * host's decoded messages into queued requests, and a reboot request is kept apart as a mode.
 * AnswerNext takes the oldest request, builds a body from the model and one input byte, and sends
 * it as a complete frame. Accepting a closing checksum that matches the image marks an install as
 * pending, Reboot turns that into the running OS, and Record describes the outcome to the host.
 * Nothing is answered from inside a handler, so the caller decides the order of events.
 */
#include "tests/fuzz/PlayedInstrument.h"

#include "holt/port/PortUSBBase.h"
#include "holt/port/UsbFrame.h"
#include "holt/protocol/ctrl/CtrlMessages.h"
#include "holt/protocol/ctrl/ImageKind.h"
#include "holt/protocol/it/ITMessages.h"
#include "holt/protocol/ui/UIMessages.h"
#include "tests/fuzz/FuzzFrames.h"
#include "tools/ignoring_sides/IgnoringCtrl.h"
#include "tools/ignoring_sides/IgnoringIT.h"
#include "tools/ignoring_sides/IgnoringUI.h"

namespace FuzzSupport {

namespace Ctrl = Holt::Protocol::Ctrl;
namespace IT = Holt::Protocol::IT;
namespace UI = Holt::Protocol::UI;

namespace {

// Where its OS memory lies, and the erase block sizes it may claim.
constexpr uint32_t kMemoryStart = 0x10000000;
// Each block size below divides this span evenly: 0x10000 gives 64 blocks, 0x100000 gives 4 and
// 0x1000 gives 1024.
constexpr uint32_t kMemorySpan = 0x00400000;
constexpr uint32_t kBlockSizes[] = {0x10000, 0x100000, 0x1000};
// Its update-mode firmware.
constexpr uint16_t kBootVersion = 102;
constexpr uint16_t kBootBuild = 21;

// A result field: mostly 0, or whatever the input says when its flag is set.
uint32_t Result(uint8_t how, CFuzzInput& in)
{
    // The `| 1u` keeps the result non-zero even when the input byte is 0, so the flag alone
    // decides success or failure. An input byte of 0x40 gives 0x41. The value stays within 1 to
    // 255 and fits the 16-bit and the 32-bit result fields alike. Without the flag no input byte
    // is used up.
    return how & 0x80 ? (in.U8() | 1u) : 0;
}

} // namespace

// The instrument's three protocol sides: they only note what the host asks.
class CPlayedInstrument::CSides
{
public:
    class CCtrl final : public IgnoringSides::CIgnoringCtrl
    {
    public:
        CCtrl(Holt::Port::CPortBase* port, CPlayedInstrument& owner) : CIgnoringCtrl(port), m(owner) { }
        void OnQryVersion(const Ctrl::CQryVersion&) override { m.Heard({kCtrl, Ctrl::CQryVersion::kId, 0}); }
        void OnQryProtocol(const Ctrl::CQryProtocol&) override
        {
            m.Heard({kCtrl, Ctrl::CQryProtocol::kId, 0});
        }
        void OnQryVersionSpec(const Ctrl::CQryVersionSpec& q) override
        {
            // The kind is kept because the answer repeats it and picks the firmware by it.
            m.Heard({kCtrl, Ctrl::CQryVersionSpec::kId, q.kind});
        }
        // A reboot does not enter the queue, so AnswerNext never answers it and PendingCount does
        // not count it. A second request before Reboot() replaces the first.
        void OnReqReboot(const Ctrl::CReqReboot& r) override { m.HeardReboot(r.mode); }
        // Off the bus it forgets what it was asked.
        void OnDisconnect() override { m.m_pending.clear(); }

    private:
        CPlayedInstrument& m;
    };

    // Queues image-transfer requests without carrying them out: no block is erased and no data is
    // stored. For begin and data the value is the length; AnswerBody later reads only the checksum
    // of the closing request.
    class CIT final : public IgnoringSides::CIgnoringIT
    {
    public:
        CIT(Holt::Port::CPortBase* port, CPlayedInstrument& owner) : CIgnoringIT(port), m(owner) { }
        void OnQryInfo(const IT::CQryInfo&) override { m.Heard({kIT, IT::CQryInfo::kId, 0}); }
        void OnReqErase(const IT::CReqErase& r) override { m.Heard({kIT, IT::CReqErase::kId, r.block}); }
        void OnReqXfrBegin(const IT::CReqXfrBegin& r) override
        {
            m.Heard({kIT, IT::CReqXfrBegin::kId, r.length});
        }
        void OnReqXfrData(const IT::CReqXfrData& r) override
        {
            m.Heard({kIT, IT::CReqXfrData::kId, r.length});
        }
        void OnReqXfrEnd(const IT::CReqXfrEnd& r) override
        {
            m.Heard({kIT, IT::CReqXfrEnd::kId, r.checksum});
        }
        // Queued like the others, so it gets an acknowledgement but changes neither the mode nor
        // the OS in the model.
        void OnReqReset(const IT::CReqReset&) override { m.Heard({kIT, IT::CReqReset::kId, 0}); }

    private:
        CPlayedInstrument& m;
    };

    // Only the query, begin and end are queued. Text and progress have no handler here, so they
    // never wait for an answer.
    class CUI final : public IgnoringSides::CIgnoringUI
    {
    public:
        CUI(Holt::Port::CPortBase* port, CPlayedInstrument& owner) : CIgnoringUI(port), m(owner) { }
        void OnQryInfo(const UI::CQryInfo&) override { m.Heard({kUI, UI::CQryInfo::kId, 0}); }
        void OnReqBegin(const UI::CReqBegin&) override { m.Heard({kUI, UI::CReqBegin::kId, 0}); }
        void OnReqEnd(const UI::CReqEnd&) override { m.Heard({kUI, UI::CReqEnd::kId, 0}); }

    private:
        CPlayedInstrument& m;
    };

    CSides(Holt::Port::CPortBase* port, CPlayedInstrument& owner)
        : ctrl(port, owner), it(port, owner), ui(port, owner)
    {
        // Registering in the constructor's body means that all three sides are fully built before
        // the port learns of them.
        port->Register(&ctrl);
        port->Register(&it);
        port->Register(&ui);
    }
    ~CSides()
    {
        // The destructor's body runs before the members are destroyed, so the port lets go of each
        // side while it still exists. This also means that the link must outlive the instrument.
        ctrl.GetPort()->Unregister(&ctrl);
        it.GetPort()->Unregister(&it);
        ui.GetPort()->Unregister(&ui);
    }

    CCtrl ctrl;
    CIT it;
    CUI ui;
};

// The sides are created first, while the remaining members are not yet initialised. That works
// because they only store the reference to the owner.
CPlayedInstrument::CPlayedInstrument(TestSupport::CLoopbackLink& link, uint16_t imageSum,
                                     uint16_t imageVersion, uint16_t imageBuild)
    : m_sides(std::make_unique<CSides>(&link.Instrument(), *this)), m_imageSum(imageSum),
      m_imageVersion(imageVersion), m_imageBuild(imageBuild)
{ }

// Defaulted here and not in the header, where CSides is incomplete and the unique_ptr could not
// delete it.
CPlayedInstrument::~CPlayedInstrument() = default;

void CPlayedInstrument::SkipNext()
{
    if (!m_pending.empty())
        m_pending.pop_front();
}

void CPlayedInstrument::AnswerNext(CFuzzInput& in)
{
    if (m_pending.empty())
        return;
    // Copied, because pop_front destroys the element that front() refers to.
    const CHostRequest request = m_pending.front();
    m_pending.pop_front();
    uint32_t messageId = 0;
    // A statement of its own, since it also sets messageId. Inside the BuildUsbFrame call the id
    // could be read before it was set, as the order of evaluating arguments is unspecified.
    const Bytes body = AnswerBody(request, in, messageId);
    SendBytes(
        Holt::Port::BuildUsbFrame(request.protocolId, ProtocolVersion(request.protocolId), messageId, body));
}

// The answer an instrument gives, with the input's variations: the top bit of `how` makes
// the result non-zero, the next bits change what the answer says.
Bytes CPlayedInstrument::AnswerBody(const CHostRequest& request, CFuzzInput& in, uint32_t& messageId)
{
    const uint8_t how = in.U8();
    Bytes b;
    if (request.protocolId == kCtrl) {
        switch (request.messageId) {
        case Ctrl::CQryVersion::kId: {
            messageId = Ctrl::CRpyVersion::kId;
            // The flag inverts the model's mode: in update mode, 0x40 makes the instrument claim
            // to run its OS.
            const bool update = m_model.updateMode != bool(how & 0x40);
            // The body has 14 bytes, with the image kind at offset 4 and zeros elsewhere.
            b = {0, 0, 0, 0, uint8_t(update ? Ctrl::IMAGE_KIND_UPDATE : Ctrl::IMAGE_KIND_OS), 0, 0, 0, 0, 0,
                 0, 0, 0, 0};
            break;
        }
        case Ctrl::CQryProtocol::kId: {
            messageId = Ctrl::CRpyProtocol::kId;
            Bytes pairs;
            // Image transfer is listed only in update mode. With `how` 0 that gives three pairs, 6
            // bytes, and a count of 3; with 0x60 only the control pair is left and the count is 1.
            if (!(how & 0x40) && m_model.updateMode)
                pairs.insert(pairs.end(), {uint8_t(kIT), 1});
            if (!(how & 0x20))
                pairs.insert(pairs.end(), {uint8_t(kUI), uint8_t(how & 0x10 ? 2 : 1)});
            pairs.insert(pairs.end(), {uint8_t(kCtrl), 0});
            b.push_back(uint8_t(pairs.size() / 2));
            b.insert(b.end(), pairs.begin(), pairs.end());
            break;
        }
        default: { // the version of one firmware
            messageId = Ctrl::CRpyVersionSpec::kId;
            // Any kind other than the update image gets the OS numbers. The 0x40 flag changes only
            // the kind reported, while the version and build still follow the kind asked for.
            const bool boot = request.value == Ctrl::IMAGE_KIND_UPDATE;
            b.push_back(uint8_t(how & 0x40 ? Ctrl::CRpyVersionSpec::kKindUnknown : request.value));
            Put16(b, boot ? kBootVersion : m_model.osVersion);
            Put16(b, boot ? kBootBuild : m_model.osBuild);
            break;
        }
        }
        return b;
    }
    if (request.protocolId == kIT) {
        if (request.messageId == IT::CQryInfo::kId) {
            messageId = IT::CRpyInfo::kId;
            // The low two bits choose one of the three sizes; 3 takes any 32-bit value from the
            // input, 0 included.
            const uint32_t blockSize = (how & 3) < 3 ? kBlockSizes[how & 3] : in.U32();
            // The count must agree with what follows: 1 with one region of three 32-bit fields, or
            // 0 with none.
            Put16(b, how & 0x40 ? 0 : 1);
            if (!(how & 0x40)) {
                Put32(b, kMemoryStart);
                Put32(b, kMemorySpan);
                Put32(b, blockSize);
            }
            Put16(b, 0);
            Put16(b, 0);
            return b;
        }
        // Every other request is answered by its acknowledgement, the next message id.
        messageId = request.messageId + 1;
        const uint32_t result = Result(how, in);
        // The checksum alone decides whether the image counts as received, and only when the
        // answer reports success. A later transfer that fails or has another sum leaves an earlier
        // pending install in place.
        if (request.messageId == IT::CReqXfrEnd::kId && result == 0 && request.value == m_imageSum) {
            m_model.installPending = true;
            m_model.pendingVersion = m_imageVersion;
            m_model.pendingBuild = m_imageBuild;
        }
        Put16(b, result);
        return b;
    }
    // Display answers carry a 32-bit result, where image-transfer acknowledgements have 16 bits.
    messageId = request.messageId + 1;
    Put32(b, Result(how, in));
    if (request.messageId == UI::CQryInfo::kId) {
        // The count and the three-byte entry go together: 0x20 gives a count of 0 and leaves the
        // entry out.
        const uint8_t count = how & 0x20 ? 0 : 1;
        b.push_back(count);
        if (count)
            b.insert(b.end(), {uint8_t(how & 0x40 ? 1 : 0), uint8_t(how & 0x10 ? 2 : 1), 0});
    }
    return b;
}

void CPlayedInstrument::SendAnyMessage(CFuzzInput& in)
{
    SendBytes(AnyFrame(in));
}

void CPlayedInstrument::SendBrokenFrame(CFuzzInput& in)
{
    SendBytes(BrokenFrame(in));
}

// The port sends what a protocol encoded; a frame shorter than a header is put in place by
// the hook instead of a minimal one.
void CPlayedInstrument::SendBytes(Bytes bytes)
{
    constexpr uint32_t kMin = Holt::Port::CPortUSBBase::kMinFrameSize;
    Bytes buffer = bytes;
    if (bytes.size() < kMin) {
        // For a 3-byte frame, the port is given kMin zero bytes and the 3 real bytes wait in
        // m_rewrite until the link's hook calls Rewrite.
        buffer.assign(kMin, 0);
        m_rewrite = std::move(bytes);
    }
    CBitBuffer bits(buffer.data(), uint32_t(buffer.size() * 8));
    // Moves the position to the end, where encoding a message would have left it.
    bits.SetPos(uint32_t(buffer.size() * 8));
    // The control side serves as the way out for every protocol, because the bytes already form
    // the whole frame with its own protocol id.
    m_sides->ctrl.Send(bits);
    // Cleared so that the next frame goes out unchanged. The hook therefore has to run before Send
    // returns.
    m_rewrite.reset();
}

void CPlayedInstrument::Rewrite(TestSupport::CLoopbackFrame& frame)
{
    if (m_rewrite)
        frame.bytes = *m_rewrite;
}

// Starts from the model and lets the low two bits of `how` choose a variation; 0 keeps the model's
// values. Some bits serve twice: 0x07 keeps the image's version, raises its build by 1 to 3 and,
// as 7 >> 2 is 1, reports a buffer of 4118.
CDeviceInfo CPlayedInstrument::Record(CFuzzInput& in, uint16_t imageVersion, uint16_t imageBuild)
{
    CDeviceInfo info;
    info.productName = "Kelo Orbit 3";
    info.imageKind = uint16_t(m_model.updateMode ? Ctrl::IMAGE_KIND_UPDATE : Ctrl::IMAGE_KIND_OS);
    info.osVersion = m_model.osVersion;
    info.osBuild = m_model.osBuild;
    const uint8_t how = in.U8();
    switch (how & 3) {
    case 1: // what the image installs
        info.osVersion = imageVersion;
        info.osBuild = imageBuild;
        break;
    case 2: // anything
        info.osVersion = in.U16();
        info.osBuild = in.U16();
        info.imageKind = in.U16();
        info.buildKind = in.U16();
        break;
    case 3: // the image's version with another build, or the other way round
        // The added 1 ensures a real difference, and the cast wraps past 65535: a build of 65535
        // plus 1 becomes 0.
        info.osVersion = uint16_t(imageVersion + (how & 4 ? 0 : 1 + in.Below(3)));
        info.osBuild = uint16_t(imageBuild + (how & 4 ? 1 + in.Below(3) : 0));
        break;
    default:
        break;
    }
    // The send buffer it reports; the USB port hands out at most one transfer's worth.
    static constexpr uint32_t kBufferSizes[] = {49152, 4118, 4096, 64, 23, 22};
    uint32_t buffer = kBufferSizes[(how >> 2) % 6];
    if (how & 0x80)
        buffer = in.U16();
    info.vendorValue8 = buffer;
    return info;
}

bool CPlayedInstrument::Reboot()
{
    if (!m_rebootMode)
        return false;
    // Any mode other than the update image counts as the OS.
    m_model.updateMode = *m_rebootMode == Ctrl::IMAGE_KIND_UPDATE;
    // The install takes effect only on a start into the OS. After an accepted image of version
    // 135, a reboot into update mode still leaves 130 in the model with the install pending; the
    // next reboot into the OS makes it 135.
    if (!m_model.updateMode && m_model.installPending) {
        m_model.osVersion = m_model.pendingVersion;
        m_model.osBuild = m_model.pendingBuild;
        m_model.installPending = false;
    }
    // Using up the request makes a second call return false until the host asks again. Unanswered
    // requests do not survive the restart either.
    m_rebootMode.reset();
    m_pending.clear();
    return true;
}

} // namespace FuzzSupport
