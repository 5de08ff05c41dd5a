#pragma once

#include <algorithm>
#include <cstdint>
#include <string_view>

#include "holt/port/BitBuffer.h"
#include "holt/port/MsgFields.h"

namespace Holt::Protocol::UI {

class CUIBase;

// The base of every display message: Encode and Decode run its field list.
template <class TMsg> using CUIMsg = Port::CFieldMsg<TMsg, CUIBase>;

// The display protocol's messages. Each is a plain value bound to the CUIBase it
// travels through, built on the stack for one encode or one decode; fields are
// public. Payloads are big-endian whole bytes between the frame header and the
// CRC, listed in wire order by each message's Fields (see MsgFields.h); 8-bit
// fields are held as 32-bit values and only their low 8 bits are sent. There
// is no septet form: the bytes are the same whatever the port asks.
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
class CReqBegin final : public CUIMsg<CReqBegin>
{
public:
    static constexpr uint32_t kId = 0;
    using CFieldMsg::CFieldMsg;
};

// Instrument to computer: answer to CReqBegin.
class CAckBegin final : public CUIMsg<CAckBegin>
{
public:
    static constexpr uint32_t kId = 1;
    using CFieldMsg::CFieldMsg;

    template <class TFields> void Fields(TFields& f) { f.U32(result); }

    uint32_t result = kResultUnset;
};

// Computer to instrument: give the display back. No payload. Reply CAckEnd.
class CReqEnd final : public CUIMsg<CReqEnd>
{
public:
    static constexpr uint32_t kId = 2;
    using CFieldMsg::CFieldMsg;
};

// Instrument to computer: answer to CReqEnd.
class CAckEnd final : public CUIMsg<CAckEnd>
{
public:
    static constexpr uint32_t kId = 3;
    using CFieldMsg::CFieldMsg;

    template <class TFields> void Fields(TFields& f) { f.U32(result); }

    uint32_t result = kResultUnset;
};

// Computer to instrument: which display elements are there? No payload. Reply CRpyInfo.
class CQryInfo final : public CUIMsg<CQryInfo>
{
public:
    static constexpr uint32_t kId = 4;
    using CFieldMsg::CFieldMsg;
};

// Instrument to computer: the display elements. At most 8 travel: the encoder
// writes count as held and at most 8 entries; the decoder cuts a count above 8
// to 8 and needs only those 8 entries in the payload.
class CRpyInfo final : public CUIMsg<CRpyInfo>
{
public:
    static constexpr uint32_t kId = 5;
    static constexpr uint32_t kMaxElements = 8;

    struct Element
    {
        uint32_t kind = 0;   // 0: can show text
        uint32_t param1 = 0; // above 1: progress is sent in mode 1
        uint32_t param2 = 0; // the instrument's

        template <class TFields> void Fields(TFields& f) { f.U8(kind).U8(param1).U8(param2); }
    };

    using CFieldMsg::CFieldMsg;

    template <class TFields> void Fields(TFields& f)
    {
        f.U32(result).U8(count);
        f.Each(elements, std::min(count, kMaxElements));
    }
    // Cuts the count to the elements kept and clears the others.
    void DecodeRest(Port::CFieldReader& reader);

    uint32_t result = kResultUnset;
    uint32_t count = 0;
    Element elements[kMaxElements];
};

// Computer to instrument: show a line of text. After the fields, a 32-bit
// character count and that many 8-bit characters, no terminator. At most 33
// characters are sent; the decoder keeps the first 32 and steps over the rest.
class CReqText final : public CUIMsg<CReqText>
{
public:
    static constexpr uint32_t kId = 6;
    static constexpr uint32_t kMaxSent = 33;
    static constexpr uint32_t kMaxKept = 32;

    using CFieldMsg::CFieldMsg;

    template <class TFields> void Fields(TFields& f) { f.U8(element).U8(mode).U8(reserved); }
    // The counted text: the two directions keep different lengths.
    void EncodeRest(Port::CFieldWriter& writer);
    void DecodeRest(Port::CFieldReader& reader);

    // Keeps the first 33 characters of `value`.
    void SetText(std::string_view value);
    // The held text (up to its terminator).
    std::string_view GetText() const;

    uint32_t element = 0;
    uint32_t mode = 0;
    uint32_t reserved = 0;
    char text[kMaxSent + 1] = {};
};

// Computer to instrument: show a progress value, percent 0 to 100.
class CReqProgress final : public CUIMsg<CReqProgress>
{
public:
    static constexpr uint32_t kId = 7;
    using CFieldMsg::CFieldMsg;

    template <class TFields> void Fields(TFields& f) { f.U8(element).U8(mode).U8(reserved).U8(percent); }

    uint32_t element = 0;
    uint32_t mode = 0;
    uint32_t reserved = 0;
    uint32_t percent = 0;
};

} // namespace Holt::Protocol::UI
