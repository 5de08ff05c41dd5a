#pragma once

#include <cstdint>

#include "holt/port/PortBase.h"
#include "holt/port/ProtocolBase.h"
#include "holt/protocol/ui/UIMessages.h"

namespace Holt::Protocol::UI {

// The display protocol, slot 6, version 1, defined for both ends: one pure
// handler per message, called from Receive on the GUI thread while the port
// dispatches a frame. A client implements the handlers it expects and leaves
// the others empty. The protocol does not register itself with its port.
class CUIBase : public Port::CProtocolBase
{
public:
    static constexpr uint32_t kProtocolId = 6;
    static constexpr uint32_t kVersion = 1;

    explicit CUIBase(Port::CPortBase* port);

    // Drops frames of any version but 1, unknown message ids and payloads that
    // do not hold their message; otherwise decodes and calls the handler.
    void Receive(CBitBuffer& buffer, const Port::CMsgHeader& header) override;
    uint32_t GetProtocolId() const override { return kProtocolId; }

    virtual void OnReqProgress(const CReqProgress& msg) = 0;
    virtual void OnReqText(const CReqText& msg) = 0;
    virtual void OnQryInfo(const CQryInfo& msg) = 0;
    virtual void OnReqEnd(const CReqEnd& msg) = 0;
    virtual void OnReqBegin(const CReqBegin& msg) = 0;
    virtual void OnRpyInfo(const CRpyInfo& msg) = 0;
    virtual void OnAckEnd(const CAckEnd& msg) = 0;
    virtual void OnAckBegin(const CAckBegin& msg) = 0;

protected:
    ~CUIBase() = default;
};

} // namespace Holt::Protocol::UI
