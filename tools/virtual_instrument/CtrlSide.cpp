/*
 * Answers the control protocol's queries from the instrument's current state and faults, and acts
 * on or turns down its requests. Each handler first reports the request through Taken, and only
 * then asks about a refusal or a withheld reply. Queries and the serial request end in Reply;
 * reboot and boot requests send none.
 */
#include "tools/virtual_instrument/CtrlSide.h"

#include <cstdio>

#include "holt/protocol/it/ITBase.h"
#include "holt/protocol/ui/UIBase.h"

namespace VirtualOrbit {

namespace Ctrl = Holt::Protocol::Ctrl;
namespace IT = Holt::Protocol::IT;
namespace UI = Holt::Protocol::UI;

void CCtrlSide::OnQryVersion(const Ctrl::CQryVersion&)
{
    m.Taken("QryVersion");
    Ctrl::CRpyVersion reply(this);
    reply.imageKind = m.State().mode == EMode::Update ? Ctrl::IMAGE_KIND_UPDATE : Ctrl::IMAGE_KIND_OS;
    m.Reply(*this, reply);
}

// Both arrays are indexed by protocol id. Outside update mode only the control protocol itself is
// listed.
void CCtrlSide::OnQryProtocol(const Ctrl::CQryProtocol&)
{
    m.Taken("QryProtocol");
    const CInstrumentState& state = m.State();
    Ctrl::CRpyProtocol reply(this);
    reply.supported[kProtocolId] = true;
    reply.version[kProtocolId] = kVersion;
    if (state.mode == EMode::Update) {
        if (!state.faults.noImageTransfer) {
            reply.supported[IT::CITBase::kProtocolId] = true;
            reply.version[IT::CITBase::kProtocolId] = IT::CITBase::kClientVersion;
        }
        if (!state.faults.noDisplay) {
            reply.supported[UI::CUIBase::kProtocolId] = true;
            // The protocol stays listed as supported; only its version number changes.
            reply.version[UI::CUIBase::kProtocolId] =
                state.faults.displayVersion2 ? 2 : UI::CUIBase::kVersion;
        }
    }
    m.Reply(*this, reply);
}

void CCtrlSide::OnQryVersionSpec(const Ctrl::CQryVersionSpec& query)
{
    m.Taken("QryVersionSpec " + std::to_string(query.kind));
    const CInstrumentState& state = m.State();
    // A refusal, a fault or an unknown kind all leave this reply untouched. The mode plays no
    // part: either image can be asked about in either mode.
    Ctrl::CRpyVersionSpec reply(this); // kind 3: unknown
    if (!m.Refusal()) {
        if (query.kind == Ctrl::IMAGE_KIND_OS && state.os.installed && !state.faults.osVersionUnknown) {
            reply.kind = query.kind;
            reply.version = state.os.version;
            reply.build = state.os.build;
        } else if (query.kind == Ctrl::IMAGE_KIND_UPDATE && !state.faults.bootVersionUnknown) {
            reply.kind = query.kind;
            reply.version = kBootVersion;
            reply.build = kBootBuild;
        }
    }
    m.Reply(*this, reply);
}

void CCtrlSide::OnReqReboot(const Ctrl::CReqReboot& request)
{
    m.Taken("ReqReboot " + std::to_string(request.mode));
    // A reboot has no reply to hold back, so a no-reply fault drops the reboot itself. This is
    // tested before the mode.
    if (m.ReplyWithheld()) {
        m.State().Event("reboot request ignored");
    } else if (request.mode == Ctrl::IMAGE_KIND_OS || request.mode == Ctrl::IMAGE_KIND_UPDATE) {
        m.RebootAfter(request.mode);
    } else {
        m.State().Event("no firmware of image kind " + std::to_string(request.mode) +
                        " to reboot into; ignored");
    }
}

void CCtrlSide::OnReqBoot(const Ctrl::CReqBoot& request)
{
    m.Taken("ReqBoot");
    // The longest text takes 54 characters and the terminator, as the address prints as 8 digits.
    char text[64];
    std::snprintf(text, sizeof text, "no code was placed at 0x%08X; boot request ignored", request.address);
    m.State().Event(text);
}

void CCtrlSide::OnReqSetSerial(const Ctrl::CReqSetSerial&)
{
    m.Taken("ReqSetSerial");
    Ctrl::CAckSetSerial ack(this);
    // An injected refusal's number goes first; without one the answer is still a refusal.
    ack.result = uint8_t(m.Refusal().value_or(RESULT_UNSUPPORTED));
    m.Reply(*this, ack);
}

} // namespace VirtualOrbit
