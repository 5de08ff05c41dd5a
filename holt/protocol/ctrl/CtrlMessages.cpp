/*
 * Writes, reads and looks up the list of protocols an instrument supports. On the wire it is a
 * count and byte pairs; in memory it is two arrays indexed by protocol id.
 */
#include "holt/protocol/ctrl/CtrlMessages.h"

namespace Holt::Protocol::Ctrl {

namespace {

// One entry of the protocol reply's list.
struct CProtocolPair
{
    uint32_t id = 0;
    uint32_t version = 0;

    template <class TFields> void Fields(TFields& f) { f.U8(id).U8(version); }
};

} // namespace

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
    // Taken before the placeholder is written, so it marks the count byte itself.
    const uint32_t countPos = buffer.GetPos();
    writer.U8(0);
    uint32_t count = 0;
    for (uint32_t id = 0; id < Port::kPortSlotCount; ++id) {
        if (!supported[id])
            continue;
        CProtocolPair pair{id, version[id]};
        writer.Item(pair);
        ++count;
    }
    buffer.PokeBits(countPos, count, 8);
}

void CRpyProtocol::DecodeRest(Port::CFieldReader& reader)
{
    // Only the flags are reset, so a version entry has meaning only where its flag is true.
    for (bool& flag : supported)
        flag = false;
    uint32_t count = 0;
    reader.U8(count);
    // Each pair takes two bytes: a count of 3 needs 6. Returning here leaves every flag false.
    if (!reader.Holds(uint64_t(count) * 2))
        return;
    for (uint32_t k = 0; k < count; ++k) {
        CProtocolPair pair;
        reader.Item(pair);
        if (pair.id < Port::kPortSlotCount) {
            supported[pair.id] = true;
            version[pair.id] = pair.version;
        }
    }
}

} // namespace Holt::Protocol::Ctrl
