#pragma once

#include <cstdint>

#include "holt/port/BitBuffer.h"
#include "holt/port/MsgFields.h"
#include "holt/port/PortTypes.h"

namespace Holt::Protocol::IT {

class CITBase;

// The base of the image-transfer messages: Encode and Decode run the field list.
template <class TMsg, Port::ESeptetForm kForm = Port::SEPTETS_NONE>
using CITMsg = Port::CFieldMsg<TMsg, CITBase, kForm>;

// Memory a request addresses: a 32-bit value in memory, 8 or 16 bits on the wire.
enum ETarget : uint32_t
{
    TARGET_OS_MEMORY = 0, // the OS memory that CReqErase erases block by block
    TARGET_RAM = 1,
};

// The image-transfer protocol's messages. Each is a plain value bound to the
// CITBase it travels through, built on the stack for one encode or one decode;
// fields are public. Payloads are big-endian whole bytes between the frame header
// and the CRC, listed in wire order by each message's Fields (see MsgFields.h).
// Only CReqChecksum and CRpyChecksum have a septet form; every other message
// writes the plain form whatever the port asks for. C: computer, I: instrument.
//
// Encode(buffer): writes the whole frame from position 0 and returns its length
// in bytes, or 0 when it did not fit the buffer (or a data message has length
// bytes but no data pointer); such a frame must not be sent.
// Decode(buffer): reads the body of a received frame, the buffer positioned at
// the first body byte. Returns the frame length, or 0 when the payload is
// shorter than the fields or a data length runs past the payload (nothing past
// the body was read; the message must be dropped). Bytes after the fields are
// ignored and skipped.
//
// Data-carrying messages (CReqXfrData, CAckMemDump, CReqMemWrite): `data` points
// at `length` bytes. To encode, the caller's bytes are copied into the frame; a
// decoded message points into the receive buffer and is valid only while its
// handler runs.

// C to I: describe your memory. No payload. Reply CRpyInfo.
class CQryInfo final : public CITMsg<CQryInfo>
{
public:
    static constexpr uint32_t kId = 0;
    using CFieldMsg::CFieldMsg;
};

// I to C: three memory tables, each a count and count entries. A count above 16
// is kept but such a table carries no entries, on the wire or in memory;
// GetUsableCount() is then 0. The image transfer uses the first entry of the
// first table: start is where the image goes, blockSize the erase-block size.
class CRpyInfo final : public CITMsg<CRpyInfo>
{
public:
    static constexpr uint32_t kId = 1;
    static constexpr uint32_t kTableCount = 3;
    static constexpr uint32_t kMaxEntries = 16;

    struct CEntry
    {
        uint32_t start = 0;
        uint32_t span = 0;
        uint32_t blockSize = 0;

        template <class TFields> void Fields(TFields& f) { f.U32(start).U32(span).U32(blockSize); }
    };
    struct CTable
    {
        uint16_t count = 0;
        CEntry entries[kMaxEntries];
        // The number of entries that hold received values: count, or 0 above 16.
        uint32_t GetUsableCount() const { return count <= kMaxEntries ? count : 0; }
    };

    using CFieldMsg::CFieldMsg;

    template <class TFields> void Fields(TFields& f)
    {
        for (CTable& table : tables) {
            f.U16(table.count);
            f.Each(table.entries, table.GetUsableCount());
        }
    }

    CTable tables[kTableCount];
};

// C to I: open a transfer of `length` bytes to `address` in `target`; reserved
// is sent as 0. Reply CAckXfrBegin.
class CReqXfrBegin final : public CITMsg<CReqXfrBegin>
{
public:
    static constexpr uint32_t kId = 2;
    using CFieldMsg::CFieldMsg;

    template <class TFields> void Fields(TFields& f) { f.U16(target).U16(reserved).U32(address).U32(length); }

    uint32_t target = TARGET_OS_MEMORY;
    uint16_t reserved = 0;
    uint32_t address = 0;
    uint32_t length = 0;
};

// C to I: one block of the open transfer. Reply CAckXfrData.
class CReqXfrData final : public CITMsg<CReqXfrData>
{
public:
    static constexpr uint32_t kId = 4;
    using CFieldMsg::CFieldMsg;

    template <class TFields> void Fields(TFields& f) { f.U32(length).Data(data, length); }

    uint32_t length = 0;
    const uint8_t* data = nullptr;
};

// C to I: close the transfer. checksum: the 16-bit additive byte sum (initial 0, not
// complemented) of all its data bytes. Reply CAckXfrEnd.
class CReqXfrEnd final : public CITMsg<CReqXfrEnd>
{
public:
    static constexpr uint32_t kId = 6;
    using CFieldMsg::CFieldMsg;

    template <class TFields> void Fields(TFields& f) { f.U16(checksum); }

    uint16_t checksum = 0;
};

// C to I: erase erase-block `block` (from 0) of `target`; reserved is sent as 0.
// Reply CAckErase.
class CReqErase final : public CITMsg<CReqErase>
{
public:
    static constexpr uint32_t kId = 8;
    using CFieldMsg::CFieldMsg;

    template <class TFields> void Fields(TFields& f) { f.U16(target).U16(reserved).U32(block); }

    uint32_t target = TARGET_OS_MEMORY;
    uint16_t reserved = 0;
    uint32_t block = 0;
};

// C to I: reset. No payload. Reply CAckReset.
class CReqReset final : public CITMsg<CReqReset>
{
public:
    static constexpr uint32_t kId = 10;
    using CFieldMsg::CFieldMsg;
};

// C to I: checksum of `length` bytes at `address` in `target`. Reply CRpyChecksum.
class CReqChecksum final : public CITMsg<CReqChecksum, Port::SEPTETS_AS_SENT>
{
public:
    static constexpr uint32_t kId = 12;
    using CFieldMsg::CFieldMsg;

    template <class TFields> void Fields(TFields& f) { f.U8(target).U8(reserved).U32(address).U32(length); }

    uint32_t target = TARGET_OS_MEMORY;
    uint16_t reserved = 0;
    uint32_t address = 0;
    uint32_t length = 0;
};

// I to C: the checksum CReqChecksum asked for.
class CRpyChecksum final : public CITMsg<CRpyChecksum, Port::SEPTETS_AS_SENT>
{
public:
    static constexpr uint32_t kId = 13;
    using CFieldMsg::CFieldMsg;

    template <class TFields> void Fields(TFields& f) { f.U8(target).U32(checksum); }

    uint32_t target = TARGET_OS_MEMORY;
    uint32_t checksum = 0;
};

// C to I: send back `length` bytes at `address` in `target`. Reply CAckMemDump.
class CReqMemDump final : public CITMsg<CReqMemDump>
{
public:
    static constexpr uint32_t kId = 14;
    using CFieldMsg::CFieldMsg;

    template <class TFields> void Fields(TFields& f) { f.U16(target).U16(reserved).U32(address).U32(length); }

    uint32_t target = TARGET_OS_MEMORY;
    uint16_t reserved = 0;
    uint32_t address = 0;
    uint32_t length = 0;
};

// I to C: the bytes CReqMemDump asked for.
class CAckMemDump final : public CITMsg<CAckMemDump>
{
public:
    static constexpr uint32_t kId = 15;
    using CFieldMsg::CFieldMsg;

    template <class TFields> void Fields(TFields& f) { f.U16(result).U32(length).Data(data, length); }

    uint32_t result = 0;
    uint32_t length = 0;
    const uint8_t* data = nullptr;
};

// C to I: write `length` bytes of data at `address` in `target`. `extra` is on
// the wire only when the protocol version is above 0: the encoder follows
// its own protocol's version, the decoder the version in the received header
// (the layout the sender used). Reply CAckMemWrite.
class CReqMemWrite final : public CITMsg<CReqMemWrite>
{
public:
    static constexpr uint32_t kId = 16;
    using CFieldMsg::CFieldMsg;

    template <class TFields> void Fields(TFields& f)
    {
        f.U16(target).U16(reserved).U32(address);
        f.U32If(f.SenderVersion() > 0, extra); // 0 when absent
        f.U32(length).Data(data, length);
    }

    uint32_t target = TARGET_OS_MEMORY;
    uint16_t reserved = 0;
    uint32_t address = 0;
    uint32_t extra = 0;
    uint32_t length = 0;
    const uint8_t* data = nullptr;
};

// I to C: answers CReqMemWrite.
class CAckMemWrite final : public CITMsg<CAckMemWrite>
{
public:
    static constexpr uint32_t kId = 17;
    using CFieldMsg::CFieldMsg;

    template <class TFields> void Fields(TFields& f) { f.U16(result).U32(value); }

    uint32_t result = 0;
    uint32_t value = 0;
};

// C to I: update the reference checksum. No payload. Reply CAckUpdRefChecksum.
class CReqUpdRefChecksum final : public CITMsg<CReqUpdRefChecksum>
{
public:
    static constexpr uint32_t kId = 18;
    using CFieldMsg::CFieldMsg;
};

// I to C: the acknowledgements that carry only `result` (0 success). They share
// this layout and differ on the wire only in their id.
class CAckBase : public Port::CMsgBase
{
public:
    uint32_t Encode(CBitBuffer& buffer) final;
    uint32_t Decode(CBitBuffer& buffer) final;
    uint32_t GetMessageId() const { return m_id; }

    template <class TFields> void Fields(TFields& f) { f.U16(result); }

    uint32_t result = 0;

protected:
    CAckBase(CITBase* protocol, uint32_t id);
    ~CAckBase() = default;

private:
    uint32_t m_id;
};

// Answers CReqXfrBegin.
class CAckXfrBegin final : public CAckBase
{
public:
    static constexpr uint32_t kId = 3;
    explicit CAckXfrBegin(CITBase* protocol) : CAckBase(protocol, kId) { }
};

// Answers CReqXfrData.
class CAckXfrData final : public CAckBase
{
public:
    static constexpr uint32_t kId = 5;
    explicit CAckXfrData(CITBase* protocol) : CAckBase(protocol, kId) { }
};

// Answers CReqXfrEnd.
class CAckXfrEnd final : public CAckBase
{
public:
    static constexpr uint32_t kId = 7;
    explicit CAckXfrEnd(CITBase* protocol) : CAckBase(protocol, kId) { }
};

// Answers CReqErase.
class CAckErase final : public CAckBase
{
public:
    static constexpr uint32_t kId = 9;
    explicit CAckErase(CITBase* protocol) : CAckBase(protocol, kId) { }
};

// Answers CReqReset.
class CAckReset final : public CAckBase
{
public:
    static constexpr uint32_t kId = 11;
    explicit CAckReset(CITBase* protocol) : CAckBase(protocol, kId) { }
};

// Answers CReqUpdRefChecksum.
class CAckUpdRefChecksum final : public CAckBase
{
public:
    static constexpr uint32_t kId = 19;
    explicit CAckUpdRefChecksum(CITBase* protocol) : CAckBase(protocol, kId) { }
};

} // namespace Holt::Protocol::IT
