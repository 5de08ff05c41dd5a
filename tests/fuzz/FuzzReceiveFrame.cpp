// Arbitrary transfers through frame checking and dispatch: a protocol in every
// slot reads its whole body, so any read past the transfer would be caught.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "holt/port/PortUSBBase.h"
#include "holt/port/ProtocolBase.h"
#include "holt/port/UsbFrame.h"

using namespace Holt::Port;

namespace {

class CPort : public CPortUSBBase
{
public:
    int32_t SendSync(CProtocolBase*, CBitBuffer&) override { return -1; }
    int32_t Send(CProtocolBase*, CBitBuffer&) override { return -1; }
    std::string GetPortErrorText(const CPortError&) const override { return {}; }
};

class CRecorder : public CProtocolBase
{
public:
    CRecorder(CPortBase* port, uint32_t id) : CProtocolBase(port, 0), m_id(id) { }
    void Receive(CBitBuffer& buffer, const CMsgHeader& header) override
    {
        if (header.protocolId != m_id || buffer.GetPos() != 128)
            std::abort();
        uint32_t sum = 0;
        for (uint32_t i = 0; i < header.bodyLength; ++i)
            sum += buffer.Read8();
        ReadTrailer(buffer);
        if (buffer.Overrun() || buffer.GetPos() != buffer.GetSize())
            std::abort();
        last = sum;
    }
    uint32_t GetProtocolId() const override { return m_id; }
    uint32_t last = 0;

private:
    uint32_t m_id;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static CPort port;
    static std::vector<CRecorder*> recorders = [] {
        std::vector<CRecorder*> r;
        for (uint32_t id = 0; id < 15; ++id) {
            r.push_back(new CRecorder(&port, id));
            port.Register(r.back());
        }
        return r;
    }();
    // An exact copy, so that the sanitizer sees the transfer's real end.
    std::vector<uint8_t> copy(data, data + size);
    CBitBuffer buffer(copy.data(), uint32_t(copy.size() * 8));
    const uint32_t code = port.ReceiveFrame(buffer);
    if (code != PORT_OK && code != PORT_CRC_ERROR && code != PORT_BUFFER_SIZE_ERROR &&
        code != PORT_UNKNOWN_PROTOCOL)
        std::abort();
    // Half of the time, make the CRC right so that dispatch is reached often.
    if (size >= 18 && (data[0] & 1)) {
        CBitBuffer fix(copy.data(), uint32_t(copy.size() * 8));
        fix.PokeBits(0, uint32_t(size), 32);
        ResealUsbFrame(copy);
        CBitBuffer again(copy.data(), uint32_t(copy.size() * 8));
        const uint32_t c2 = port.ReceiveFrame(again);
        if (c2 != PORT_OK && c2 != PORT_UNKNOWN_PROTOCOL)
            std::abort();
    }
    return 0;
}
