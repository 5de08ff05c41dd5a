#pragma once

// A message's wire layout, stated once and run both ways. A message lists its
// fields in wire order in one member template,
//
//     template <class TFields> void Fields(TFields& f) { f.U16(target).U16(reserved).U32(block); }
//
// and the encoder hands it a CFieldWriter, the decoder a CFieldReader. The name
// of each operation is the field's wire width; the member may be wider (it is
// cut to the width when written and widened when read). A part of the body that
// the two directions treat differently (a count poked in afterwards, a count cut
// on reading, a text kept in part) goes in EncodeRest(CFieldWriter&) and
// DecodeRest(CFieldReader&), which run after the fields. Header, trailer and the
// bounds of the received body are handled here, for every message alike.
//
// All three are public: the encoder and decoder look them up by name, and one
// they could not see would be skipped, not refused. Writers and readers live
// on the stack for one Encode or Decode, on the thread that runs it.

#include <cstdint>

#include "holt/port/BitBuffer.h"
#include "holt/port/MsgBase.h"
#include "holt/port/MsgBody.h"
#include "holt/port/PortTypes.h"
#include "holt/port/ProtocolBase.h"
#include "holt/port/Septets.h"

namespace Holt::Port {

// Writes the fields at the buffer's position, in the septet form when asked.
// A field that does not fit is dropped by the buffer (its overrun flag tells);
// a data block that does not fit, or has no bytes to take, fails the writer.
class CFieldWriter
{
public:
    CFieldWriter(CBitBuffer& buffer, bool septet, uint32_t senderVersion)
        : m_buffer(buffer), m_septet(septet), m_senderVersion(senderVersion)
    { }

    // 8 bits, the whole byte in both forms.
    template <class T> CFieldWriter& U8(const T& value)
    {
        m_buffer.Write8(uint8_t(value));
        return *this;
    }
    // 8 bits; the septet form sends only the low 7.
    template <class T> CFieldWriter& U8Septet7(const T& value)
    {
        m_buffer.Write8(m_septet ? uint8_t(value & kSeptetMask) : uint8_t(value));
        return *this;
    }
    // 8 bits of which only the low 7 are ever sent; read back whole.
    template <class T> CFieldWriter& U8Sent7(const T& value)
    {
        m_buffer.Write8(uint8_t(value & kSeptetMask));
        return *this;
    }
    // 16 bits; three bytes in the septet form.
    template <class T> CFieldWriter& U16(const T& value)
    {
        return Wide(uint16_t(value), &CBitBuffer::Write16, WriteSeptets16);
    }
    // 32 bits; five bytes in the septet form.
    template <class T> CFieldWriter& U32(const T& value)
    {
        return Wide(uint32_t(value), &CBitBuffer::Write32, WriteSeptets32);
    }
    // A U32 that only some layouts carry; nothing is written when absent.
    template <class T> CFieldWriter& U32If(bool present, const T& value)
    {
        if (present)
            U32(value);
        return *this;
    }
    // `length` bytes from `data`, copied whole, or nothing and a failed writer;
    // `length` travels in a field before.
    CFieldWriter& Data(const uint8_t* data, uint32_t length)
    {
        if (!WriteData(m_buffer, data, length))
            m_ok = false;
        return *this;
    }
    // `length` 8-bit characters from `chars`, written as fields are: ones that
    // do not fit move the position all the same, so that an encoding into an
    // empty view measures the frame.
    CFieldWriter& Chars(const uint8_t* chars, uint32_t length)
    {
        for (uint32_t k = 0; k < length; ++k)
            m_buffer.Write8(chars[k]);
        return *this;
    }
    // The fields of an item that lists its own.
    template <class T> CFieldWriter& Item(T& item)
    {
        item.Fields(*this);
        return *this;
    }
    // The fields of `count` items in turn.
    template <class T> CFieldWriter& Each(T* items, uint32_t count)
    {
        for (uint32_t k = 0; k < count; ++k)
            Item(items[k]);
        return *this;
    }

    // The version whose layout is written: the sending protocol's.
    uint32_t SenderVersion() const { return m_senderVersion; }
    CBitBuffer& Buffer() { return m_buffer; }
    bool Ok() const { return m_ok; }

private:
    static constexpr uint32_t kSeptetMask = 0x7F;

    template <class TWire>
    CFieldWriter& Wide(TWire value, void (CBitBuffer::*plain)(TWire), void (*septets)(CBitBuffer&, TWire))
    {
        if (m_septet)
            septets(m_buffer, value);
        else
            (m_buffer.*plain)(value);
        return *this;
    }

    CBitBuffer& m_buffer;
    bool m_septet;
    uint32_t m_senderVersion;
    bool m_ok = true;
};

// Reads the fields from the buffer's position, never past the received body:
// each field is checked before it is read, and the first that is not all in
// the body fails the reader, which then reads nothing more (the fields it did
// not reach keep their values; the message is to be dropped).
class CFieldReader
{
public:
    CFieldReader(CBitBuffer& buffer, CMsgBody& body, const CMsgHeader& header, ESeptetForm form)
        : m_buffer(buffer), m_body(body), m_form(header.septet ? form : SEPTETS_NONE),
          m_senderVersion(header.version)
    { }

    template <class T> CFieldReader& U8(T& value)
    {
        if (Holds(1))
            value = T(m_buffer.Read8());
        return *this;
    }
    template <class T> CFieldReader& U8Septet7(T& value) { return U8(value); }
    template <class T> CFieldReader& U8Sent7(T& value) { return U8(value); }
    // Only the control protocol has 16-bit fields in the septet form.
    template <class T> CFieldReader& U16(T& value)
    {
        return Wide(value, &CBitBuffer::Read16, 2, ReadSeptets16Masked, 3);
    }
    template <class T> CFieldReader& U32(T& value)
    {
        return Wide(value, &CBitBuffer::Read32, 4,
                    m_form == SEPTETS_AS_SENT ? ReadSeptets32AsSent : ReadSeptets32Masked, 5);
    }
    // Absent: the field reads as 0.
    template <class T> CFieldReader& U32If(bool present, T& value)
    {
        if (present)
            return U32(value);
        value = T(0);
        return *this;
    }
    // Points `data` at the next `length` bytes of the body (not copied).
    CFieldReader& Data(const uint8_t*& data, uint32_t length)
    {
        if (m_ok && !m_body.TakeData(length, data))
            m_ok = false;
        return *this;
    }
    // Points `chars` at the next `length` characters of the body (not copied).
    CFieldReader& Chars(const uint8_t*& chars, uint32_t length) { return Data(chars, length); }
    template <class T> CFieldReader& Item(T& item)
    {
        item.Fields(*this);
        return *this;
    }
    template <class T> CFieldReader& Each(T* items, uint32_t count)
    {
        for (uint32_t k = 0; k < count && m_ok; ++k)
            Item(items[k]);
        return *this;
    }

    // Whether `bytes` more bytes lie in the body; a no fails the reader.
    bool Holds(uint64_t bytes)
    {
        m_ok = m_ok && m_body.Holds(bytes);
        return m_ok;
    }
    // The version whose layout is read: the sender's, from the received header.
    uint32_t SenderVersion() const { return m_senderVersion; }
    CBitBuffer& Buffer() { return m_buffer; }
    bool Ok() const { return m_ok; }

private:
    template <class T, class TWire>
    CFieldReader& Wide(T& value, TWire (CBitBuffer::*plain)(), uint32_t plainBytes,
                       TWire (*septets)(CBitBuffer&), uint32_t septetBytes)
    {
        if (m_form == SEPTETS_NONE) {
            if (Holds(plainBytes))
                value = T((m_buffer.*plain)());
        } else if (Holds(septetBytes)) {
            value = T(septets(m_buffer));
        }
        return *this;
    }

    CBitBuffer& m_buffer;
    CMsgBody& m_body;
    ESeptetForm m_form;
    uint32_t m_senderVersion;
    bool m_ok = true;
};

// The whole frame of `msg` under message id `id`: header, fields, rest, trailer.
// The frame length, or 0 when it did not fit the buffer.
template <ESeptetForm kForm, class TMsg> uint32_t EncodeFields(TMsg& msg, CBitBuffer& buffer, uint32_t id)
{
    bool septet = false;
    msg.WriteHeader(buffer, id, kForm == SEPTETS_NONE ? nullptr : &septet);
    CFieldWriter writer(buffer, septet, msg.GetProtocol()->GetVersion());
    if constexpr (requires { msg.Fields(writer); })
        msg.Fields(writer);
    if constexpr (requires { msg.EncodeRest(writer); })
        msg.EncodeRest(writer);
    return writer.Ok() ? FinishEncode(msg, buffer) : 0;
}

// The body of a received frame into `msg`, the buffer at the first body byte.
// The frame length, or 0 when the body is short of the fields.
template <ESeptetForm kForm, class TMsg> uint32_t DecodeFields(TMsg& msg, CBitBuffer& buffer, uint32_t id)
{
    CMsgHeader header;
    msg.ReadHeader(buffer, id, &header);
    CMsgBody body(buffer, header);
    CFieldReader reader(buffer, body, header, kForm);
    if constexpr (requires { msg.Fields(reader); })
        msg.Fields(reader);
    if constexpr (requires { msg.DecodeRest(reader); })
        msg.DecodeRest(reader);
    return reader.Ok() ? body.Finish(msg) : 0;
}

// The base of a message of protocol TProtocol whose layout is its field list
// (see the top of this file): its Encode and Decode, under TMsg::kId, in the
// septet form kForm. A message is built where TProtocol is a complete type.
template <class TMsg, class TProtocol, ESeptetForm kForm = SEPTETS_NONE> class CFieldMsg : public CMsgBase
{
public:
    explicit CFieldMsg(TProtocol* protocol) : CMsgBase(protocol) { }

    uint32_t Encode(CBitBuffer& buffer) final
    {
        return EncodeFields<kForm>(static_cast<TMsg&>(*this), buffer, TMsg::kId);
    }
    uint32_t Decode(CBitBuffer& buffer) final
    {
        return DecodeFields<kForm>(static_cast<TMsg&>(*this), buffer, TMsg::kId);
    }

protected:
    ~CFieldMsg() = default;
};

} // namespace Holt::Port
