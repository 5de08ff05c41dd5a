#pragma once

#include <cstdint>

#include "holt/port/BitBuffer.h"
#include "holt/port/MsgBase.h"
#include "holt/port/PortTypes.h"
#include "holt/protocol/ctrl/ImageKind.h"

namespace Holt::Protocol::Ctrl {

class CCtrlBase;

// The control protocol's messages. Each is a plain value bound to the CCtrlBase
// it travels through, built on the stack for one encode or one decode; fields
// are public. Payloads are big-endian whole bytes between the frame header and
// the CRC. The septet form (7-bit groups for ports that ask for it) is given per
// field; messages without it write the same bytes in both forms.
//
// Encode(buffer): writes the whole frame from position 0 and returns its length
// in bytes, or 0 when it did not fit the buffer (nothing usable was written;
// do not send it).
// Decode(buffer): reads the body of a received frame, the buffer positioned at
// the first body byte. Returns the frame length, or 0 when the payload is
// shorter than the message's fields (nothing past the body was read; the fields
// are then unspecified and the message must be dropped). Bytes after the fields
// are ignored and skipped.

// Computer to instrument: which firmware is running? No payload. Reply CRpyVersion.
class CQryVersion final : public Port::CMsgBase
{
public:
    static constexpr uint32_t kId = 0;
    explicit CQryVersion(CCtrlBase* protocol);
    uint32_t Encode(CBitBuffer& buffer) override;
    uint32_t Decode(CBitBuffer& buffer) override;
};

// Instrument to computer: the running firmware. 14 bytes plain, 18 septet.
// Only imageKind means anything to the computer; the info fields are carried.
class CRpyVersion final : public Port::CMsgBase
{
public:
    static constexpr uint32_t kId = 1;
    explicit CRpyVersion(CCtrlBase* protocol);
    uint32_t Encode(CBitBuffer& buffer) override;
    uint32_t Decode(CBitBuffer& buffer) override;

    uint8_t info0 = 0;      // 8 bits; septet: low 7 bits
    uint8_t info1 = 0;      // 8 bits; septet: low 7 bits
    uint16_t info2 = 0;     // 16 bits; septet: 3 bytes
    uint32_t imageKind = 0; // EImageKind, 8 bits; septet: low 7 bits. 4: update mode
    uint32_t info4 = 0;     // 8 bits; septet: low 7 bits
    uint16_t info5 = 0;     // 16 bits; septet: 3 bytes
    uint16_t info6 = 0;     // 16 bits; septet: 3 bytes
    uint32_t info7 = 0;     // 32 bits; septet: 5 bytes
};

// Computer to instrument: which protocols do you speak? No payload. Reply CRpyProtocol.
class CQryProtocol final : public Port::CMsgBase
{
public:
    static constexpr uint32_t kId = 2;
    explicit CQryProtocol(CCtrlBase* protocol);
    uint32_t Encode(CBitBuffer& buffer) override;
    uint32_t Decode(CBitBuffer& buffer) override;
};

// Instrument to computer: the supported protocols. Wire: a count byte, then one
// pair (protocol id, version byte) per supported protocol in ascending id; the
// septet form is the same. Only ids 0..14 are encoded; received pairs with an id
// of 15 or more are skipped, a pair listed twice keeps the later version, and a
// count running past the payload drops the message.
class CRpyProtocol final : public Port::CMsgBase
{
public:
    static constexpr uint32_t kId = 3;
    explicit CRpyProtocol(CCtrlBase* protocol);
    uint32_t Encode(CBitBuffer& buffer) override;
    uint32_t Decode(CBitBuffer& buffer) override;

    // False / 0 for ids outside 0..14.
    bool IsSupported(uint32_t id) const;
    uint32_t GetVersion(uint32_t id) const;

    bool supported[Port::kPortSlotCount] = {};
    uint32_t version[Port::kPortSlotCount] = {}; // low 8 bits travel
};

// Computer to instrument: reboot into firmware `mode` (an image kind: 4 update
// mode, 0 the OS). One byte; the encoder sends the low 7 bits of mode in both
// forms, the decoder keeps the whole byte. No reply: the instrument leaves the bus.
class CReqReboot final : public Port::CMsgBase
{
public:
    static constexpr uint32_t kId = 4;
    explicit CReqReboot(CCtrlBase* protocol);
    uint32_t Encode(CBitBuffer& buffer) override;
    uint32_t Decode(CBitBuffer& buffer) override;

    uint8_t mode = 0;
};

// Computer to instrument: start code at `address`. 32 bits; septet: 5 bytes.
class CReqBoot final : public Port::CMsgBase
{
public:
    static constexpr uint32_t kId = 5;
    explicit CReqBoot(CCtrlBase* protocol);
    uint32_t Encode(CBitBuffer& buffer) override;
    uint32_t Decode(CBitBuffer& buffer) override;

    uint32_t address = 0;
};

// Computer to instrument: version and build of firmware `kind` (an image kind:
// 0 the OS, 4 the update-mode firmware). One byte, whole in both forms. Reply
// CRpyVersionSpec.
class CQryVersionSpec final : public Port::CMsgBase
{
public:
    static constexpr uint32_t kId = 6;
    explicit CQryVersionSpec(CCtrlBase* protocol);
    uint32_t Encode(CBitBuffer& buffer) override;
    uint32_t Decode(CBitBuffer& buffer) override;

    uint8_t kind = 0;
};

// Instrument to computer: kind (8 bits, whole in both forms), version and build
// (16 bits each; septet: 3 bytes each). Kind 3 means no version is known and the
// other two fields mean nothing.
class CRpyVersionSpec final : public Port::CMsgBase
{
public:
    static constexpr uint32_t kId = 7;
    static constexpr uint32_t kKindUnknown = 3;
    explicit CRpyVersionSpec(CCtrlBase* protocol);
    uint32_t Encode(CBitBuffer& buffer) override;
    uint32_t Decode(CBitBuffer& buffer) override;

    uint16_t GetVersion() const { return version; }
    uint16_t GetBuild() const { return build; }

    uint32_t kind = kKindUnknown;
    uint16_t version = 0xFFFF;
    uint16_t build = 0xFFFF;
};

// Computer to instrument: store serial number `serial`. 32 bits; septet: 5 bytes.
// Reply CAckSetSerial.
class CReqSetSerial final : public Port::CMsgBase
{
public:
    static constexpr uint32_t kId = 8;
    explicit CReqSetSerial(CCtrlBase* protocol);
    uint32_t Encode(CBitBuffer& buffer) override;
    uint32_t Decode(CBitBuffer& buffer) override;

    uint32_t serial = 0;
};

// Instrument to computer: `result` of CReqSetSerial, 0 for success. One byte,
// whole in both forms.
class CAckSetSerial final : public Port::CMsgBase
{
public:
    static constexpr uint32_t kId = 9;
    explicit CAckSetSerial(CCtrlBase* protocol);
    uint32_t Encode(CBitBuffer& buffer) override;
    uint32_t Decode(CBitBuffer& buffer) override;

    uint8_t result = 0;
};

} // namespace Holt::Protocol::Ctrl
