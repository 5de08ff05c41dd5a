/*
 * Passes each encoded frame from the protocols to the sink within the call, as a view of the
 * caller's buffer that a sink must copy to keep.
 */
#include "tools/virtual_instrument/InstrumentPort.h"

namespace VirtualOrbit {

CInstrumentPort::CInstrumentPort(uint32_t bufferSize, Sink sink)
    : m_bufferSize(bufferSize), m_sink(std::move(sink))
{ }

int32_t CInstrumentPort::SendSync(Holt::Port::CProtocolBase* protocol, CBitBuffer& buffer)
{
    return Send(protocol, buffer) < 0 ? -1 : int32_t(buffer.GetPos() / 8);
}

int32_t CInstrumentPort::Send(Holt::Port::CProtocolBase*, CBitBuffer& buffer)
{
    const uint32_t size = buffer.GetPos() / 8;
    if (buffer.Overrun() || size == 0 || size > buffer.GetSize() / 8)
        return -1;
    m_sink(std::span<const uint8_t>(buffer.GetData(), size));
    // Ids run from 1 to INT32_MAX and start over at 1, so none is mistaken for the failure value
    // -1.
    m_writeId = m_writeId == INT32_MAX ? 1 : m_writeId + 1;
    return m_writeId;
}

std::string CInstrumentPort::GetPortErrorText(const Holt::Port::CPortError& error) const
{
    return "Port error " + std::to_string(error.code);
}

} // namespace VirtualOrbit
