#pragma once

#include <cstdint>
#include <string_view>

#include "holt/port/BitBuffer.h"
#include "holt/port/MsgBase.h"

namespace Holt::Protocol::UI {

class CUIBase;

// The display protocol's messages. Each is a plain value bound to the CUIBase it
// travels through, built on the stack for one encode or one decode; fields are
// public. Payloads are big-endian whole bytes between the frame header and the
// CRC; 8-bit fields are held as 32-bit values and only their low 8 bits are
// sent. There is no septet form: the bytes are the same whatever the port asks.
//
// Encode(buffer): writes the whole frame from position 0 and returns its length
// in bytes, or 0 when it did not fit the buffer (do not send it then).
// Decode(buffer): reads the body of a received frame, the buffer positioned at
// the first body byte. Returns the frame length, or 0 when the payload is
// shorter than the message's fields or a count runs past it (nothing past the
// body was read; the message must be dropped). Bytes after the fields are
// ignored.

// A result of 0 means the instrument accepted the request; a fresh message holds 1.
constexpr uint32_t kResultUnset = 1;

// Computer to instrument: open the display for this computer. No payload. Reply CAckBegin.
class CReqBegin final : public Port::CMsgBase
{
public:
    static constexpr uint32_t kId = 0;
    explicit CReqBegin(CUIBase* protocol);
    uint32_t Encode(CBitBuffer& buffer) override;
    uint32_t Decode(CBitBuffer& buffer) override;
};

// Instrument to computer: answer to CReqBegin. Payload: result 32.
class CAckBegin final : public Port::CMsgBase
{
public:
    static constexpr uint32_t kId = 1;
    explicit CAckBegin(CUIBase* protocol);
    uint32_t Encode(CBitBuffer& buffer) override;
    uint32_t Decode(CBitBuffer& buffer) override;

    uint32_t result = kResultUnset;
};

// Computer to instrument: give the display back. No payload. Reply CAckEnd.
class CReqEnd final : public Port::CMsgBase
{
public:
    static constexpr uint32_t kId = 2;
    explicit CReqEnd(CUIBase* protocol);
    uint32_t Encode(CBitBuffer& buffer) override;
    uint32_t Decode(CBitBuffer& buffer) override;
};

// Instrument to computer: answer to CReqEnd. Payload: result 32.
class CAckEnd final : public Port::CMsgBase
{
public:
    static constexpr uint32_t kId = 3;
    explicit CAckEnd(CUIBase* protocol);
    uint32_t Encode(CBitBuffer& buffer) override;
    uint32_t Decode(CBitBuffer& buffer) override;

    uint32_t result = kResultUnset;
};

// Computer to instrument: which display elements are there? No payload. Reply CRpyInfo.
class CQryInfo final : public Port::CMsgBase
{
public:
    static constexpr uint32_t kId = 4;
    explicit CQryInfo(CUIBase* protocol);
    uint32_t Encode(CBitBuffer& buffer) override;
    uint32_t Decode(CBitBuffer& buffer) override;
};

// Instrument to computer: the display elements. Payload: result 32, count 8, then
// per element kind 8, param1 8, param2 8. At most 8 elements travel: the encoder
// writes count as held and at most 8 entries; the decoder cuts a count above 8
// to 8 and needs only those 8 entries in the payload.
class CRpyInfo final : public Port::CMsgBase
{
public:
    static constexpr uint32_t kId = 5;
    static constexpr uint32_t kMaxElements = 8;

    struct Element
    {
        uint32_t kind = 0;   // 0: can show text
        uint32_t param1 = 0; // above 1: progress is sent in mode 1
        uint32_t param2 = 0; // the instrument's
    };

    explicit CRpyInfo(CUIBase* protocol);
    uint32_t Encode(CBitBuffer& buffer) override;
    uint32_t Decode(CBitBuffer& buffer) override;

    uint32_t result = kResultUnset;
    uint32_t count = 0;
    Element elements[kMaxElements];
};

// Computer to instrument: show a line of text. Payload: element 8, mode 8,
// reserved 8, a 32-bit character count and that many 8-bit characters, no
// terminator. At most 33 characters are sent; the decoder keeps the first 32 and
// steps over the rest.
class CReqText final : public Port::CMsgBase
{
public:
    static constexpr uint32_t kId = 6;
    static constexpr uint32_t kMaxSent = 33;
    static constexpr uint32_t kMaxKept = 32;

    explicit CReqText(CUIBase* protocol);
    uint32_t Encode(CBitBuffer& buffer) override;
    uint32_t Decode(CBitBuffer& buffer) override;

    // Keeps the first 33 characters of `value`.
    void SetText(std::string_view value);
    // The held text (up to its terminator).
    std::string_view GetText() const;

    uint32_t element = 0;
    uint32_t mode = 0;
    uint32_t reserved = 0;
    char text[kMaxSent + 1] = {};
};

// Computer to instrument: show a progress value. Payload: element 8, mode 8,
// reserved 8, percent 8 (0 to 100).
class CReqProgress final : public Port::CMsgBase
{
public:
    static constexpr uint32_t kId = 7;
    explicit CReqProgress(CUIBase* protocol);
    uint32_t Encode(CBitBuffer& buffer) override;
    uint32_t Decode(CBitBuffer& buffer) override;

    uint32_t element = 0;
    uint32_t mode = 0;
    uint32_t reserved = 0;
    uint32_t percent = 0;
};

} // namespace Holt::Protocol::UI
