#pragma once

#include <cstdint>

#include "holt/port/BitBuffer.h"
#include "holt/port/MsgFields.h"
#include "holt/port/PortTypes.h"
#include "holt/protocol/ctrl/ImageKind.h"

namespace Holt::Protocol::Ctrl {

class CCtrlBase;

// The base of every control message: Encode and Decode run its field list.
template <class TMsg, Port::ESeptetForm kForm = Port::SEPTETS_NONE>
using CCtrlMsg = Port::CFieldMsg<TMsg, CCtrlBase, kForm>;

// The control protocol's messages. Each is a plain value bound to the CCtrlBase
// it travels through, built on the stack for one encode or one decode; fields
// are public. Payloads are big-endian whole bytes between the frame header and
// the CRC, listed in wire order by each message's Fields (see MsgFields.h). The
// septet form (7-bit groups for ports that ask for it) is per field; messages
// without it write the same bytes in both forms.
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
class CQryVersion final : public CCtrlMsg<CQryVersion>
{
public:
    static constexpr uint32_t kId = 0;
    using CFieldMsg::CFieldMsg;
};

// Instrument to computer: the running firmware. Only imageKind means anything
// to the computer; the info fields are carried.
class CRpyVersion final : public CCtrlMsg<CRpyVersion, Port::SEPTETS_MASKED>
{
public:
    static constexpr uint32_t kId = 1;
    using CFieldMsg::CFieldMsg;

    template <class TFields> void Fields(TFields& f)
    {
        f.U8Septet7(info0).U8Septet7(info1).U16(info2).U8Septet7(imageKind).U8Septet7(info4);
        f.U16(info5).U16(info6).U32(info7);
    }

    uint8_t info0 = 0;
    uint8_t info1 = 0;
    uint16_t info2 = 0;
    uint32_t imageKind = 0; // EImageKind; 4: update mode
    uint32_t info4 = 0;
    uint16_t info5 = 0;
    uint16_t info6 = 0;
    uint32_t info7 = 0;
};

// Computer to instrument: which protocols do you speak? No payload. Reply CRpyProtocol.
class CQryProtocol final : public CCtrlMsg<CQryProtocol>
{
public:
    static constexpr uint32_t kId = 2;
    using CFieldMsg::CFieldMsg;
};

// Instrument to computer: the supported protocols. Wire: a count byte, then one
// pair (protocol id, version byte) per supported protocol in ascending id; the
// septet form is the same. Only ids 0..14 are encoded; received pairs with an id
// of 15 or more are skipped, a pair listed twice keeps the later version, and a
// count running past the payload drops the message.
class CRpyProtocol final : public CCtrlMsg<CRpyProtocol>
{
public:
    static constexpr uint32_t kId = 3;
    using CFieldMsg::CFieldMsg;

    // The count and the pairs: the count is poked in after the pairs.
    void EncodeRest(Port::CFieldWriter& writer);
    void DecodeRest(Port::CFieldReader& reader);

    // False / 0 for ids outside 0..14.
    bool IsSupported(uint32_t id) const;
    uint32_t GetVersion(uint32_t id) const;

    bool supported[Port::kPortSlotCount] = {};
    uint32_t version[Port::kPortSlotCount] = {}; // low 8 bits travel
};

// Computer to instrument: reboot into firmware `mode` (an image kind: 4 update
// mode, 0 the OS). No reply: the instrument leaves the bus.
class CReqReboot final : public CCtrlMsg<CReqReboot>
{
public:
    static constexpr uint32_t kId = 4;
    using CFieldMsg::CFieldMsg;

    template <class TFields> void Fields(TFields& f) { f.U8Sent7(mode); }

    uint8_t mode = 0;
};

// Computer to instrument: start code at `address`.
class CReqBoot final : public CCtrlMsg<CReqBoot, Port::SEPTETS_MASKED>
{
public:
    static constexpr uint32_t kId = 5;
    using CFieldMsg::CFieldMsg;

    template <class TFields> void Fields(TFields& f) { f.U32(address); }

    uint32_t address = 0;
};

// Computer to instrument: version and build of firmware `kind` (an image kind:
// 0 the OS, 4 the update-mode firmware). Reply CRpyVersionSpec.
class CQryVersionSpec final : public CCtrlMsg<CQryVersionSpec>
{
public:
    static constexpr uint32_t kId = 6;
    using CFieldMsg::CFieldMsg;

    template <class TFields> void Fields(TFields& f) { f.U8(kind); }

    uint8_t kind = 0;
};

// Instrument to computer: the version and build of firmware `kind`. Kind 3 means
// no version is known and the other two fields mean nothing.
class CRpyVersionSpec final : public CCtrlMsg<CRpyVersionSpec, Port::SEPTETS_MASKED>
{
public:
    static constexpr uint32_t kId = 7;
    static constexpr uint32_t kKindUnknown = 3;
    using CFieldMsg::CFieldMsg;

    template <class TFields> void Fields(TFields& f) { f.U8(kind).U16(version).U16(build); }

    uint16_t GetVersion() const { return version; }
    uint16_t GetBuild() const { return build; }

    uint32_t kind = kKindUnknown;
    uint16_t version = 0xFFFF;
    uint16_t build = 0xFFFF;
};

// Computer to instrument: store serial number `serial`. Reply CAckSetSerial.
class CReqSetSerial final : public CCtrlMsg<CReqSetSerial, Port::SEPTETS_MASKED>
{
public:
    static constexpr uint32_t kId = 8;
    using CFieldMsg::CFieldMsg;

    template <class TFields> void Fields(TFields& f) { f.U32(serial); }

    uint32_t serial = 0;
};

// Instrument to computer: `result` of CReqSetSerial, 0 for success.
class CAckSetSerial final : public CCtrlMsg<CAckSetSerial>
{
public:
    static constexpr uint32_t kId = 9;
    using CFieldMsg::CFieldMsg;

    template <class TFields> void Fields(TFields& f) { f.U8(result); }

    uint8_t result = 0;
};

} // namespace Holt::Protocol::Ctrl
