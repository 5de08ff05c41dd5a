/*
 * Turns a received display frame into one call of a typed handler: Receive checks the version and
 * picks the message type by id, and Dispatch decodes the payload into that type and passes it on.
 */
#include "holt/protocol/ui/UIBase.h"

namespace Holt::Protocol::UI {

namespace {

// Msg is deduced from the handler's parameter, so a case label must name the same message as its
// handler. The message lives on the stack and ends once the handler returns.
template <typename Msg>
void Dispatch(CUIBase& protocol, CBitBuffer& buffer, void (CUIBase::*handler)(const Msg&))
{
    Msg msg(&protocol);
    if (msg.Decode(buffer) != 0)
        (protocol.*handler)(msg);
}

} // namespace

CUIBase::CUIBase(Port::CPortBase* port) : CProtocolBase(port, kVersion) { }

void CUIBase::Receive(CBitBuffer& buffer, const Port::CMsgHeader& header)
{
    if (header.version != kVersion)
        return;
    switch (header.messageId) {
    case CReqBegin::kId:
        Dispatch(*this, buffer, &CUIBase::OnReqBegin);
        break;
    case CAckBegin::kId:
        Dispatch(*this, buffer, &CUIBase::OnAckBegin);
        break;
    case CReqEnd::kId:
        Dispatch(*this, buffer, &CUIBase::OnReqEnd);
        break;
    case CAckEnd::kId:
        Dispatch(*this, buffer, &CUIBase::OnAckEnd);
        break;
    case CQryInfo::kId:
        Dispatch(*this, buffer, &CUIBase::OnQryInfo);
        break;
    case CRpyInfo::kId:
        Dispatch(*this, buffer, &CUIBase::OnRpyInfo);
        break;
    case CReqText::kId:
        Dispatch(*this, buffer, &CUIBase::OnReqText);
        break;
    case CReqProgress::kId:
        Dispatch(*this, buffer, &CUIBase::OnReqProgress);
        break;
    default:
        break; // not a message of this protocol
    }
}

} // namespace Holt::Protocol::UI
