#pragma once

#include <cstdint>

#include "holt/port/BitBuffer.h"
#include "holt/port/PortTypes.h"

namespace Holt::Port {

class CProtocolBase;

// Base of every message: a plain value bound to its protocol (not owned), built
// on the stack for one encode or decode. Header and trailer go through the
// protocol to the port, which alone knows the frame format.
class CMsgBase
{
public:
    explicit CMsgBase(CProtocolBase* protocol) : m_protocol(protocol) { }

    // Writes the whole frame; returns its size in bytes.
    virtual uint32_t Encode(CBitBuffer& buffer) = 0;
    // Reads the body from a buffer at the first body byte; returns the position
    // in bytes after the trailer.
    virtual uint32_t Decode(CBitBuffer& buffer) = 0;

    void WriteHeader(CBitBuffer& buffer, uint32_t messageId, bool* septet);
    void WriteTrailer(CBitBuffer& buffer);
    void ReadHeader(CBitBuffer& buffer, uint32_t messageId, CMsgHeader* header);
    uint16_t ReadTrailer(CBitBuffer& buffer);

    CProtocolBase* GetProtocol() const { return m_protocol; }

protected:
    ~CMsgBase() = default;

private:
    CProtocolBase* m_protocol;
};

} // namespace Holt::Port
