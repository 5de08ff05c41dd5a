#include "holt/protocol/it/ITMessages.h"

#include "holt/port/MsgBody.h"
#include "holt/port/Septets.h"
#include "holt/protocol/it/ITBase.h"

namespace Holt::Protocol::IT {

using Port::CMsgBody;
using Port::FinishEncode;
using Port::ReadSeptets32AsSent;
using Port::WriteData;
using Port::WriteSeptets32;

namespace {

// A message without fields: header, trailer, and any payload skipped.
uint32_t EncodeEmpty(Port::CMsgBase& msg, CBitBuffer& buffer, uint32_t id)
{
    msg.WriteHeader(buffer, id, nullptr);
    return FinishEncode(msg, buffer);
}

uint32_t DecodeEmpty(Port::CMsgBase& msg, CBitBuffer& buffer, uint32_t id)
{
    Port::CMsgHeader header;
    msg.ReadHeader(buffer, id, &header);
    CMsgBody body(buffer, header);
    return body.Finish(msg);
}

} // namespace

// ---- CQryInfo

CQryInfo::CQryInfo(CITBase* protocol) : CMsgBase(protocol) { }

uint32_t CQryInfo::Encode(CBitBuffer& buffer)
{
    return EncodeEmpty(*this, buffer, kId);
}

uint32_t CQryInfo::Decode(CBitBuffer& buffer)
{
    return DecodeEmpty(*this, buffer, kId);
}

// ---- CRpyInfo

CRpyInfo::CRpyInfo(CITBase* protocol) : CMsgBase(protocol) { }

uint32_t CRpyInfo::Encode(CBitBuffer& buffer)
{
    WriteHeader(buffer, kId, nullptr);
    for (const CTable& table : tables) {
        buffer.Write16(table.count);
        for (uint32_t k = 0; k < table.GetUsableCount(); ++k) {
            buffer.Write32(table.entries[k].start);
            buffer.Write32(table.entries[k].span);
            buffer.Write32(table.entries[k].blockSize);
        }
    }
    return FinishEncode(*this, buffer);
}

uint32_t CRpyInfo::Decode(CBitBuffer& buffer)
{
    Port::CMsgHeader header;
    ReadHeader(buffer, kId, &header);
    CMsgBody body(buffer, header);
    for (CTable& table : tables) {
        if (!body.Holds(2))
            return 0;
        table.count = buffer.Read16();
        // A table of more than 16 carries no entries: the next table follows its count.
        const uint32_t n = table.GetUsableCount();
        if (!body.Holds(uint64_t(n) * 12))
            return 0;
        for (uint32_t k = 0; k < n; ++k) {
            table.entries[k].start = buffer.Read32();
            table.entries[k].span = buffer.Read32();
            table.entries[k].blockSize = buffer.Read32();
        }
    }
    return body.Finish(*this);
}

// ---- CReqXfrBegin

CReqXfrBegin::CReqXfrBegin(CITBase* protocol) : CMsgBase(protocol) { }

uint32_t CReqXfrBegin::Encode(CBitBuffer& buffer)
{
    WriteHeader(buffer, kId, nullptr);
    buffer.Write16(uint16_t(target));
    buffer.Write16(reserved);
    buffer.Write32(address);
    buffer.Write32(length);
    return FinishEncode(*this, buffer);
}

uint32_t CReqXfrBegin::Decode(CBitBuffer& buffer)
{
    Port::CMsgHeader header;
    ReadHeader(buffer, kId, &header);
    CMsgBody body(buffer, header);
    if (!body.Holds(12))
        return 0;
    target = buffer.Read16();
    reserved = buffer.Read16();
    address = buffer.Read32();
    length = buffer.Read32();
    return body.Finish(*this);
}

// ---- CReqXfrData

CReqXfrData::CReqXfrData(CITBase* protocol) : CMsgBase(protocol) { }

uint32_t CReqXfrData::Encode(CBitBuffer& buffer)
{
    WriteHeader(buffer, kId, nullptr);
    buffer.Write32(length);
    if (!WriteData(buffer, data, length))
        return 0;
    return FinishEncode(*this, buffer);
}

uint32_t CReqXfrData::Decode(CBitBuffer& buffer)
{
    Port::CMsgHeader header;
    ReadHeader(buffer, kId, &header);
    CMsgBody body(buffer, header);
    if (!body.Holds(4))
        return 0;
    length = buffer.Read32();
    if (!body.TakeData(length, data))
        return 0;
    return body.Finish(*this);
}

// ---- CReqXfrEnd

CReqXfrEnd::CReqXfrEnd(CITBase* protocol) : CMsgBase(protocol) { }

uint32_t CReqXfrEnd::Encode(CBitBuffer& buffer)
{
    WriteHeader(buffer, kId, nullptr);
    buffer.Write16(checksum);
    return FinishEncode(*this, buffer);
}

uint32_t CReqXfrEnd::Decode(CBitBuffer& buffer)
{
    Port::CMsgHeader header;
    ReadHeader(buffer, kId, &header);
    CMsgBody body(buffer, header);
    if (!body.Holds(2))
        return 0;
    checksum = buffer.Read16();
    return body.Finish(*this);
}

// ---- CReqErase

CReqErase::CReqErase(CITBase* protocol) : CMsgBase(protocol) { }

uint32_t CReqErase::Encode(CBitBuffer& buffer)
{
    WriteHeader(buffer, kId, nullptr);
    buffer.Write16(uint16_t(target));
    buffer.Write16(reserved);
    buffer.Write32(block);
    return FinishEncode(*this, buffer);
}

uint32_t CReqErase::Decode(CBitBuffer& buffer)
{
    Port::CMsgHeader header;
    ReadHeader(buffer, kId, &header);
    CMsgBody body(buffer, header);
    if (!body.Holds(8))
        return 0;
    target = buffer.Read16();
    reserved = buffer.Read16();
    block = buffer.Read32();
    return body.Finish(*this);
}

// ---- CReqReset

CReqReset::CReqReset(CITBase* protocol) : CMsgBase(protocol) { }

uint32_t CReqReset::Encode(CBitBuffer& buffer)
{
    return EncodeEmpty(*this, buffer, kId);
}

uint32_t CReqReset::Decode(CBitBuffer& buffer)
{
    return DecodeEmpty(*this, buffer, kId);
}

// ---- CReqChecksum

CReqChecksum::CReqChecksum(CITBase* protocol) : CMsgBase(protocol) { }

uint32_t CReqChecksum::Encode(CBitBuffer& buffer)
{
    bool septet = false;
    WriteHeader(buffer, kId, &septet);
    buffer.Write8(uint8_t(target));
    buffer.Write8(uint8_t(reserved));
    if (septet) {
        WriteSeptets32(buffer, address);
        WriteSeptets32(buffer, length);
    } else {
        buffer.Write32(address);
        buffer.Write32(length);
    }
    return FinishEncode(*this, buffer);
}

uint32_t CReqChecksum::Decode(CBitBuffer& buffer)
{
    Port::CMsgHeader header;
    ReadHeader(buffer, kId, &header);
    CMsgBody body(buffer, header);
    if (!body.Holds(header.septet ? 12 : 10))
        return 0;
    target = buffer.Read8();
    reserved = buffer.Read8();
    if (header.septet) {
        address = ReadSeptets32AsSent(buffer);
        length = ReadSeptets32AsSent(buffer);
    } else {
        address = buffer.Read32();
        length = buffer.Read32();
    }
    return body.Finish(*this);
}

// ---- CRpyChecksum

CRpyChecksum::CRpyChecksum(CITBase* protocol) : CMsgBase(protocol) { }

uint32_t CRpyChecksum::Encode(CBitBuffer& buffer)
{
    bool septet = false;
    WriteHeader(buffer, kId, &septet);
    buffer.Write8(uint8_t(target));
    if (septet)
        WriteSeptets32(buffer, checksum);
    else
        buffer.Write32(checksum);
    return FinishEncode(*this, buffer);
}

uint32_t CRpyChecksum::Decode(CBitBuffer& buffer)
{
    Port::CMsgHeader header;
    ReadHeader(buffer, kId, &header);
    CMsgBody body(buffer, header);
    if (!body.Holds(header.septet ? 6 : 5))
        return 0;
    target = buffer.Read8();
    checksum = header.septet ? ReadSeptets32AsSent(buffer) : buffer.Read32();
    return body.Finish(*this);
}

// ---- CReqMemDump

CReqMemDump::CReqMemDump(CITBase* protocol) : CMsgBase(protocol) { }

uint32_t CReqMemDump::Encode(CBitBuffer& buffer)
{
    WriteHeader(buffer, kId, nullptr);
    buffer.Write16(uint16_t(target));
    buffer.Write16(reserved);
    buffer.Write32(address);
    buffer.Write32(length);
    return FinishEncode(*this, buffer);
}

uint32_t CReqMemDump::Decode(CBitBuffer& buffer)
{
    Port::CMsgHeader header;
    ReadHeader(buffer, kId, &header);
    CMsgBody body(buffer, header);
    if (!body.Holds(12))
        return 0;
    target = buffer.Read16();
    reserved = buffer.Read16();
    address = buffer.Read32();
    length = buffer.Read32();
    return body.Finish(*this);
}

// ---- CAckMemDump

CAckMemDump::CAckMemDump(CITBase* protocol) : CMsgBase(protocol) { }

uint32_t CAckMemDump::Encode(CBitBuffer& buffer)
{
    WriteHeader(buffer, kId, nullptr);
    buffer.Write16(uint16_t(result));
    buffer.Write32(length);
    if (!WriteData(buffer, data, length))
        return 0;
    return FinishEncode(*this, buffer);
}

uint32_t CAckMemDump::Decode(CBitBuffer& buffer)
{
    Port::CMsgHeader header;
    ReadHeader(buffer, kId, &header);
    CMsgBody body(buffer, header);
    if (!body.Holds(6))
        return 0;
    result = buffer.Read16();
    length = buffer.Read32();
    if (!body.TakeData(length, data))
        return 0;
    return body.Finish(*this);
}

// ---- CReqMemWrite

CReqMemWrite::CReqMemWrite(CITBase* protocol) : CMsgBase(protocol) { }

uint32_t CReqMemWrite::Encode(CBitBuffer& buffer)
{
    WriteHeader(buffer, kId, nullptr);
    buffer.Write16(uint16_t(target));
    buffer.Write16(reserved);
    buffer.Write32(address);
    if (GetProtocol()->GetVersion() > 0)
        buffer.Write32(extra);
    buffer.Write32(length);
    if (!WriteData(buffer, data, length))
        return 0;
    return FinishEncode(*this, buffer);
}

uint32_t CReqMemWrite::Decode(CBitBuffer& buffer)
{
    Port::CMsgHeader header;
    ReadHeader(buffer, kId, &header);
    CMsgBody body(buffer, header);
    // The sender's layout: its version is in the header it wrote.
    const bool hasExtra = header.version > 0;
    if (!body.Holds(hasExtra ? 16 : 12))
        return 0;
    target = buffer.Read16();
    reserved = buffer.Read16();
    address = buffer.Read32();
    extra = hasExtra ? buffer.Read32() : 0;
    length = buffer.Read32();
    if (!body.TakeData(length, data))
        return 0;
    return body.Finish(*this);
}

// ---- CAckMemWrite

CAckMemWrite::CAckMemWrite(CITBase* protocol) : CMsgBase(protocol) { }

uint32_t CAckMemWrite::Encode(CBitBuffer& buffer)
{
    WriteHeader(buffer, kId, nullptr);
    buffer.Write16(uint16_t(result));
    buffer.Write32(value);
    return FinishEncode(*this, buffer);
}

uint32_t CAckMemWrite::Decode(CBitBuffer& buffer)
{
    Port::CMsgHeader header;
    ReadHeader(buffer, kId, &header);
    CMsgBody body(buffer, header);
    if (!body.Holds(6))
        return 0;
    result = buffer.Read16();
    value = buffer.Read32();
    return body.Finish(*this);
}

// ---- CReqUpdRefChecksum

CReqUpdRefChecksum::CReqUpdRefChecksum(CITBase* protocol) : CMsgBase(protocol) { }

uint32_t CReqUpdRefChecksum::Encode(CBitBuffer& buffer)
{
    return EncodeEmpty(*this, buffer, kId);
}

uint32_t CReqUpdRefChecksum::Decode(CBitBuffer& buffer)
{
    return DecodeEmpty(*this, buffer, kId);
}

// ---- CAckBase and the result-only acknowledgements

CAckBase::CAckBase(CITBase* protocol, uint32_t id) : CMsgBase(protocol), m_id(id) { }

uint32_t CAckBase::Encode(CBitBuffer& buffer)
{
    WriteHeader(buffer, m_id, nullptr);
    buffer.Write16(uint16_t(result));
    return FinishEncode(*this, buffer);
}

uint32_t CAckBase::Decode(CBitBuffer& buffer)
{
    Port::CMsgHeader header;
    ReadHeader(buffer, m_id, &header);
    CMsgBody body(buffer, header);
    if (!body.Holds(2))
        return 0;
    result = buffer.Read16();
    return body.Finish(*this);
}

} // namespace Holt::Protocol::IT
