/*
 * Turns one received transfer into a CRequest by running it through the port and the protocol
 * sides. Take points m_current at a local request and feeds the port; the side's Receive then
 * calls Begin, its own handler and End. Handlers report back through Taken, Reply and RebootAfter,
 * which all write to m_current and so need a dispatch in progress. Answers are not sent from here:
 * the port's send callback collects them in the request, which Take returns.
 */
#include "tools/virtual_instrument/RequestDesk.h"

#include "holt/port/PortTypes.h"
#include "platform/linux/BusProtocol.h"
#include "tools/virtual_instrument/CtrlSide.h"
#include "tools/virtual_instrument/ITSide.h"
#include "tools/virtual_instrument/RequestNames.h"
#include "tools/virtual_instrument/UISide.h"

namespace VirtualOrbit {

namespace IT = Holt::Protocol::IT;
namespace UI = Holt::Protocol::UI;

namespace {

const char* ResultText(uint32_t result)
{
    switch (result) {
    case RESULT_OK:
        return "done";
    case RESULT_BAD_TARGET:
        return "refused: not the OS memory";
    case RESULT_OUT_OF_BOUNDS:
        return "refused: outside the OS memory";
    case RESULT_NOT_ERASED:
        return "refused: not erased since the last install";
    case RESULT_OUT_OF_ORDER:
        return "refused: out of order";
    case RESULT_LENGTH:
        return "refused: not the declared length";
    case RESULT_CHECKSUM:
        return "refused: checksum mismatch";
    case RESULT_UNSUPPORTED:
        return "refused: not supported";
    // A value without a case of its own is reported as injected; an injected refusal that uses one
    // of the values above gets that value's text instead.
    default:
        return "refused (injected)";
    }
}

} // namespace

CRequestDesk::CRequestDesk(CInstrumentState& state, uint32_t bufferSize)
    : m_state(state),
      // The sides answer only from their handlers, so every frame sent belongs to a request.
      m_port(bufferSize,
             [this](std::span<const uint8_t> frame) {
                 // The frame is copied because the span only views bytes such as m_replyBuffer,
                 // which the next reply overwrites.
                 if (m_current)
                     m_current->replies.emplace_back(frame.begin(), frame.end());
             }),
      m_replyBuffer(VUsb::kMaxTransfer)
{
    // The sides keep working with the desk and the port, so they are created last, when both the
    // port and the reply buffer exist.
    m_ctrl = std::make_unique<CCtrlSide>(*this, &m_port);
    m_it = std::make_unique<CITSide>(*this, &m_port);
    m_ui = std::make_unique<CUISide>(*this, &m_port);
    m_port.Register(m_ctrl.get());
    m_port.Register(m_it.get());
    m_port.Register(m_ui.get());
}

CRequestDesk::~CRequestDesk()
{
    // Unregistered before the members are destroyed, so the port holds no pointer to a side that
    // is already gone.
    m_port.Unregister(m_ctrl.get());
    m_port.Unregister(m_it.get());
    m_port.Unregister(m_ui.get());
}

std::optional<CRequest> CRequestDesk::Take(std::span<const uint8_t> transfer)
{
    CRequest request;
    m_current = &request;
    // The bit buffer is sized in bits: a transfer of 64 bytes gives 512.
    CBitBuffer bits(transfer.data(), uint32_t(transfer.size() * 8));
    const uint32_t rc = m_port.ReceiveFrame(bits);
    // Cleared because the request is local to this call; a frame sent outside a dispatch then
    // finds no request and is discarded.
    m_current = nullptr;
    if (rc != Holt::Port::PORT_OK) {
        m_state.Event("dropped a frame: " + m_port.GetErrorText(Holt::Port::CPortError{rc, 0}));
        return std::nullopt;
    }
    // Begin fills in the name before any of its checks, so an empty name means that no side was
    // reached. A request that Begin turned away still has its name and is returned to the caller.
    if (request.name.empty()) {
        m_state.Event("dropped a frame for protocol " + std::to_string(m_port.GetLastHeader().protocolId) +
                      ", which the instrument does not speak");
        return std::nullopt;
    }
    return request;
}

bool CRequestDesk::ProtocolRunning(uint32_t protocolId) const
{
    // Image transfer and display run only in update mode and can be switched off by faults; every
    // other protocol registered here, which is the control protocol, runs in both modes.
    const CFaults& faults = m_state.faults;
    if (protocolId == IT::CITBase::kProtocolId)
        return m_state.mode == EMode::Update && !faults.noImageTransfer;
    if (protocolId == UI::CUIBase::kProtocolId)
        return m_state.mode == EMode::Update && !faults.noDisplay && !faults.displayVersion2;
    return true;
}

bool CRequestDesk::Begin(uint32_t protocolId, const Holt::Port::CMsgHeader& header)
{
    CRequest& r = *m_current;
    r.name = RequestName(protocolId, header.messageId);
    if (!ProtocolRunning(protocolId)) {
        m_state.Event("dropped " + r.name + ": protocol " + std::to_string(protocolId) + " is not running");
        return false;
    }
    if (!IsComputerRequest(r.name)) {
        m_state.Event("dropped " + r.name + ": not a request");
        return false;
    }
    // Planned only after the checks above, so a message dropped by them draws no plan and is not
    // counted in m_framesTaken. A request stopped by a fault below is counted.
    r.plan = m_plan.Next(r.name, m_state.faults.requests);
    ++m_framesTaken;
    const std::string which = r.name + " #" + std::to_string(r.plan.occurrence);
    // The first matching fault wins: a stalled pipe, then a failed transfer, then a pulled cable.
    // Each keeps the handler from running, but the plan stays in the request, so the instrument
    // can still carry the fault out.
    if (r.plan.bulk.kind == VUsb::BulkOutReply::Kind::Hold) {
        m_state.Event(which + ": bulk-out pipe stalled");
        return false;
    }
    if (r.plan.bulk.status != 0) {
        m_state.Event(which + ": bulk-out transfer failed");
        return false;
    }
    if (r.plan.unplugFor) {
        m_state.Event(which + ": cable pulled");
        return false;
    }
    return true;
}

void CRequestDesk::End()
{
    // Only Taken sets `handled`, so a handler that does not call it would have its request logged
    // here as malformed.
    if (!m_current->handled)
        m_state.Event("dropped " + m_current->name + ": malformed, or of another protocol version");
}

void CRequestDesk::Taken(const std::string& entry, std::optional<uint32_t> result)
{
    // Besides marking the request for End, this records it in the request log. A result other than
    // RESULT_OK is raised as a notice, so refusals stand out from ordinary requests.
    m_current->handled = true;
    m_requests.push_back(entry);
    if (result)
        m_state.Event(entry + " -> " + std::to_string(*result) + " (" + ResultText(*result) + ")",
                      *result == RESULT_OK ? EEvent::Request : EEvent::Notice);
    else
        m_state.Event(entry, EEvent::Request);
}

std::optional<uint32_t> CRequestDesk::Refusal() const
{
    return m_current ? m_current->plan.refusal : std::nullopt;
}

bool CRequestDesk::ReplyWithheld() const
{
    return m_current && m_current->plan.noReply;
}

void CRequestDesk::Reply(Holt::Port::CProtocolBase& protocol, Holt::Port::CMsgBase& msg)
{
    CBitBuffer bits(m_replyBuffer.data(), uint32_t(m_replyBuffer.size() * 8));
    // Zero bits encoded means failure; nothing is sent, so the request keeps the replies it
    // already has.
    if (msg.Encode(bits) == 0) {
        m_state.Event("a reply did not fit the send buffer and was not sent");
        return;
    }
    // Send leads through the port to the callback set in the constructor, which appends the frame
    // to the current request's replies.
    protocol.Send(bits);
}

void CRequestDesk::RebootAfter(uint8_t mode)
{
    // Only noted here, so that the answers can go out before the instrument leaves the bus; a
    // second call replaces the first mode.
    m_current->rebootMode = mode;
}

} // namespace VirtualOrbit
