#include "holt/protocol/ui/UIMessages.h"

#include <algorithm>
#include <cstring>

#include "holt/port/MsgBody.h"
#include "holt/port/PortTypes.h"
#include "holt/protocol/ui/UIBase.h"

namespace Holt::Protocol::UI {

namespace {

// The body of a received message, its header read first.
Port::CMsgBody ReadBody(Port::CMsgBase& msg, CBitBuffer& buffer, uint32_t id)
{
    Port::CMsgHeader header;
    msg.ReadHeader(buffer, id, &header);
    return Port::CMsgBody(buffer, header);
}

void Begin(Port::CMsgBase& msg, CBitBuffer& buffer, uint32_t id)
{
    buffer.SetPos(0);
    bool septet = false; // no septet form: the same bytes either way
    msg.WriteHeader(buffer, id, &septet);
}

uint32_t EncodeEmpty(Port::CMsgBase& msg, CBitBuffer& buffer, uint32_t id)
{
    Begin(msg, buffer, id);
    return Port::FinishEncode(msg, buffer);
}

uint32_t DecodeEmpty(Port::CMsgBase& msg, CBitBuffer& buffer, uint32_t id)
{
    Port::CMsgBody body = ReadBody(msg, buffer, id);
    return body.Finish(msg);
}

uint32_t EncodeResult(Port::CMsgBase& msg, CBitBuffer& buffer, uint32_t id, uint32_t result)
{
    Begin(msg, buffer, id);
    buffer.Write32(result);
    return Port::FinishEncode(msg, buffer);
}

uint32_t DecodeResult(Port::CMsgBase& msg, CBitBuffer& buffer, uint32_t id, uint32_t& result)
{
    Port::CMsgBody body = ReadBody(msg, buffer, id);
    if (!body.Holds(4))
        return 0;
    result = buffer.Read32();
    return body.Finish(msg);
}

// The three leading bytes of CReqText and CReqProgress.
void WriteTarget(CBitBuffer& buffer, uint32_t element, uint32_t mode, uint32_t reserved)
{
    buffer.Write8(uint8_t(element));
    buffer.Write8(uint8_t(mode));
    buffer.Write8(uint8_t(reserved));
}

void ReadTarget(CBitBuffer& buffer, uint32_t& element, uint32_t& mode, uint32_t& reserved)
{
    element = buffer.Read8();
    mode = buffer.Read8();
    reserved = buffer.Read8();
}

} // namespace

CReqBegin::CReqBegin(CUIBase* protocol) : CMsgBase(protocol) { }
uint32_t CReqBegin::Encode(CBitBuffer& buffer)
{
    return EncodeEmpty(*this, buffer, kId);
}
uint32_t CReqBegin::Decode(CBitBuffer& buffer)
{
    return DecodeEmpty(*this, buffer, kId);
}

CAckBegin::CAckBegin(CUIBase* protocol) : CMsgBase(protocol) { }
uint32_t CAckBegin::Encode(CBitBuffer& buffer)
{
    return EncodeResult(*this, buffer, kId, result);
}
uint32_t CAckBegin::Decode(CBitBuffer& buffer)
{
    return DecodeResult(*this, buffer, kId, result);
}

CReqEnd::CReqEnd(CUIBase* protocol) : CMsgBase(protocol) { }
uint32_t CReqEnd::Encode(CBitBuffer& buffer)
{
    return EncodeEmpty(*this, buffer, kId);
}
uint32_t CReqEnd::Decode(CBitBuffer& buffer)
{
    return DecodeEmpty(*this, buffer, kId);
}

CAckEnd::CAckEnd(CUIBase* protocol) : CMsgBase(protocol) { }
uint32_t CAckEnd::Encode(CBitBuffer& buffer)
{
    return EncodeResult(*this, buffer, kId, result);
}
uint32_t CAckEnd::Decode(CBitBuffer& buffer)
{
    return DecodeResult(*this, buffer, kId, result);
}

CQryInfo::CQryInfo(CUIBase* protocol) : CMsgBase(protocol) { }
uint32_t CQryInfo::Encode(CBitBuffer& buffer)
{
    return EncodeEmpty(*this, buffer, kId);
}
uint32_t CQryInfo::Decode(CBitBuffer& buffer)
{
    return DecodeEmpty(*this, buffer, kId);
}

CRpyInfo::CRpyInfo(CUIBase* protocol) : CMsgBase(protocol) { }

uint32_t CRpyInfo::Encode(CBitBuffer& buffer)
{
    Begin(*this, buffer, kId);
    buffer.Write32(result);
    buffer.Write8(uint8_t(count));
    const uint32_t n = std::min(count, kMaxElements);
    for (uint32_t i = 0; i < n; ++i) {
        buffer.Write8(uint8_t(elements[i].kind));
        buffer.Write8(uint8_t(elements[i].param1));
        buffer.Write8(uint8_t(elements[i].param2));
    }
    return Port::FinishEncode(*this, buffer);
}

uint32_t CRpyInfo::Decode(CBitBuffer& buffer)
{
    Port::CMsgBody body = ReadBody(*this, buffer, kId);
    if (!body.Holds(5))
        return 0;
    result = buffer.Read32();
    count = std::min<uint32_t>(buffer.Read8(), kMaxElements);
    if (!body.Holds(uint64_t(count) * 3))
        return 0;
    for (uint32_t i = 0; i < kMaxElements; ++i) {
        Element e;
        if (i < count) {
            e.kind = buffer.Read8();
            e.param1 = buffer.Read8();
            e.param2 = buffer.Read8();
        }
        elements[i] = e;
    }
    return body.Finish(*this);
}

CReqText::CReqText(CUIBase* protocol) : CMsgBase(protocol) { }

void CReqText::SetText(std::string_view value)
{
    const size_t n = std::min<size_t>(value.size(), kMaxSent);
    std::memcpy(text, value.data(), n);
    text[n] = '\0';
}

std::string_view CReqText::GetText() const
{
    return std::string_view(text, strnlen(text, kMaxSent));
}

uint32_t CReqText::Encode(CBitBuffer& buffer)
{
    Begin(*this, buffer, kId);
    WriteTarget(buffer, element, mode, reserved);
    const std::string_view value = GetText();
    buffer.Write32(uint32_t(value.size()));
    for (char c : value)
        buffer.Write8(uint8_t(c));
    return Port::FinishEncode(*this, buffer);
}

uint32_t CReqText::Decode(CBitBuffer& buffer)
{
    Port::CMsgBody body = ReadBody(*this, buffer, kId);
    if (!body.Holds(7))
        return 0;
    ReadTarget(buffer, element, mode, reserved);
    const uint32_t length = buffer.Read32();
    // The whole counted text belongs to the message, also the part not kept.
    if (!body.Holds(length))
        return 0;
    const uint32_t kept = std::min(length, kMaxKept);
    for (uint32_t i = 0; i < kept; ++i)
        text[i] = char(buffer.Read8());
    text[kept] = '\0';
    return body.Finish(*this);
}

CReqProgress::CReqProgress(CUIBase* protocol) : CMsgBase(protocol) { }

uint32_t CReqProgress::Encode(CBitBuffer& buffer)
{
    Begin(*this, buffer, kId);
    WriteTarget(buffer, element, mode, reserved);
    buffer.Write8(uint8_t(percent));
    return Port::FinishEncode(*this, buffer);
}

uint32_t CReqProgress::Decode(CBitBuffer& buffer)
{
    Port::CMsgBody body = ReadBody(*this, buffer, kId);
    if (!body.Holds(4))
        return 0;
    ReadTarget(buffer, element, mode, reserved);
    percent = buffer.Read8();
    return body.Finish(*this);
}

} // namespace Holt::Protocol::UI
