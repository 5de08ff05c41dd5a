/*
 * Answers the image-transfer requests by applying them to the flash memory in the instrument's
 * state and sending the outcome back through the desk. Erase and transfer requests share one path:
 * UnlessRefused runs the flash operation unless a refusal is injected, Taken records the result,
 * and Ack sends it. The handlers keep no state of their own, so the order of erase, begin, data
 * and end is enforced by the flash memory alone.
 */
#include "tools/virtual_instrument/ITSide.h"

#include "holt/port/PortUSBBase.h"

namespace VirtualOrbit {

namespace IT = Holt::Protocol::IT;

void CITSide::OnQryInfo(const IT::CQryInfo&)
{
    m.Taken("QryInfo");
    const CFlashMemory& flash = m.State().flash;
    IT::CRpyInfo reply(this);
    // Under an injected refusal the reply still goes out, but without the memory table filled in.
    if (!m.Refusal()) {
        reply.tables[0].count = 1;
        reply.tables[0].entries[0] = {flash.Start(), flash.Span(), flash.BlockSize()};
    }
    m.Reply(*this, reply);
}

void CITSide::OnReqErase(const IT::CReqErase& request)
{
    // The flash operation runs before Taken because its result is part of what is recorded.
    const uint32_t result =
        UnlessRefused([&] { return m.State().flash.Erase(request.target, request.block); });
    m.Taken("ReqErase " + std::to_string(request.block), result);
    Ack<IT::CAckErase>(result);
}

void CITSide::OnReqXfrBegin(const IT::CReqXfrBegin& request)
{
    const uint32_t result =
        UnlessRefused([&] { return m.State().flash.Begin(request.target, request.address, request.length); });
    m.Taken("ReqXfrBegin " + std::to_string(request.length), result);
    Ack<IT::CAckXfrBegin>(result);
}

void CITSide::OnReqXfrData(const IT::CReqXfrData& request)
{
    const uint32_t result = UnlessRefused([&] { return m.State().flash.Data(request.data, request.length); });
    m.Taken("ReqXfrData " + std::to_string(request.length), result);
    Ack<IT::CAckXfrData>(result);
}

void CITSide::OnReqXfrEnd(const IT::CReqXfrEnd& request)
{
    const uint32_t result = UnlessRefused([&] { return m.State().flash.End(request.checksum); });
    m.Taken("ReqXfrEnd", result);
    Ack<IT::CAckXfrEnd>(result);
}

void CITSide::OnReqReset(const IT::CReqReset&)
{
    const auto refusal = m.Refusal();
    // A refused reset leaves the open transfer alive, so its data can still continue.
    if (!refusal)
        m.State().flash.Abort();
    m.Taken("ReqReset", refusal.value_or(RESULT_OK));
    Ack<IT::CAckReset>(refusal.value_or(RESULT_OK));
}

void CITSide::OnReqChecksum(const IT::CReqChecksum& request)
{
    m.Taken("ReqChecksum");
    const auto bytes = m.State().flash.Read(request.target, request.address, request.length);
    if (!bytes) {
        m.State().Event("checksum of a range outside the OS memory: no answer");
        return;
    }
    // A plain 32-bit byte sum, unlike the 16-bit one that closes a transfer. It cannot overflow
    // here: 0x400000 bytes of 255 add up to 1069547520.
    uint32_t sum = 0;
    for (const uint8_t b : *bytes)
        sum += b;
    IT::CRpyChecksum reply(this);
    reply.target = request.target;
    reply.checksum = sum;
    m.Reply(*this, reply);
}

void CITSide::OnReqMemDump(const IT::CReqMemDump& request)
{
    IT::CAckMemDump ack(this);
    const auto bytes = m.State().flash.Read(request.target, request.address, request.length);
    // The dump's frame: header, result and length fields, the bytes, CRC.
    const uint64_t frame = uint64_t(Holt::Port::CPortUSBBase::kMinFrameSize) + 6 + request.length;
    // An injected refusal wins over the range and size checks. The frame size is computed in 64
    // bits so that a huge requested length cannot wrap below the buffer size; with a buffer of
    // 0xC000, the longest dump is 49146 bytes less kMinFrameSize.
    ack.result = m.Refusal().value_or(bytes && frame <= m.BufferSize() ? RESULT_OK : RESULT_OUT_OF_BOUNDS);
    if (ack.result == RESULT_OK) {
        ack.length = request.length;
        // Points straight into the flash memory without a copy, so the reply has to be made before
        // anything changes those bytes.
        ack.data = bytes->data();
    }
    m.Taken("ReqMemDump " + std::to_string(request.length), ack.result);
    m.Reply(*this, ack);
}

void CITSide::OnReqMemWrite(const IT::CReqMemWrite&)
{
    IT::CAckMemWrite ack(this);
    ack.result = m.Refusal().value_or(RESULT_UNSUPPORTED);
    m.Taken("ReqMemWrite", ack.result);
    m.Reply(*this, ack);
}

void CITSide::OnReqUpdRefChecksum(const IT::CReqUpdRefChecksum&)
{
    const uint32_t result = m.Refusal().value_or(RESULT_UNSUPPORTED);
    m.Taken("ReqUpdRefChecksum", result);
    Ack<IT::CAckUpdRefChecksum>(result);
}

} // namespace VirtualOrbit
