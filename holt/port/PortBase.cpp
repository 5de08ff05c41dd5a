/*
 * Keeps the table of protocols by id and passes port events to them. Register and Unregister swap
 * a slot between a protocol and the shared placeholder, and the Notify methods walk the slots in
 * id order. GetErrorText names the common codes and leaves the rest to the derived port.
 */
#include "holt/port/PortBase.h"

#include "holt/port/ProtocolBase.h"
#include "i18n/TextMark.h"

namespace Holt::Port {

CPortBase::CPortBase()
{
    // Filling the slots here is what lets the Notify loops call through them without a null check.
    for (auto& slot : m_slots)
        slot = &CProtocolDummy::Instance();
}

CPortBase::~CPortBase() = default;

int CPortBase::Register(CProtocolBase* protocol)
{
    const uint32_t id = protocol->GetProtocolId();
    if (id >= kPortSlotCount)
        return -1;
    m_slots[id] = protocol;
    return int(id);
}

int CPortBase::Unregister(CProtocolBase* protocol)
{
    const uint32_t id = protocol->GetProtocolId();
    if (id >= kPortSlotCount)
        return -1;
    m_slots[id] = &CProtocolDummy::Instance();
    return int(id);
}

bool CPortBase::IsRegistered(const CProtocolBase* protocol) const
{
    // Compares addresses, not ids: a protocol whose slot was taken by another with the same id no
    // longer counts as registered.
    for (const auto* slot : m_slots)
        if (slot == protocol)
            return true;
    return false;
}

void CPortBase::NotifyConnect()
{
    // Each slot is read when the loop reaches it, so a protocol that a handler registers under a
    // higher id gets this call too.
    for (auto* slot : m_slots)
        slot->OnConnect();
}

void CPortBase::NotifyDisconnect()
{
    for (auto* slot : m_slots)
        slot->OnDisconnect();
}

void CPortBase::NotifyError(const CPortError& error)
{
    for (auto* slot : m_slots)
        slot->OnError(&error);
}

std::string CPortBase::GetErrorText(const CPortError& error) const
{
    switch (error.code) {
    case PORT_FAILURE:
        return N_("Port failure");
    case PORT_CRC_ERROR:
        return N_("Message CRC error");
    case PORT_BUFFER_SIZE_ERROR:
        return N_("Buffer size error");
    case PORT_UNKNOWN_PROTOCOL:
        return N_("Unknown protocol");
    case PORT_UNREGISTERED_PROTOCOL:
        return N_("Unregistered protocol");
    case PORT_SEND_FAILED:
        return N_("Send failed");
    case PORT_UNKNOWN_MESSAGE:
        return N_("Unknown message");
    default:
        // PORT_OK has no case above, so 0 also comes here.
        return GetPortErrorText(error);
    }
}

} // namespace Holt::Port
