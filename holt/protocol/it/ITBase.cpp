/*
 * Turns a received image-transfer frame into one typed handler call, for requests and answers
 * alike. Receive filters on the version and selects by message id; Dispatch builds the message on
 * the stack, decodes it and calls the handler only on a nonzero length. Nothing is kept between
 * frames, so the order of a transfer is left to the derived class.
 */
#include "holt/protocol/it/ITBase.h"

namespace Holt::Protocol::IT {

CITBase::CITBase(Port::CPortBase* port, uint32_t version) : CProtocolBase(port, version) { }

// The handler's parameter type selects the message to decode, so each case must pair an id with
// the handler of that same message.
template <class TMsg> void CITBase::Dispatch(CBitBuffer& buffer, void (CITBase::*handler)(const TMsg&))
{
    TMsg msg(this);
    if (msg.Decode(buffer) != 0)
        (this->*handler)(msg);
}

void CITBase::Receive(CBitBuffer& buffer, const Port::CMsgHeader& header)
{
    // The limit is kMaxVersion, not the version given to the constructor: a client built with
    // version 1 still receives frames of version 2.
    if (header.version > kMaxVersion)
        return;
    // Requests have even ids and each answer the next odd one, such as 4 and 5 for a data block.
    switch (header.messageId) {
    case CQryInfo::kId:
        Dispatch(buffer, &CITBase::OnQryInfo);
        break;
    case CRpyInfo::kId:
        Dispatch(buffer, &CITBase::OnRpyInfo);
        break;
    case CReqXfrBegin::kId:
        Dispatch(buffer, &CITBase::OnReqXfrBegin);
        break;
    case CAckXfrBegin::kId:
        Dispatch(buffer, &CITBase::OnAckXfrBegin);
        break;
    case CReqXfrData::kId:
        Dispatch(buffer, &CITBase::OnReqXfrData);
        break;
    case CAckXfrData::kId:
        Dispatch(buffer, &CITBase::OnAckXfrData);
        break;
    case CReqXfrEnd::kId:
        Dispatch(buffer, &CITBase::OnReqXfrEnd);
        break;
    case CAckXfrEnd::kId:
        Dispatch(buffer, &CITBase::OnAckXfrEnd);
        break;
    case CReqErase::kId:
        Dispatch(buffer, &CITBase::OnReqErase);
        break;
    case CAckErase::kId:
        Dispatch(buffer, &CITBase::OnAckErase);
        break;
    case CReqReset::kId:
        Dispatch(buffer, &CITBase::OnReqReset);
        break;
    case CAckReset::kId:
        Dispatch(buffer, &CITBase::OnAckReset);
        break;
    case CReqChecksum::kId:
        Dispatch(buffer, &CITBase::OnReqChecksum);
        break;
    case CRpyChecksum::kId:
        Dispatch(buffer, &CITBase::OnRpyChecksum);
        break;
    case CReqMemDump::kId:
        Dispatch(buffer, &CITBase::OnReqMemDump);
        break;
    case CAckMemDump::kId:
        Dispatch(buffer, &CITBase::OnAckMemDump);
        break;
    case CReqMemWrite::kId:
        Dispatch(buffer, &CITBase::OnReqMemWrite);
        break;
    case CAckMemWrite::kId:
        Dispatch(buffer, &CITBase::OnAckMemWrite);
        break;
    case CReqUpdRefChecksum::kId:
        Dispatch(buffer, &CITBase::OnReqUpdRefChecksum);
        break;
    case CAckUpdRefChecksum::kId:
        Dispatch(buffer, &CITBase::OnAckUpdRefChecksum);
        break;
    default:
        break;
    }
}

} // namespace Holt::Protocol::IT
