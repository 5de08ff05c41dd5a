#pragma once

#include <cstdint>

#include "holt/port/ProtocolBase.h"
#include "holt/protocol/ctrl/CtrlMessages.h"

namespace Holt::Protocol::Ctrl {

// The control protocol, port slot 7, version 0: versions, supported protocols,
// reboot, boot and serial number. The vocabulary of both ends: a client derives
// from it, implements the handlers of the messages it expects and leaves the
// others empty. It does not register itself; its owner hands it to the port's
// Register and unregisters it before destroying it. GUI thread only.
//
// Sending: construct a message with this protocol, set its fields, encode it
// into a CBitBuffer over the owner's send buffer (the port's GetBufferSize()
// bytes) and hand that to Send.
class CCtrlBase : public Port::CProtocolBase
{
public:
    static constexpr uint32_t kProtocolId = 7;
    static constexpr uint32_t kVersion = 0;

    explicit CCtrlBase(Port::CPortBase* port);

    // Dispatch of one frame for slot 7: frames of a version other than 0, ids
    // outside 0..9 and payloads that do not hold their message are dropped
    // silently; otherwise the message is decoded and its handler called once.
    void Receive(CBitBuffer& buffer, const Port::CMsgHeader& header) override;
    uint32_t GetProtocolId() const override { return kProtocolId; }

    // Receive handlers, called from Receive inside the port's dispatch on the GUI
    // thread. The message lives only for the call. The first six receive the
    // computer's queries and requests (CReqReboot and CReqBoot get no reply), the
    // last four the instrument's answers, of which the computer uses the last three.
    virtual void OnReqSetSerial(const CReqSetSerial& msg) = 0;
    virtual void OnQryVersionSpec(const CQryVersionSpec& msg) = 0;
    virtual void OnReqBoot(const CReqBoot& msg) = 0;
    virtual void OnReqReboot(const CReqReboot& msg) = 0;
    virtual void OnQryProtocol(const CQryProtocol& msg) = 0;
    virtual void OnQryVersion(const CQryVersion& msg) = 0;
    virtual void OnAckSetSerial(const CAckSetSerial& msg) = 0;
    virtual void OnRpyVersionSpec(const CRpyVersionSpec& msg) = 0;
    virtual void OnRpyProtocol(const CRpyProtocol& msg) = 0;
    virtual void OnRpyVersion(const CRpyVersion& msg) = 0;

protected:
    ~CCtrlBase() = default;

private:
    template <class TMsg> void Dispatch(CBitBuffer& buffer, void (CCtrlBase::*handler)(const TMsg&));
};

} // namespace Holt::Protocol::Ctrl
