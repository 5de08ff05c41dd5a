#include "holt/protocol/ctrl/CtrlMessages.h"

namespace Holt::Protocol::Ctrl {

// ---- CRpyProtocol

bool CRpyProtocol::IsSupported(uint32_t id) const
{
    return id < Port::kPortSlotCount && supported[id];
}

uint32_t CRpyProtocol::GetVersion(uint32_t id) const
{
    return id < Port::kPortSlotCount ? version[id] : 0;
}

void CRpyProtocol::EncodeRest(Port::CFieldWriter& writer)
{
    // The count is known only after the pairs: write a placeholder and poke it.
    CBitBuffer& buffer = writer.Buffer();
    const uint32_t countPos = buffer.GetPos();
    writer.U8(0);
    uint32_t count = 0;
    for (uint32_t id = 0; id < Port::kPortSlotCount; ++id) {
        if (!supported[id])
            continue;
        writer.U8(id).U8(version[id]);
        ++count;
    }
    buffer.PokeBits(countPos, count, 8);
}

void CRpyProtocol::DecodeRest(Port::CFieldReader& reader)
{
    for (bool& flag : supported)
        flag = false;
    uint32_t count = 0;
    reader.U8(count);
    if (!reader.Holds(uint64_t(count) * 2))
        return;
    for (uint32_t k = 0; k < count; ++k) {
        uint32_t id = 0;
        uint32_t v = 0;
        reader.U8(id).U8(v);
        if (id < Port::kPortSlotCount) {
            supported[id] = true;
            version[id] = v;
        }
    }
}

} // namespace Holt::Protocol::Ctrl
