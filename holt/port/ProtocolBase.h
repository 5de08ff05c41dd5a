#pragma once

#include <cstdint>
#include <string>

#include "holt/port/BitBuffer.h"
#include "holt/port/PortTypes.h"

namespace Holt::Port {

class CPortBase;

// Base of every protocol. A protocol is bound to one port (not owned), sits in
// the port slot equal to its protocol id and writes its version into every frame
// it sends. All calls happen on the GUI thread. Owners register a protocol with
// its port and unregister it before destroying it through its concrete class.
class CProtocolBase
{
public:
    CProtocolBase(CPortBase* port, uint32_t version);

    // An asynchronous write handed to Send completed without error.
    virtual void OnSent(int32_t writeId);
    // One frame for this slot: buffer is positioned at the first body byte.
    virtual void Receive(CBitBuffer& buffer, const CMsgHeader& header) = 0;
    virtual void OnConnect();
    virtual void OnDisconnect();
    virtual void OnError(const CPortError* error);
    virtual uint32_t GetProtocolId() const = 0;

    // Hands the frame encoded in buffer (its first GetPos()/8 bytes) to the port;
    // returns the write id, or -1 when the write did not start.
    int32_t Send(CBitBuffer& buffer);
    void WriteHeader(CBitBuffer& buffer, uint32_t messageId, bool* septet);
    void WriteTrailer(CBitBuffer& buffer);
    void ReadHeader(CBitBuffer& buffer, uint32_t messageId, CMsgHeader* header);
    uint16_t ReadTrailer(CBitBuffer& buffer);
    std::string GetErrorText(const CPortError& error) const;

    CPortBase* GetPort() const { return m_port; }
    uint32_t GetVersion() const { return m_version; }

protected:
    // Not virtual: protocols are destroyed through their concrete class.
    ~CProtocolBase() = default;

private:
    CPortBase* m_port;
    uint32_t m_version;
};

// The placeholder in every empty port slot: ignores everything. One instance per
// process, created before any port and never registered.
class CProtocolDummy final : public CProtocolBase
{
public:
    static CProtocolDummy& Instance();

    void Receive(CBitBuffer& buffer, const CMsgHeader& header) override;
    uint32_t GetProtocolId() const override { return 0; }

private:
    CProtocolDummy() : CProtocolBase(nullptr, 0) { }
};

} // namespace Holt::Port
