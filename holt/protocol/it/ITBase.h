#pragma once

#include <cstdint>

#include "holt/port/ProtocolBase.h"
#include "holt/protocol/it/ITMessages.h"

namespace Holt::Protocol::IT {

// The image-transfer protocol, port slot 2: memory information, erase, transfers,
// and the memory, checksum and reset messages of its vocabulary. Defined for both
// ends: a client derives from it, implements the handlers of the messages it
// expects and leaves the others empty. It does not register itself; its owner
// hands it to the port's Register and unregisters it before destroying it. GUI
// thread only.
//
// Sending: construct a message with this protocol, set its fields, encode it
// into a CBitBuffer over the owner's send buffer (the port's GetBufferSize()
// bytes) and hand that to Send. Every frame carries this protocol's version.
class CITBase : public Port::CProtocolBase
{
public:
    static constexpr uint32_t kProtocolId = 2;
    static constexpr uint32_t kClientVersion = 1; // the version the image transfer speaks
    static constexpr uint32_t kMaxVersion = 2;    // received versions 0..2 are accepted

    CITBase(Port::CPortBase* port, uint32_t version);

    // Dispatch of one frame for slot 2: frames of a version above 2, ids outside
    // 0..19 and payloads that do not hold their message are dropped silently;
    // otherwise the message is decoded and its handler called once.
    void Receive(CBitBuffer& buffer, const Port::CMsgHeader& header) override;
    uint32_t GetProtocolId() const override { return kProtocolId; }

    // Receive handlers, called from Receive inside the port's dispatch on the GUI
    // thread. The message, and the data it points to, live only for the call.
    // The first ten receive the computer's requests (an instrument answers each
    // with its acknowledgement or reply); the last ten receive the instrument's
    // answers, of which the image transfer uses OnAckReset to OnRpyInfo.
    virtual void OnReqUpdRefChecksum(const CReqUpdRefChecksum& msg) = 0;
    virtual void OnReqChecksum(const CReqChecksum& msg) = 0;
    virtual void OnReqMemWrite(const CReqMemWrite& msg) = 0;
    virtual void OnReqMemDump(const CReqMemDump& msg) = 0;
    virtual void OnReqReset(const CReqReset& msg) = 0;
    virtual void OnReqErase(const CReqErase& msg) = 0;
    virtual void OnReqXfrEnd(const CReqXfrEnd& msg) = 0;
    virtual void OnReqXfrData(const CReqXfrData& msg) = 0;
    virtual void OnReqXfrBegin(const CReqXfrBegin& msg) = 0;
    virtual void OnQryInfo(const CQryInfo& msg) = 0;
    virtual void OnAckUpdRefChecksum(const CAckUpdRefChecksum& msg) = 0;
    virtual void OnRpyChecksum(const CRpyChecksum& msg) = 0;
    virtual void OnAckMemWrite(const CAckMemWrite& msg) = 0;
    virtual void OnAckMemDump(const CAckMemDump& msg) = 0;
    virtual void OnAckReset(const CAckReset& msg) = 0;
    virtual void OnAckErase(const CAckErase& msg) = 0;
    virtual void OnAckXfrEnd(const CAckXfrEnd& msg) = 0;
    virtual void OnAckXfrData(const CAckXfrData& msg) = 0;
    virtual void OnAckXfrBegin(const CAckXfrBegin& msg) = 0;
    virtual void OnRpyInfo(const CRpyInfo& msg) = 0;

protected:
    ~CITBase() = default;

private:
    template <class TMsg> void Dispatch(CBitBuffer& buffer, void (CITBase::*handler)(const TMsg&));
};

} // namespace Holt::Protocol::IT
