#include "holt/protocol/ctrl/CtrlMessages.h"

#include "holt/port/MsgBody.h"
#include "holt/port/Septets.h"
#include "holt/protocol/ctrl/CtrlBase.h"

namespace Holt::Protocol::Ctrl {

using Port::CMsgBody;
using Port::FinishEncode;
using Port::ReadSeptets16Masked;
using Port::ReadSeptets32Masked;
using Port::WriteSeptets16;
using Port::WriteSeptets32;

// ---- CQryVersion

CQryVersion::CQryVersion(CCtrlBase* protocol) : CMsgBase(protocol) { }

uint32_t CQryVersion::Encode(CBitBuffer& buffer)
{
    WriteHeader(buffer, kId, nullptr);
    return FinishEncode(*this, buffer);
}

uint32_t CQryVersion::Decode(CBitBuffer& buffer)
{
    Port::CMsgHeader header;
    ReadHeader(buffer, kId, &header);
    CMsgBody body(buffer, header);
    return body.Finish(*this);
}

// ---- CRpyVersion

CRpyVersion::CRpyVersion(CCtrlBase* protocol) : CMsgBase(protocol) { }

uint32_t CRpyVersion::Encode(CBitBuffer& buffer)
{
    bool septet = false;
    WriteHeader(buffer, kId, &septet);
    if (septet) {
        buffer.Write8(info0 & 0x7F);
        buffer.Write8(info1 & 0x7F);
        WriteSeptets16(buffer, info2);
        buffer.Write8(uint8_t(imageKind & 0x7F));
        buffer.Write8(uint8_t(info4 & 0x7F));
        WriteSeptets16(buffer, info5);
        WriteSeptets16(buffer, info6);
        WriteSeptets32(buffer, info7);
    } else {
        buffer.Write8(info0);
        buffer.Write8(info1);
        buffer.Write16(info2);
        buffer.Write8(uint8_t(imageKind));
        buffer.Write8(uint8_t(info4));
        buffer.Write16(info5);
        buffer.Write16(info6);
        buffer.Write32(info7);
    }
    return FinishEncode(*this, buffer);
}

uint32_t CRpyVersion::Decode(CBitBuffer& buffer)
{
    Port::CMsgHeader header;
    ReadHeader(buffer, kId, &header);
    CMsgBody body(buffer, header);
    if (header.septet) {
        if (!body.Holds(18))
            return 0;
        info0 = buffer.Read8();
        info1 = buffer.Read8();
        info2 = ReadSeptets16Masked(buffer);
        imageKind = buffer.Read8();
        info4 = buffer.Read8();
        info5 = ReadSeptets16Masked(buffer);
        info6 = ReadSeptets16Masked(buffer);
        info7 = ReadSeptets32Masked(buffer);
    } else {
        if (!body.Holds(14))
            return 0;
        info0 = buffer.Read8();
        info1 = buffer.Read8();
        info2 = buffer.Read16();
        imageKind = buffer.Read8();
        info4 = buffer.Read8();
        info5 = buffer.Read16();
        info6 = buffer.Read16();
        info7 = buffer.Read32();
    }
    return body.Finish(*this);
}

// ---- CQryProtocol

CQryProtocol::CQryProtocol(CCtrlBase* protocol) : CMsgBase(protocol) { }

uint32_t CQryProtocol::Encode(CBitBuffer& buffer)
{
    WriteHeader(buffer, kId, nullptr);
    return FinishEncode(*this, buffer);
}

uint32_t CQryProtocol::Decode(CBitBuffer& buffer)
{
    Port::CMsgHeader header;
    ReadHeader(buffer, kId, &header);
    CMsgBody body(buffer, header);
    return body.Finish(*this);
}

// ---- CRpyProtocol

CRpyProtocol::CRpyProtocol(CCtrlBase* protocol) : CMsgBase(protocol) { }

bool CRpyProtocol::IsSupported(uint32_t id) const
{
    return id < Port::kPortSlotCount && supported[id];
}

uint32_t CRpyProtocol::GetVersion(uint32_t id) const
{
    return id < Port::kPortSlotCount ? version[id] : 0;
}

uint32_t CRpyProtocol::Encode(CBitBuffer& buffer)
{
    WriteHeader(buffer, kId, nullptr);
    // The count is known only after the pairs: write a placeholder and poke it.
    const uint32_t countPos = buffer.GetPos();
    buffer.Write8(0);
    uint32_t count = 0;
    for (uint32_t id = 0; id < Port::kPortSlotCount; ++id) {
        if (!supported[id])
            continue;
        buffer.Write8(uint8_t(id));
        buffer.Write8(uint8_t(version[id]));
        ++count;
    }
    buffer.PokeBits(countPos, count, 8);
    return FinishEncode(*this, buffer);
}

uint32_t CRpyProtocol::Decode(CBitBuffer& buffer)
{
    Port::CMsgHeader header;
    ReadHeader(buffer, kId, &header);
    CMsgBody body(buffer, header);
    for (bool& flag : supported)
        flag = false;
    if (!body.Holds(1))
        return 0;
    const uint32_t count = buffer.Read8();
    if (!body.Holds(uint64_t(count) * 2))
        return 0;
    for (uint32_t k = 0; k < count; ++k) {
        const uint32_t id = buffer.Read8();
        const uint32_t v = buffer.Read8();
        if (id < Port::kPortSlotCount) {
            supported[id] = true;
            version[id] = v;
        }
    }
    return body.Finish(*this);
}

// ---- CReqReboot

CReqReboot::CReqReboot(CCtrlBase* protocol) : CMsgBase(protocol) { }

uint32_t CReqReboot::Encode(CBitBuffer& buffer)
{
    WriteHeader(buffer, kId, nullptr);
    buffer.Write8(mode & 0x7F);
    return FinishEncode(*this, buffer);
}

uint32_t CReqReboot::Decode(CBitBuffer& buffer)
{
    Port::CMsgHeader header;
    ReadHeader(buffer, kId, &header);
    CMsgBody body(buffer, header);
    if (!body.Holds(1))
        return 0;
    mode = buffer.Read8();
    return body.Finish(*this);
}

// ---- CReqBoot

CReqBoot::CReqBoot(CCtrlBase* protocol) : CMsgBase(protocol) { }

uint32_t CReqBoot::Encode(CBitBuffer& buffer)
{
    bool septet = false;
    WriteHeader(buffer, kId, &septet);
    if (septet)
        WriteSeptets32(buffer, address);
    else
        buffer.Write32(address);
    return FinishEncode(*this, buffer);
}

uint32_t CReqBoot::Decode(CBitBuffer& buffer)
{
    Port::CMsgHeader header;
    ReadHeader(buffer, kId, &header);
    CMsgBody body(buffer, header);
    if (!body.Holds(header.septet ? 5 : 4))
        return 0;
    address = header.septet ? ReadSeptets32Masked(buffer) : buffer.Read32();
    return body.Finish(*this);
}

// ---- CQryVersionSpec

CQryVersionSpec::CQryVersionSpec(CCtrlBase* protocol) : CMsgBase(protocol) { }

uint32_t CQryVersionSpec::Encode(CBitBuffer& buffer)
{
    WriteHeader(buffer, kId, nullptr);
    buffer.Write8(kind);
    return FinishEncode(*this, buffer);
}

uint32_t CQryVersionSpec::Decode(CBitBuffer& buffer)
{
    Port::CMsgHeader header;
    ReadHeader(buffer, kId, &header);
    CMsgBody body(buffer, header);
    if (!body.Holds(1))
        return 0;
    kind = buffer.Read8();
    return body.Finish(*this);
}

// ---- CRpyVersionSpec

CRpyVersionSpec::CRpyVersionSpec(CCtrlBase* protocol) : CMsgBase(protocol) { }

uint32_t CRpyVersionSpec::Encode(CBitBuffer& buffer)
{
    bool septet = false;
    WriteHeader(buffer, kId, &septet);
    buffer.Write8(uint8_t(kind));
    if (septet) {
        WriteSeptets16(buffer, version);
        WriteSeptets16(buffer, build);
    } else {
        buffer.Write16(version);
        buffer.Write16(build);
    }
    return FinishEncode(*this, buffer);
}

uint32_t CRpyVersionSpec::Decode(CBitBuffer& buffer)
{
    Port::CMsgHeader header;
    ReadHeader(buffer, kId, &header);
    CMsgBody body(buffer, header);
    if (!body.Holds(header.septet ? 7 : 5))
        return 0;
    kind = buffer.Read8();
    if (header.septet) {
        version = ReadSeptets16Masked(buffer);
        build = ReadSeptets16Masked(buffer);
    } else {
        version = buffer.Read16();
        build = buffer.Read16();
    }
    return body.Finish(*this);
}

// ---- CReqSetSerial

CReqSetSerial::CReqSetSerial(CCtrlBase* protocol) : CMsgBase(protocol) { }

uint32_t CReqSetSerial::Encode(CBitBuffer& buffer)
{
    bool septet = false;
    WriteHeader(buffer, kId, &septet);
    if (septet)
        WriteSeptets32(buffer, serial);
    else
        buffer.Write32(serial);
    return FinishEncode(*this, buffer);
}

uint32_t CReqSetSerial::Decode(CBitBuffer& buffer)
{
    Port::CMsgHeader header;
    ReadHeader(buffer, kId, &header);
    CMsgBody body(buffer, header);
    if (!body.Holds(header.septet ? 5 : 4))
        return 0;
    serial = header.septet ? ReadSeptets32Masked(buffer) : buffer.Read32();
    return body.Finish(*this);
}

// ---- CAckSetSerial

CAckSetSerial::CAckSetSerial(CCtrlBase* protocol) : CMsgBase(protocol) { }

uint32_t CAckSetSerial::Encode(CBitBuffer& buffer)
{
    WriteHeader(buffer, kId, nullptr);
    buffer.Write8(result);
    return FinishEncode(*this, buffer);
}

uint32_t CAckSetSerial::Decode(CBitBuffer& buffer)
{
    Port::CMsgHeader header;
    ReadHeader(buffer, kId, &header);
    CMsgBody body(buffer, header);
    if (!body.Holds(1))
        return 0;
    result = buffer.Read8();
    return body.Finish(*this);
}

} // namespace Holt::Protocol::Ctrl
