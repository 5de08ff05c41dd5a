#pragma once
// The instrument's side of the image-transfer protocol, spoken in update mode: its memory
// table, erases, the transfer into its OS memory, checksums and memory dumps, every request
// checked as a flash loader does (FlashMemory.h). Writing memory and the reference checksum
// are refused. Handlers run under the instrument's lock (RequestDesk.h).

#include "tools/ignoring_sides/IgnoringIT.h"
#include "tools/virtual_instrument/RequestDesk.h"

namespace VirtualOrbit {

class CITSide final : public CDeskSide<IgnoringSides::CIgnoringIT>
{
public:
    CITSide(CRequestDesk& desk, Holt::Port::CPortBase* port) : CDeskSide(desk, port, kClientVersion) { }

    void OnQryInfo(const Holt::Protocol::IT::CQryInfo& query) override;
    void OnReqErase(const Holt::Protocol::IT::CReqErase& request) override;
    void OnReqXfrBegin(const Holt::Protocol::IT::CReqXfrBegin& request) override;
    void OnReqXfrData(const Holt::Protocol::IT::CReqXfrData& request) override;
    void OnReqXfrEnd(const Holt::Protocol::IT::CReqXfrEnd& request) override;
    void OnReqReset(const Holt::Protocol::IT::CReqReset& request) override;
    void OnReqChecksum(const Holt::Protocol::IT::CReqChecksum& request) override;
    void OnReqMemDump(const Holt::Protocol::IT::CReqMemDump& request) override;
    void OnReqMemWrite(const Holt::Protocol::IT::CReqMemWrite& request) override;
    void OnReqUpdRefChecksum(const Holt::Protocol::IT::CReqUpdRefChecksum& request) override;

private:
    // The injected refusal, or what the action answers; a refused request does nothing.
    template <typename TAction> uint32_t UnlessRefused(TAction action)
    {
        if (const auto refusal = m.Refusal())
            return *refusal;
        return action();
    }

    template <typename TAck> void Ack(uint32_t result)
    {
        TAck ack(this);
        ack.result = result;
        m.Reply(*this, ack);
    }
};

} // namespace VirtualOrbit
