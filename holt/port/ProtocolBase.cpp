/*
 * Passes framing and sending down a chain: a message calls its CMsgBase header and trailer
 * methods, these go to m_protocol, and the protocol hands itself along to the port so that the
 * port knows for whom it frames. A protocol without a port, such as the placeholder for empty
 * slots, skips the call or returns a neutral value. The notification hooks default to doing
 * nothing, so a concrete protocol overrides just the ones it needs.
 */
#include "holt/port/ProtocolBase.h"

#include "holt/port/MsgBase.h"
#include "holt/port/PortBase.h"

namespace Holt::Port {

CProtocolBase::CProtocolBase(CPortBase* port, uint32_t version) : m_port(port), m_version(version) { }

void CProtocolBase::OnSent(int32_t) { }

void CProtocolBase::OnConnect() { }

void CProtocolBase::OnDisconnect() { }

void CProtocolBase::OnError(const CPortError*) { }

int32_t CProtocolBase::Send(CBitBuffer& buffer)
{
    // Without a port the caller sees the same -1 as for a write that did not start.
    return m_port ? m_port->Send(this, buffer) : -1;
}

void CProtocolBase::WriteHeader(CBitBuffer& buffer, uint32_t messageId, bool* septet)
{
    // With no port *septet is left untouched, so whatever the caller put there stands.
    if (m_port)
        m_port->WriteHeader(this, buffer, messageId, septet);
}

void CProtocolBase::WriteTrailer(CBitBuffer& buffer)
{
    if (m_port)
        m_port->WriteTrailer(this, buffer);
}

void CProtocolBase::ReadHeader(CBitBuffer& buffer, uint32_t messageId, CMsgHeader* header)
{
    if (m_port)
        m_port->ReadHeader(this, buffer, messageId, header);
}

uint16_t CProtocolBase::ReadTrailer(CBitBuffer& buffer)
{
    return m_port ? m_port->ReadTrailer(this, buffer) : 0;
}

std::string CProtocolBase::GetErrorText(const CPortError& error) const
{
    return m_port ? m_port->GetErrorText(error) : std::string();
}

CProtocolDummy& CProtocolDummy::Instance()
{
    // Lives until exit so that every port, whenever it is destroyed, can point at it.
    static CProtocolDummy* instance = new CProtocolDummy;
    return *instance;
}

void CProtocolDummy::Receive(CBitBuffer&, const CMsgHeader&) { }

void CMsgBase::WriteHeader(CBitBuffer& buffer, uint32_t messageId, bool* septet)
{
    // m_protocol is used unchecked: a message needs a living protocol whenever it encodes or
    // decodes.
    m_protocol->WriteHeader(buffer, messageId, septet);
}

void CMsgBase::WriteTrailer(CBitBuffer& buffer)
{
    m_protocol->WriteTrailer(buffer);
}

void CMsgBase::ReadHeader(CBitBuffer& buffer, uint32_t messageId, CMsgHeader* header)
{
    m_protocol->ReadHeader(buffer, messageId, header);
}

uint16_t CMsgBase::ReadTrailer(CBitBuffer& buffer)
{
    return m_protocol->ReadTrailer(buffer);
}

} // namespace Holt::Port
