#pragma once
// Between the instrument's port and its protocol sides: one received transfer at a time is
// checked, planned against the faults and handed to the side of its protocol, whose handler
// logs it and answers through the desk; what the request turned into goes back to the
// instrument, which sends the answers and carries out a reboot.
//
// Not thread-safe: the instrument calls Take, and the sides' handlers call the rest, under
// the instrument's lock.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "holt/port/MsgBase.h"
#include "holt/port/ProtocolBase.h"
#include "tools/virtual_instrument/FaultPlan.h"
#include "tools/virtual_instrument/InstrumentPort.h"
#include "tools/virtual_instrument/InstrumentState.h"

namespace VirtualOrbit {

class CCtrlSide;
class CITSide;
class CUISide;

// What one received request turned into.
struct CRequest
{
    std::string name;
    CRequestPlan plan;
    bool handled = false;                      // its handler ran
    std::vector<std::vector<uint8_t>> replies; // encoded answers, in order
    std::optional<uint8_t> rebootMode;         // image kind to reboot into once they are out
};

class CRequestDesk
{
public:
    // bufferSize: the largest frame either side may send.
    CRequestDesk(CInstrumentState& state, uint32_t bufferSize);
    ~CRequestDesk();
    CRequestDesk(const CRequestDesk&) = delete;
    CRequestDesk& operator=(const CRequestDesk&) = delete;

    // Checks and dispatches one received transfer, reading nothing outside `transfer`.
    // Nothing when it reached no request (an event says why); otherwise what the request
    // turned into, also when a fault kept its handler from running.
    std::optional<CRequest> Take(std::span<const uint8_t> transfer);

    // Every request taken, in order ("ReqErase 3"), and how many frames reached a protocol.
    const std::vector<std::string>& Requests() const { return m_requests; }
    uint32_t FramesTaken() const { return m_framesTaken; }

    // ---- for the protocol sides, inside their handlers ----
    CInstrumentState& State() { return m_state; }
    uint32_t BufferSize() const { return m_port.GetBufferSize(); }
    // Logs the request as `entry` and, with a result, what its answer carries.
    void Taken(const std::string& entry, std::optional<uint32_t> result = std::nullopt);
    // The injected refusal aimed at the request: the side answers with it and does nothing.
    std::optional<uint32_t> Refusal() const;
    // Its answer is withheld; a reboot request is then ignored.
    bool ReplyWithheld() const;
    // Encodes the answer and keeps it with the request; one that does not fit is dropped
    // with an event.
    void Reply(Holt::Port::CProtocolBase& protocol, Holt::Port::CMsgBase& msg);
    // Reboots into image kind `mode` once the request's answers are out.
    void RebootAfter(uint8_t mode);

    // Around a side's own dispatch (CDeskSide): Begin plans the request and says whether its
    // handler may run; End notes a request that no handler took.
    bool Begin(uint32_t protocolId, const Holt::Port::CMsgHeader& header);
    void End();

private:
    bool ProtocolRunning(uint32_t protocolId) const;

    CInstrumentState& m_state;
    CInstrumentPort m_port;
    std::unique_ptr<CCtrlSide> m_ctrl;
    std::unique_ptr<CITSide> m_it;
    std::unique_ptr<CUISide> m_ui;
    CFaultPlan m_plan;
    std::vector<std::string> m_requests;
    uint32_t m_framesTaken = 0;
    CRequest* m_current = nullptr; // while a transfer is dispatched
    std::vector<uint8_t> m_replyBuffer;
};

// A protocol side of the instrument: its handlers run between the desk's Begin and End.
template <class TProtocol> class CDeskSide : public TProtocol
{
public:
    template <class... TArgs>
    explicit CDeskSide(CRequestDesk& desk, TArgs... protocolArgs) : TProtocol(protocolArgs...), m(desk)
    { }

    void Receive(CBitBuffer& buffer, const Holt::Port::CMsgHeader& header) override
    {
        if (!m.Begin(this->GetProtocolId(), header))
            return;
        TProtocol::Receive(buffer, header);
        m.End();
    }

protected:
    ~CDeskSide() = default;

    CRequestDesk& m;
};

} // namespace VirtualOrbit
