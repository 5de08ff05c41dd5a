/*
 * Plays the instrument's end of a loopback link so that the update engine can be tested without
 * hardware. Three handlers, one per protocol, take the host's messages; those that may be answered
 * pass through Answer, which logs, counts and applies the scripted faults, before a reply is built
 * from the script. The handlers hold only a reference to their owner, so the received bytes, the
 * declared length and the verdict on the transfer live there, where Reboot reads them to decide
 * which version comes back. A transfer has to run begin, data, end, because each step relies on
 * what the one before it stored.
 */
#include "engine/tests/ScriptedInstrument.h"

#include <algorithm>

#include "holt/port/Checksum.h"
#include "holt/protocol/ctrl/CtrlMessages.h"
#include "holt/protocol/it/ITMessages.h"
#include "holt/protocol/ui/UIMessages.h"
#include "image/BinFile.h"
#include "image/CabFile.h"
#include "tools/ignoring_sides/IgnoringCtrl.h"
#include "tools/ignoring_sides/IgnoringIT.h"
#include "tools/ignoring_sides/IgnoringUI.h"

namespace EngineTest {

namespace Ctrl = Holt::Protocol::Ctrl;
namespace IT = Holt::Protocol::IT;
namespace UI = Holt::Protocol::UI;

namespace {

// Encodes a reply into a buffer of its own and sends it.
void SendReply(Holt::Port::CProtocolBase& protocol, Holt::Port::CMsgBase& msg)
{
    static std::vector<uint8_t> buffer(0xC000); // reused: replies are sent one at a time
    CBitBuffer bits(buffer.data(), uint32_t(buffer.size() * 8));
    // When Encode returns 0 nothing is sent, which the host sees as silence, just like a scripted
    // fault with result 0.
    if (msg.Encode(bits) != 0)
        protocol.Send(bits);
}

} // namespace

class CScriptedInstrument::CCtrl final : public IgnoringSides::CIgnoringCtrl
{
public:
    CCtrl(CScriptedInstrument& owner) : CIgnoringCtrl(&owner.m_link.Instrument()), m_owner(owner) { }

    void OnQryVersion(const Ctrl::CQryVersion&) override
    {
        uint32_t result = 0;
        // This reply carries no result, so a fault with a non-zero result changes nothing here;
        // only result 0 has an effect, by suppressing the reply. The other two queries of this
        // class and the image-transfer QryInfo behave the same way.
        if (!m_owner.Answer("QryVersion", "QryVersion", result))
            return;
        Ctrl::CRpyVersion reply(this);
        reply.imageKind = m_owner.m_script.runningKind;
        SendReply(*this, reply);
    }
    void OnQryProtocol(const Ctrl::CQryProtocol&) override
    {
        uint32_t result = 0;
        if (!m_owner.Answer("QryProtocol", "QryProtocol", result))
            return;
        const auto& s = m_owner.m_script;
        Ctrl::CRpyProtocol reply(this);
        reply.supported[Ctrl::CCtrlBase::kProtocolId] = true;
        // While the OS runs only the control protocol is listed, so the host has to reboot the
        // instrument into update mode before it finds the other two.
        if (s.runningKind == Ctrl::IMAGE_KIND_UPDATE) {
            reply.supported[IT::CITBase::kProtocolId] = s.speaksImageTransfer;
            reply.version[IT::CITBase::kProtocolId] = IT::CITBase::kClientVersion;
            if (s.display != CInstrumentScript::EDisplay::None) {
                const bool version2 = s.display == CInstrumentScript::EDisplay::Version2;
                reply.supported[UI::CUIBase::kProtocolId] = true;
                reply.version[UI::CUIBase::kProtocolId] = version2 ? 2 : UI::CUIBase::kVersion;
            }
        }
        SendReply(*this, reply);
    }
    void OnQryVersionSpec(const Ctrl::CQryVersionSpec& query) override
    {
        uint32_t result = 0;
        // Faults are counted under the name without the kind. If kinds 0 and 4 are asked in turn,
        // occurrence 1 is the query for kind 4.
        if (!m_owner.Answer("QryVersionSpec", "QryVersionSpec " + std::to_string(query.kind), result))
            return;
        const auto& s = m_owner.m_script;
        Ctrl::CRpyVersionSpec reply(this);
        // Any kind other than the OS gets the boot values. An unknown version changes only the
        // kind; version and build are still filled in.
        const bool os = query.kind == Ctrl::IMAGE_KIND_OS;
        const bool unknown = os ? s.osVersionUnknown : s.bootVersionUnknown;
        reply.kind = unknown ? Ctrl::CRpyVersionSpec::kKindUnknown : query.kind;
        reply.version = os ? s.osVersion : s.bootVersion;
        reply.build = os ? s.osBuild : s.bootBuild;
        SendReply(*this, reply);
    }
    void OnReqReboot(const Ctrl::CReqReboot& request) override
    {
        // Logged directly rather than through Answer, so faults cannot be scripted for this
        // request. No reply is sent: the host sees the instrument leave the bus instead.
        m_owner.m_log.push_back("ReqReboot " + std::to_string(request.mode));
        m_owner.Reboot(request.mode);
    }
    void OnReqBoot(const Ctrl::CReqBoot&) override { m_owner.m_log.push_back("ReqBoot"); }
    void OnReqSetSerial(const Ctrl::CReqSetSerial&) override { m_owner.m_log.push_back("ReqSetSerial"); }

private:
    CScriptedInstrument& m_owner;
};

class CScriptedInstrument::CIT final : public IgnoringSides::CIgnoringIT
{
public:
    CIT(CScriptedInstrument& owner) : CIgnoringIT(&owner.m_link.Instrument(), 1), m_owner(owner) { }

    void OnQryInfo(const IT::CQryInfo&) override
    {
        uint32_t result = 0;
        if (!m_owner.Answer("QryInfo", "QryInfo", result))
            return;
        const auto& s = m_owner.m_script;
        IT::CRpyInfo reply(this);
        reply.tables[0].count = s.tableCount;
        // The count goes out as scripted, but only kMaxEntries entries are filled, which keeps the
        // loop inside the table. All filled entries describe the same memory.
        for (uint32_t i = 0; i < std::min<uint32_t>(s.tableCount, IT::CRpyInfo::kMaxEntries); ++i)
            reply.tables[0].entries[i] = {s.memoryStart, s.memorySpan, s.blockSize};
        SendReply(*this, reply);
    }
    void OnReqErase(const IT::CReqErase& request) override
    {
        uint32_t result = 0;
        if (!m_owner.Answer("ReqErase", "ReqErase " + std::to_string(request.block), result))
            return;
        const auto& s = m_owner.m_script;
        // A scripted result takes precedence over these checks. The zero test must come before the
        // division. With the default span 0x00400000 and block size 4096 there are 1024 blocks, so
        // 1023 is accepted and 1024 gets result 3.
        if (result == 0 && (request.target != IT::TARGET_OS_MEMORY || s.blockSize == 0 ||
                            request.block >= s.memorySpan / s.blockSize))
            result = 3;
        // Counts accepted requests, not distinct blocks: erasing block 3 twice adds two.
        if (result == 0)
            ++m_owner.m_erased;
        Ack<IT::CAckErase>(result);
    }
    void OnReqXfrBegin(const IT::CReqXfrBegin& request) override
    {
        uint32_t result = 0;
        if (!m_owner.Answer("ReqXfrBegin", "ReqXfrBegin " + std::to_string(request.length), result))
            return;
        const auto& s = m_owner.m_script;
        if (result == 0 && (request.target != IT::TARGET_OS_MEMORY || request.address != s.memoryStart))
            result = 4;
        // The previous transfer is forgotten even when this request is refused, so a later restart
        // cannot install old data.
        m_owner.m_received.clear();
        // Only the reservation is limited, to 64 MiB. A larger declared length is still accepted,
        // and the vector then grows as data arrives.
        if (request.length <= 0x4000000)
            m_owner.m_received.reserve(request.length);
        m_owner.m_declared = request.length;
        m_owner.m_verified = false;
        Ack<IT::CAckXfrBegin>(result);
    }
    void OnReqXfrData(const IT::CReqXfrData& request) override
    {
        uint32_t result = 0;
        if (!m_owner.Answer("ReqXfrData", "ReqXfrData " + std::to_string(request.length), result))
            return;
        auto& received = m_owner.m_received;
        // A block that would pass the declared length is refused whole. With 10000 declared and
        // 8192 received, another 4096 makes 12288 and gets result 5, with nothing appended.
        if (result == 0 && received.size() + request.length > m_owner.m_declared)
            result = 5;
        if (result == 0)
            received.insert(received.end(), request.data, request.data + request.length);
        Ack<IT::CAckXfrData>(result);
    }
    void OnReqXfrEnd(const IT::CReqXfrEnd& request) override
    {
        uint32_t result = 0;
        if (!m_owner.Answer("ReqXfrEnd", "ReqXfrEnd", result))
            return;
        const auto& received = m_owner.m_received;
        m_owner.m_closingChecksum = request.checksum;
        // The verdict is stored whatever result is scripted: intact data with a faulted end is
        // still installed by a later restart. If the end is left unanswered, this line is not
        // reached and the transfer stays unverified.
        m_owner.m_verified = received.size() == m_owner.m_declared &&
                             Checksum16(received.data(), received.size(), 0) == request.checksum;
        if (result == 0 && !m_owner.m_verified)
            result = 6;
        Ack<IT::CAckXfrEnd>(result);
    }
    void OnReqReset(const IT::CReqReset&) override { m_owner.m_log.push_back("ReqReset"); }

private:
    template <typename TAck> void Ack(uint32_t result)
    {
        TAck ack(this);
        ack.result = result;
        SendReply(*this, ack);
    }

    CScriptedInstrument& m_owner;
};

class CScriptedInstrument::CUI final : public IgnoringSides::CIgnoringUI
{
public:
    CUI(CScriptedInstrument& owner) : CIgnoringUI(&owner.m_link.Instrument()), m_owner(owner) { }

    void OnQryInfo(const UI::CQryInfo&) override
    {
        uint32_t result = 0;
        if (!m_owner.Answer("UI.QryInfo", "UI.QryInfo", result))
            return;
        UI::CRpyInfo reply(this);
        const auto display = m_owner.m_script.display;
        // Refuses wins over a scripted fault, giving result 1 even where the fault asks for
        // another value.
        reply.result = display == CInstrumentScript::EDisplay::Refuses ? 1 : result;
        reply.count = 1;
        if (display == CInstrumentScript::EDisplay::ProgressOnly)
            reply.elements[0] = {1, 2, 0};
        else
            reply.elements[0] = {0, 0, 0};
        SendReply(*this, reply);
    }
    void OnReqBegin(const UI::CReqBegin&) override
    {
        uint32_t result = 0;
        if (!m_owner.Answer("UI.ReqBegin", "UI.ReqBegin", result))
            return;
        UI::CAckBegin ack(this);
        ack.result = result;
        SendReply(*this, ack);
    }
    void OnReqEnd(const UI::CReqEnd&) override
    {
        uint32_t result = 0;
        if (!m_owner.Answer("UI.ReqEnd", "UI.ReqEnd", result))
            return;
        UI::CAckEnd ack(this);
        ack.result = result;
        SendReply(*this, ack);
    }
    void OnReqText(const UI::CReqText& request) override
    {
        // Text and progress get no acknowledgement and bypass Answer, so they can be neither
        // faulted nor counted.
        m_owner.m_log.push_back(std::string("UI.ReqText ") + request.text);
    }
    void OnReqProgress(const UI::CReqProgress& request) override
    {
        m_owner.m_log.push_back("UI.ReqProgress " + std::to_string(request.percent) + " mode " +
                                std::to_string(request.mode));
    }

private:
    CScriptedInstrument& m_owner;
};

CScriptedInstrument::CScriptedInstrument(TestSupport::CLoopbackLink& link, CInstrumentScript script,
                                         uint32_t bufferSize)
    : m_link(link), m_script(std::move(script)), m_bufferSize(bufferSize)
{
    // Each handler's constructor takes the port from m_link, so the link must already be bound.
    // The link must also outlive this object, whose destructor uses it again.
    m_ctrl = new CCtrl(*this);
    m_it = new CIT(*this);
    m_ui = new CUI(*this);
    auto& port = m_link.Instrument();
    port.Register(m_ctrl);
    port.Register(m_it);
    port.Register(m_ui);
}

CScriptedInstrument::~CScriptedInstrument()
{
    auto& port = m_link.Instrument();
    // Unregistered before deletion, so that the port is not left with pointers to destroyed
    // handlers.
    port.Unregister(m_ctrl);
    port.Unregister(m_it);
    port.Unregister(m_ui);
    delete m_ctrl;
    delete m_it;
    delete m_ui;
}

void CScriptedInstrument::UpdateHostRecord()
{
    CDeviceInfo info(0);
    info.processor = 0;
    info.productId = 37;
    info.imageKind = uint16_t(m_script.runningKind);
    info.osVersion = m_script.osVersion;
    info.osBuild = m_script.osBuild;
    const bool updateMode = m_script.runningKind == Ctrl::IMAGE_KIND_UPDATE;
    // A zero override falls back to the constructor's size: with 30 there and no override, both
    // modes report 30.
    info.vendorValue8 =
        updateMode && m_script.updateModeBufferSize ? m_script.updateModeBufferSize : m_bufferSize;
    info.productName = "Kelo Orbit 3";
    m_link.Host().SetDeviceInfo(info);
}

void CScriptedInstrument::PlugIn()
{
    // The record must be in place before the link connects, or the host would meet the arrival
    // with a stale one.
    UpdateHostRecord();
    m_link.Connect();
}

void CScriptedInstrument::Reboot(uint32_t mode)
{
    // Everything here is queued, so the mode changes only after the disconnection and the new
    // record is written before the reconnection. The queued calls capture this object, which must
    // still exist when they run.
    m_link.QueueDisconnect();
    m_link.QueueCall([this, mode] {
        if (mode == Ctrl::IMAGE_KIND_UPDATE) {
            if (!m_script.staysInOsAfterReboot)
                m_script.runningKind = Ctrl::IMAGE_KIND_UPDATE;
            return;
        }
        m_script.runningKind = Ctrl::IMAGE_KIND_OS;
        // Each early return ends only this step: the instrument still comes back, with its old
        // version and build.
        if (!m_verified)
            return;
        // Install what came: the new OS is entry 0 of the received container.
        CCabFile cab(m_received.data(), uint32_t(m_received.size()));
        if (!cab.IsValid() || !cab.IsOccupied(0))
            return;
        CBinFile bin(m_received.data() + cab.GetEntryOffset(0), cab.GetEntryLength(0));
        if (!bin.Validate())
            return;
        // Computed from the image each time, so repeated restarts do not add the delta up. Build 7
        // with a delta of 1 becomes 8.
        m_script.osVersion = bin.GetVersion();
        m_script.osBuild = uint16_t(bin.GetBuild() + m_script.buildAfterRestartDelta);
    });
    m_link.QueueCall([this] { UpdateHostRecord(); });
    m_link.QueueConnect();
}

bool CScriptedInstrument::Answer(const std::string& name, const std::string& entry, uint32_t& result)
{
    // Logged before the faults are looked at, so requests left unanswered show up too.
    m_log.push_back(entry);
    // Counting starts at 0 and carries on across reboots and reconnections.
    const int occurrence = m_seen[name]++;
    // If several faults match, the last non-zero result wins, unless a silent one is met, which
    // ends the search. Without a match the caller's result stays as it was.
    for (const auto& fault : m_script.faults) {
        if (fault.request != name || fault.occurrence != occurrence)
            continue;
        if (fault.result == 0)
            return false;
        result = fault.result;
    }
    return true;
}

Holt::Protocol::Ctrl::CCtrlBase& CScriptedInstrument::CtrlSide()
{
    return *m_ctrl;
}

Holt::Protocol::IT::CITBase& CScriptedInstrument::ITSide()
{
    return *m_it;
}

Holt::Protocol::UI::CUIBase& CScriptedInstrument::UISide()
{
    return *m_ui;
}

void CScriptedInstrument::Send(Holt::Port::CMsgBase& msg)
{
    // Goes around the script and the log. The message must be bound to a protocol, since the
    // pointer is dereferenced unchecked.
    SendReply(*msg.GetProtocol(), msg);
}

std::vector<std::string> CScriptedInstrument::Requests(const std::string& prefix) const
{
    std::vector<std::string> out;
    for (const auto& entry : m_log)
        if (entry.rfind(prefix, 0) == 0)
            out.push_back(entry);
    return out;
}

} // namespace EngineTest
