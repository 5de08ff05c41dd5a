/*
 * Turns a received control frame into one typed handler call. Receive checks the version, picks
 * the message type by id and leaves decoding to Dispatch, which calls the handler only if the
 * payload was complete.
 */
#include "holt/protocol/ctrl/CtrlBase.h"

namespace Holt::Protocol::Ctrl {

CCtrlBase::CCtrlBase(Port::CPortBase* port) : CProtocolBase(port, kVersion) { }

// TMsg is deduced from the handler alone, so nothing ties it to the case label: a new case must
// name the same message in both places.
template <class TMsg> void CCtrlBase::Dispatch(CBitBuffer& buffer, void (CCtrlBase::*handler)(const TMsg&))
{
    TMsg msg(this);
    if (msg.Decode(buffer) != 0)
        (this->*handler)(msg);
}

void CCtrlBase::Receive(CBitBuffer& buffer, const Port::CMsgHeader& header)
{
    // Checked before the id, so no payload of another version is decoded.
    if (header.version != kVersion)
        return;
    switch (header.messageId) {
    case CQryVersion::kId:
        Dispatch(buffer, &CCtrlBase::OnQryVersion);
        break;
    case CRpyVersion::kId:
        Dispatch(buffer, &CCtrlBase::OnRpyVersion);
        break;
    case CQryProtocol::kId:
        Dispatch(buffer, &CCtrlBase::OnQryProtocol);
        break;
    case CRpyProtocol::kId:
        Dispatch(buffer, &CCtrlBase::OnRpyProtocol);
        break;
    case CReqReboot::kId:
        Dispatch(buffer, &CCtrlBase::OnReqReboot);
        break;
    case CReqBoot::kId:
        Dispatch(buffer, &CCtrlBase::OnReqBoot);
        break;
    case CQryVersionSpec::kId:
        Dispatch(buffer, &CCtrlBase::OnQryVersionSpec);
        break;
    case CRpyVersionSpec::kId:
        Dispatch(buffer, &CCtrlBase::OnRpyVersionSpec);
        break;
    case CReqSetSerial::kId:
        Dispatch(buffer, &CCtrlBase::OnReqSetSerial);
        break;
    case CAckSetSerial::kId:
        Dispatch(buffer, &CCtrlBase::OnAckSetSerial);
        break;
    default:
        break;
    }
}

} // namespace Holt::Protocol::Ctrl
