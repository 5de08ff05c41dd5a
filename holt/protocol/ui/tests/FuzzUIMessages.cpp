// Arbitrary payloads for every display message in every version: the decoders
// must stay inside the frame, and what they hand out must be sane.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "holt/port/UsbFrame.h"
#include "holt/protocol/ui/UIBase.h"
#include "tests/support/RecordingPort.h"
#include "tools/ignoring_sides/IgnoringUI.h"

using namespace Holt::Protocol::UI;

namespace {

uint32_t g_sum = 0;

class CSink final : public IgnoringSides::CIgnoringUI
{
public:
    using CIgnoringUI::CIgnoringUI;
    void OnReqProgress(const CReqProgress& m) override
    {
        g_sum += m.element + m.mode + m.reserved + m.percent;
    }
    void OnReqText(const CReqText& m) override
    {
        if (std::strlen(m.text) > CReqText::kMaxKept)
            std::abort();
        g_sum += m.element + uint32_t(m.GetText().size());
    }
    void OnRpyInfo(const CRpyInfo& m) override
    {
        if (m.count > CRpyInfo::kMaxElements)
            std::abort();
        for (uint32_t i = 0; i < m.count; ++i)
            g_sum += m.elements[i].kind + m.elements[i].param1 + m.elements[i].param2;
    }
    void OnAckEnd(const CAckEnd& m) override { g_sum += m.result; }
    void OnAckBegin(const CAckBegin& m) override { g_sum += m.result; }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static TestSupport::CRecordingPort port;
    static CSink sink(&port);
    static const bool registered = (port.Register(&sink), true);
    (void)registered;
    if (size < 1)
        return 0;
    const uint32_t version = data[0] >> 6;
    const uint32_t id = data[0] & 0x0F;
    // An exact copy, so that the sanitizer sees the frame's real end.
    std::vector<uint8_t> frame = Holt::Port::BuildUsbFrame(CUIBase::kProtocolId, version, id,
                                                           std::vector<uint8_t>(data + 1, data + size));
    CBitBuffer buffer(frame.data(), uint32_t(frame.size() * 8));
    if (port.ReceiveFrame(buffer) != 0)
        std::abort();
    return 0;
}
