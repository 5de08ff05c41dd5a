#pragma once

#include <cstdint>
#include <string>

#include "holt/port/BitBuffer.h"
#include "holt/port/PortTypes.h"

namespace Holt::Port {

class CProtocolBase;

// The one channel between the protocols and the instrument: 15 protocol slots,
// each holding a registered protocol or the placeholder (never null). The port
// owns no protocol. Everything runs on the GUI thread.
class CPortBase
{
public:
    CPortBase();
    virtual ~CPortBase();

    // Puts the protocol into the slot of its id, replacing whatever was there;
    // returns the id, or -1 for an id outside 0..14 (nothing changes then).
    virtual int Register(CProtocolBase* protocol);
    // The slot of the protocol's id holds the placeholder again; returns the id.
    virtual int Unregister(CProtocolBase* protocol);
    // Checks one received frame and dispatches it; returns a port error code.
    virtual uint32_t ReceiveFrame(CBitBuffer& buffer) = 0;
    // Sends the frame and waits for the write; returns the bytes written or -1.
    virtual int32_t SendSync(CProtocolBase* protocol, CBitBuffer& buffer) = 0;
    // Starts sending the frame; returns the write id, or -1 when it did not start.
    virtual int32_t Send(CProtocolBase* protocol, CBitBuffer& buffer) = 0;
    virtual uint32_t GetHeaderSize() const = 0;
    virtual uint32_t GetTrailerSize() const = 0;
    // Size in bytes of a client's send buffer.
    virtual uint32_t GetBufferSize() const = 0;
    // Text of codes the base does not name, in UTF-8, in the language the user reads.
    virtual std::string GetPortErrorText(const CPortError& error) const = 0;
    virtual void ReadHeader(CProtocolBase* protocol, CBitBuffer& buffer, uint32_t messageId,
                            CMsgHeader* header) = 0;
    virtual void WriteHeader(CProtocolBase* protocol, CBitBuffer& buffer, uint32_t messageId,
                             bool* septet) = 0;
    virtual uint16_t ReadTrailer(CProtocolBase* protocol, CBitBuffer& buffer) = 0;
    virtual void WriteTrailer(CProtocolBase* protocol, CBitBuffer& buffer) = 0;

    bool IsRegistered(const CProtocolBase* protocol) const;
    void NotifyConnect();
    void NotifyDisconnect();
    void NotifyError(const CPortError& error);
    // The code's words in UTF-8: the base's own in English, marked for the catalogs (the layer
    // that shows them translates them), the others as GetPortErrorText gives them.
    std::string GetErrorText(const CPortError& error) const;

protected:
    CProtocolBase* Slot(uint32_t id) const { return m_slots[id]; }

private:
    CProtocolBase* m_slots[kPortSlotCount];
};

} // namespace Holt::Port
