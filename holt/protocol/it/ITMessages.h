#pragma once

#include <cstdint>

#include "holt/port/BitBuffer.h"
#include "holt/port/MsgBase.h"
#include "holt/port/PortTypes.h"

namespace Holt::Protocol::IT {

class CITBase;

// Memory a request addresses: a 32-bit value in memory, 8 or 16 bits on the wire.
enum ETarget : uint32_t
{
    TARGET_OS_MEMORY = 0, // the OS memory that CReqErase erases block by block
    TARGET_RAM = 1,
};

// The image-transfer protocol's messages. Each is a plain value bound to the
// CITBase it travels through, built on the stack for one encode or one decode;
// fields are public. Payloads are big-endian whole bytes between the frame header
// and the CRC; widths below are wire widths. Only CReqChecksum and CRpyChecksum
// have a septet form; every other message writes the plain form whatever the
// port asks for. C: computer, I: instrument.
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
class CQryInfo final : public Port::CMsgBase
{
public:
    static constexpr uint32_t kId = 0;
    explicit CQryInfo(CITBase* protocol);
    uint32_t Encode(CBitBuffer& buffer) override;
    uint32_t Decode(CBitBuffer& buffer) override;
};

// I to C: three memory tables, each a 16-bit count and count entries of three
// 32-bit values (start, span, blockSize). A count above 16 is kept but such a
// table carries no entries, on the wire or in memory; GetUsableCount() is then
// 0. The image transfer uses the first entry of the first table: start is where
// the image goes, blockSize the erase-block size.
class CRpyInfo final : public Port::CMsgBase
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
    };
    struct CTable
    {
        uint16_t count = 0;
        CEntry entries[kMaxEntries];
        // The number of entries that hold received values: count, or 0 above 16.
        uint32_t GetUsableCount() const { return count <= kMaxEntries ? count : 0; }
    };

    explicit CRpyInfo(CITBase* protocol);
    uint32_t Encode(CBitBuffer& buffer) override;
    uint32_t Decode(CBitBuffer& buffer) override;

    CTable tables[kTableCount];
};

// C to I: open a transfer of `length` bytes to `address` in `target`.
// target 16, reserved 16 (sent as 0), address 32, length 32. Reply CAckXfrBegin.
class CReqXfrBegin final : public Port::CMsgBase
{
public:
    static constexpr uint32_t kId = 2;
    explicit CReqXfrBegin(CITBase* protocol);
    uint32_t Encode(CBitBuffer& buffer) override;
    uint32_t Decode(CBitBuffer& buffer) override;

    uint32_t target = TARGET_OS_MEMORY;
    uint16_t reserved = 0;
    uint32_t address = 0;
    uint32_t length = 0;
};

// C to I: one block of the open transfer: length 32, then length bytes of data.
// Reply CAckXfrData.
class CReqXfrData final : public Port::CMsgBase
{
public:
    static constexpr uint32_t kId = 4;
    explicit CReqXfrData(CITBase* protocol);
    uint32_t Encode(CBitBuffer& buffer) override;
    uint32_t Decode(CBitBuffer& buffer) override;

    uint32_t length = 0;
    const uint8_t* data = nullptr;
};

// C to I: close the transfer. checksum 16: the additive byte sum (initial 0, not
// complemented) of all its data bytes. Reply CAckXfrEnd.
class CReqXfrEnd final : public Port::CMsgBase
{
public:
    static constexpr uint32_t kId = 6;
    explicit CReqXfrEnd(CITBase* protocol);
    uint32_t Encode(CBitBuffer& buffer) override;
    uint32_t Decode(CBitBuffer& buffer) override;

    uint16_t checksum = 0;
};

// C to I: erase erase-block `block` (from 0) of `target`.
// target 16, reserved 16 (sent as 0), block 32. Reply CAckErase.
class CReqErase final : public Port::CMsgBase
{
public:
    static constexpr uint32_t kId = 8;
    explicit CReqErase(CITBase* protocol);
    uint32_t Encode(CBitBuffer& buffer) override;
    uint32_t Decode(CBitBuffer& buffer) override;

    uint32_t target = TARGET_OS_MEMORY;
    uint16_t reserved = 0;
    uint32_t block = 0;
};

// C to I: reset. No payload. Reply CAckReset.
class CReqReset final : public Port::CMsgBase
{
public:
    static constexpr uint32_t kId = 10;
    explicit CReqReset(CITBase* protocol);
    uint32_t Encode(CBitBuffer& buffer) override;
    uint32_t Decode(CBitBuffer& buffer) override;
};

// C to I: checksum of `length` bytes at `address` in `target`.
// target 8, reserved 8, address 32, length 32; septet: 1, 1, 5, 5 bytes.
// Reply CRpyChecksum.
class CReqChecksum final : public Port::CMsgBase
{
public:
    static constexpr uint32_t kId = 12;
    explicit CReqChecksum(CITBase* protocol);
    uint32_t Encode(CBitBuffer& buffer) override;
    uint32_t Decode(CBitBuffer& buffer) override;

    uint32_t target = TARGET_OS_MEMORY;
    uint16_t reserved = 0;
    uint32_t address = 0;
    uint32_t length = 0;
};

// I to C: target 8, checksum 32; septet: 1, 5 bytes.
class CRpyChecksum final : public Port::CMsgBase
{
public:
    static constexpr uint32_t kId = 13;
    explicit CRpyChecksum(CITBase* protocol);
    uint32_t Encode(CBitBuffer& buffer) override;
    uint32_t Decode(CBitBuffer& buffer) override;

    uint32_t target = TARGET_OS_MEMORY;
    uint32_t checksum = 0;
};

// C to I: send back `length` bytes at `address` in `target`.
// target 16, reserved 16, address 32, length 32. Reply CAckMemDump.
class CReqMemDump final : public Port::CMsgBase
{
public:
    static constexpr uint32_t kId = 14;
    explicit CReqMemDump(CITBase* protocol);
    uint32_t Encode(CBitBuffer& buffer) override;
    uint32_t Decode(CBitBuffer& buffer) override;

    uint32_t target = TARGET_OS_MEMORY;
    uint16_t reserved = 0;
    uint32_t address = 0;
    uint32_t length = 0;
};

// I to C: result 16, length 32, then length bytes of data.
class CAckMemDump final : public Port::CMsgBase
{
public:
    static constexpr uint32_t kId = 15;
    explicit CAckMemDump(CITBase* protocol);
    uint32_t Encode(CBitBuffer& buffer) override;
    uint32_t Decode(CBitBuffer& buffer) override;

    uint32_t result = 0;
    uint32_t length = 0;
    const uint8_t* data = nullptr;
};

// C to I: write `length` bytes of data at `address` in `target`.
// target 16, reserved 16, address 32, extra 32, length 32, then the data. `extra`
// is on the wire only when the protocol version is above 0: the encoder follows
// its own protocol's version, the decoder the version in the received header
// (the layout the sender used). Reply CAckMemWrite.
class CReqMemWrite final : public Port::CMsgBase
{
public:
    static constexpr uint32_t kId = 16;
    explicit CReqMemWrite(CITBase* protocol);
    uint32_t Encode(CBitBuffer& buffer) override;
    uint32_t Decode(CBitBuffer& buffer) override;

    uint32_t target = TARGET_OS_MEMORY;
    uint16_t reserved = 0;
    uint32_t address = 0;
    uint32_t extra = 0;
    uint32_t length = 0;
    const uint8_t* data = nullptr;
};

// I to C: result 16, value 32.
class CAckMemWrite final : public Port::CMsgBase
{
public:
    static constexpr uint32_t kId = 17;
    explicit CAckMemWrite(CITBase* protocol);
    uint32_t Encode(CBitBuffer& buffer) override;
    uint32_t Decode(CBitBuffer& buffer) override;

    uint32_t result = 0;
    uint32_t value = 0;
};

// C to I: update the reference checksum. No payload. Reply CAckUpdRefChecksum.
class CReqUpdRefChecksum final : public Port::CMsgBase
{
public:
    static constexpr uint32_t kId = 18;
    explicit CReqUpdRefChecksum(CITBase* protocol);
    uint32_t Encode(CBitBuffer& buffer) override;
    uint32_t Decode(CBitBuffer& buffer) override;
};

// I to C: the acknowledgements that carry only `result` (16 bits, 0 success).
// They share this encoder and decoder and differ on the wire only in their id.
class CAckBase : public Port::CMsgBase
{
public:
    uint32_t Encode(CBitBuffer& buffer) final;
    uint32_t Decode(CBitBuffer& buffer) final;
    uint32_t GetMessageId() const { return m_id; }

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
