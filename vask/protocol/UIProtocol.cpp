#include "vask/protocol/UIProtocol.h"

#include <algorithm>
#include <string>

using namespace Holt::Protocol::UI;

namespace Vask::Protocol::UI {

namespace {

// The instrument takes 8-bit characters.
std::string ToInstrumentText(const wxString& text, size_t maxLength)
{
    std::string out;
    for (wxString::const_iterator it = text.begin(); it != text.end() && out.size() < maxLength; ++it) {
        const wxUniChar::value_type c = (*it).GetValue();
        out.push_back(c < 256 ? char(uint8_t(c)) : '?');
    }
    return out;
}

} // namespace

CUIProtocol::CUIProtocol(Holt::Port::CPortBase* port, IUIFinish* owner)
    : CUIBase(port), m_owner(owner), m_sendBuffer(new uint8_t[kSendBufferSize])
{
    port->Register(this);
}

CUIProtocol::~CUIProtocol()
{
    // A newer client may hold the slot by now; leave it there.
    if (GetPort()->IsRegistered(this))
        GetPort()->Unregister(this);
}

int CUIProtocol::QueryInfo()
{
    CQryInfo query(this);
    return SendRequest(query, WaitInfo);
}

int CUIProtocol::Begin()
{
    CReqBegin request(this);
    return SendRequest(request, WaitBegin);
}

int CUIProtocol::End()
{
    CReqEnd request(this);
    return SendRequest(request, WaitEnd);
}

int CUIProtocol::SetText(const wxString& text)
{
    if (m_state != Ready)
        return 2;
    if (m_count == 0)
        return 3;
    return SendText(text, 0);
}

int CUIProtocol::SetProgress(unsigned percent)
{
    if (m_state != Ready)
        return 2;
    if (m_count == 0)
        return 3;
    return SendProgress(percent, 0);
}

int CUIProtocol::SendText(const wxString& text, unsigned element)
{
    if (m_state != Ready)
        return 2;
    if (element >= kMaxElements)
        return 3;
    CReqText message(this);
    message.element = element;
    message.mode = 0;
    message.reserved = 0;
    message.SetText(ToInstrumentText(text, kMaxTextLength));
    return SendOneWay(message);
}

int CUIProtocol::SendProgress(unsigned percent, unsigned element)
{
    if (m_state != Ready)
        return 2;
    if (element >= kMaxElements)
        return 3;
    CReqProgress message(this);
    message.element = element;
    message.mode = m_elements[element].param1 > 1 ? 1 : 0;
    message.reserved = 0;
    message.percent = percent;
    return SendOneWay(message);
}

int CUIProtocol::SendRequest(Holt::Port::CMsgBase& request, EState waiting)
{
    if (m_state != Ready)
        return 2;
    CBitBuffer buffer(m_sendBuffer.get(), kSendBufferSize * 8);
    request.Encode(buffer); // a display request is a few bytes; it always fits
    m_state = waiting;
    m_awaiting = true;
    const int32_t writeId = Send(buffer);
    if (m_state != waiting || !m_awaiting)
        return 0; // settled during Send (a port error reached us): the owner has heard
    if (writeId < 0) {
        GiveUp(); // nothing will answer a request that never left
        return 0;
    }
    StartTimeout(Vask::Port::kReplyTimeoutMs);
    return 0;
}

int CUIProtocol::SendOneWay(Holt::Port::CMsgBase& message)
{
    CBitBuffer buffer(m_sendBuffer.get(), kSendBufferSize * 8);
    message.Encode(buffer);
    return Send(buffer) < 0 ? 1 : 0;
}

void CUIProtocol::OnRpyInfo(const CRpyInfo& reply)
{
    if (m_state != WaitInfo)
        return; // stray: the exchange that is awaited keeps its time-out
    StopTimeout();
    m_awaiting = false;
    if (reply.result != 0) {
        // Stays in WaitInfo: a display that refused its query is not used.
        if (m_owner)
            m_owner->OnInfoRecevied(true, 0, m_elements);
        return;
    }
    m_count = std::min(reply.count, kMaxElements);
    for (unsigned i = 0; i < kMaxElements; ++i) {
        m_elements[i] = ElementInfo{};
        if (i < m_count)
            m_elements[i] = {reply.elements[i].kind, reply.elements[i].param1, reply.elements[i].param2};
    }
    m_state = Ready;
    if (m_owner)
        m_owner->OnInfoRecevied(false, m_count, m_elements);
}

void CUIProtocol::OnAckBegin(const CAckBegin& ack)
{
    if (m_state != WaitBegin)
        return; // stray: the exchange that is awaited keeps its time-out
    StopTimeout();
    m_awaiting = false;
    m_state = Ready; // a refused display still leaves the client usable
    if (m_owner)
        m_owner->AfterUIBegin(ack.result != 0);
}

void CUIProtocol::OnAckEnd(const CAckEnd& ack)
{
    if (m_state != WaitEnd)
        return; // stray: the exchange that is awaited keeps its time-out
    StopTimeout();
    m_awaiting = false;
    m_state = ack.result != 0 ? Failed : Ready;
    if (m_owner)
        m_owner->AfterUIEnd(ack.result != 0);
}

void CUIProtocol::OnError(const Holt::Port::CPortError*)
{
    if (m_state == Ready || m_state == Failed)
        return;
    GiveUp();
}

void CUIProtocol::OnTimeout()
{
    GiveUp();
}

// Failed for good. An owner still waiting for its answer hears of the failure
// once, so that it never waits for ever.
void CUIProtocol::GiveUp()
{
    const EState was = m_state;
    const bool tell = m_awaiting && m_owner;
    m_state = Failed;
    m_awaiting = false;
    StopTimeout();
    if (!tell)
        return;
    switch (was) {
    case WaitInfo:
        m_owner->OnInfoRecevied(true, 0, m_elements);
        break;
    case WaitBegin:
        m_owner->AfterUIBegin(true);
        break;
    case WaitEnd:
        m_owner->AfterUIEnd(true);
        break;
    default:
        break;
    }
}

} // namespace Vask::Protocol::UI
