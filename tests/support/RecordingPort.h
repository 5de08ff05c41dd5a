#pragma once

#include <string>
#include <vector>

#include "holt/port/PortUSBBase.h"
#include "holt/port/ProtocolBase.h"

namespace TestSupport {

// A USB-framed port that keeps every frame it is asked to send and can feed
// frames back through ReceiveFrame. For message byte vectors; no event loop.
class CRecordingPort : public Holt::Port::CPortUSBBase
{
public:
    explicit CRecordingPort(uint32_t bufferSize = 4096) : m_bufferSize(bufferSize) { }

    int32_t SendSync(Holt::Port::CProtocolBase*, CBitBuffer& buffer) override
    {
        Keep(buffer);
        return int32_t(buffer.GetPos() / 8);
    }
    int32_t Send(Holt::Port::CProtocolBase*, CBitBuffer& buffer) override
    {
        if (failSends)
            return -1;
        Keep(buffer);
        return int32_t(sent.size());
    }
    uint32_t GetBufferSize() const override { return m_bufferSize; }
    std::string GetPortErrorText(const Holt::Port::CPortError& error) const override
    {
        return "port text " + std::to_string(error.code);
    }

    // Checks and dispatches a copy of `frame`, as the USB port does for a transfer.
    uint32_t Deliver(std::vector<uint8_t> frame)
    {
        CBitBuffer buffer(frame.data(), uint32_t(frame.size() * 8));
        return ReceiveFrame(buffer);
    }

    std::vector<std::vector<uint8_t>> sent;
    bool failSends = false;

private:
    void Keep(const CBitBuffer& buffer)
    {
        sent.emplace_back(buffer.GetData(), buffer.GetData() + buffer.GetPos() / 8);
    }

    uint32_t m_bufferSize;
};

} // namespace TestSupport
