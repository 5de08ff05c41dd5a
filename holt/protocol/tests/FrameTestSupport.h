#pragma once

#include <cstdint>
#include <iomanip>
#include <sstream>
#include <string>
#include <vector>

#include "holt/port/BitBuffer.h"
#include "holt/port/Checksum.h"
#include "holt/port/MsgBase.h"
#include "holt/port/UsbFrame.h"
#include "tests/support/RecordingPort.h"

namespace ProtocolTest {

using Bytes = std::vector<uint8_t>;

// A frame built around a payload written by hand.
inline Bytes Frame(uint32_t protocolId, uint32_t version, uint32_t messageId, const Bytes& payload)
{
    return Holt::Port::BuildUsbFrame(protocolId, version, messageId, payload);
}

// Encodes `msg` into a fresh buffer of `size` bytes; the frame, or empty when
// Encode returned 0.
inline Bytes EncodeToBytes(Holt::Port::CMsgBase& msg, uint32_t size = 4096)
{
    Bytes buffer(size, 0xCC);
    CBitBuffer bits(buffer.data(), size * 8);
    const uint32_t n = msg.Encode(bits);
    buffer.resize(n);
    return buffer;
}

// Decodes a received frame into `msg` as the dispatch would: the port checks
// the frame first (here with nothing registered in its slot, so it only keeps
// the header), then the message reads an exact copy. Returns Decode's result.
inline uint32_t DecodeFromBytes(TestSupport::CRecordingPort& port, Holt::Port::CMsgBase& msg,
                                const Bytes& frame)
{
    if (port.Deliver(frame) != 0)
        return 0xFFFFFFFF;
    Bytes copy = frame;
    CBitBuffer bits(copy.data(), uint32_t(copy.size() * 8));
    bits.SetPos(128);
    return msg.Decode(bits);
}

// A port for 7-bit links: asks encoders for the septet form and reports every
// received frame as septet.
class CSeptetPort : public TestSupport::CRecordingPort
{
public:
    void WriteHeader(Holt::Port::CProtocolBase* protocol, CBitBuffer& buffer, uint32_t messageId,
                     bool* septet) override
    {
        CRecordingPort::WriteHeader(protocol, buffer, messageId, septet);
        if (septet)
            *septet = true;
    }
    void ReadHeader(Holt::Port::CProtocolBase* protocol, CBitBuffer& buffer, uint32_t messageId,
                    Holt::Port::CMsgHeader* header) override
    {
        CRecordingPort::ReadHeader(protocol, buffer, messageId, header);
        if (header)
            header->septet = true;
    }
};

// "name a b c": values in hexadecimal, for comparing decoded messages.
class CDescribe
{
public:
    explicit CDescribe(const char* name) { m_out << name << std::hex; }
    CDescribe& operator()(uint64_t v)
    {
        m_out << ' ' << v;
        return *this;
    }
    CDescribe& Text(const std::string& s)
    {
        m_out << ' ' << s;
        return *this;
    }
    CDescribe& Data(const uint8_t* data, uint32_t length)
    {
        m_out << " [";
        for (uint32_t k = 0; k < length; ++k)
            m_out << (k ? " " : "") << std::setw(2) << std::setfill('0') << unsigned(data[k]);
        m_out << ']';
        return *this;
    }
    operator std::string() const { return m_out.str(); }

private:
    std::ostringstream m_out;
};

} // namespace ProtocolTest
