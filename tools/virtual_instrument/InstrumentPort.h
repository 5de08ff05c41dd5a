#pragma once
// The instrument's end of the USB framing: frames taken from bulk-out transfers are
// checked and dispatched to the protocol in their slot; frames the protocols send
// are handed to a sink, which decides when and whether they reach the bus.

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "holt/port/PortUSBBase.h"

namespace VirtualOrbit {

class CInstrumentPort final : public Holt::Port::CPortUSBBase
{
public:
    using Sink = std::function<void(std::span<const uint8_t> frame)>;

    // bufferSize: the largest frame either side may send.
    CInstrumentPort(uint32_t bufferSize, Sink sink);

    // Both hand the encoded frame (the buffer's first GetPos()/8 bytes) to the sink at once.
    int32_t SendSync(Holt::Port::CProtocolBase* protocol, CBitBuffer& buffer) override;
    int32_t Send(Holt::Port::CProtocolBase* protocol, CBitBuffer& buffer) override;
    uint32_t GetBufferSize() const override { return m_bufferSize; }
    std::string GetPortErrorText(const Holt::Port::CPortError& error) const override;

private:
    uint32_t m_bufferSize;
    Sink m_sink;
    int32_t m_writeId = 0;
};

} // namespace VirtualOrbit
