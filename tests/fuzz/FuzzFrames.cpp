/*
 * Builds protocol frames, sound or damaged, out of fuzz input. AnyFrame picks a protocol and
 * message id, gets a body from AnyBody and has BuildUsbFrame wrap it; BrokenFrame spoils such a
 * frame or makes one of its own. The one shared state is the read position of the CFuzzInput
 * passed along, so adding, dropping or reordering reads changes what an existing input produces.
 */
#include "tests/fuzz/FuzzFrames.h"

#include "holt/port/PortUSBBase.h"
#include "holt/port/UsbFrame.h"
#include "holt/protocol/ctrl/CtrlBase.h"
#include "holt/protocol/it/ITBase.h"
#include "holt/protocol/it/ITMessages.h"
#include "holt/protocol/ui/UIBase.h"
#include "holt/protocol/ui/UIMessages.h"

namespace FuzzSupport {

namespace Ctrl = Holt::Protocol::Ctrl;
namespace IT = Holt::Protocol::IT;
namespace UI = Holt::Protocol::UI;

namespace {

// Payload sizes in bytes of the messages of fixed layout; -1 for the others.
constexpr int kCtrlSizes[10] = {0, 14, 0, -1, 1, 4, 1, 5, 4, 1};
// Indexed by message id, so the lengths of these tables must agree with MessageCount, which bounds
// the index in AnyBody. A -1 sends the id to one of the layouts written out there.
constexpr int kITSizes[20] = {0, -1, 12, 2, -1, 2, 2, 2, 8, 2, 0, 2, 10, 5, 12, -1, -1, 6, 0, 2};
constexpr int kUISizes[8] = {0, 4, 0, 4, 0, -1, -1, 4};

// Most a made-up data block or text carries.
constexpr size_t kMaxData = 512;
constexpr size_t kMaxText = 64;
constexpr size_t kMaxRaw = 4096;

void PutInputBytes(Bytes& b, CFuzzInput& in, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        b.push_back(in.U8());
}

void SetLengthField(Bytes& frame, uint32_t length)
{
    // Most significant byte first. The frame must already hold four bytes, and needs resealing
    // afterwards for its CRC to fit.
    frame[0] = uint8_t(length >> 24);
    frame[1] = uint8_t(length >> 16);
    frame[2] = uint8_t(length >> 8);
    frame[3] = uint8_t(length);
}

} // namespace

void Put16(Bytes& b, uint32_t v)
{
    b.push_back(uint8_t(v >> 8));
    b.push_back(uint8_t(v));
}

void Put32(Bytes& b, uint32_t v)
{
    Put16(b, v >> 16);
    // Put16 keeps only the low 16 bits, so v needs no mask: 0x00012345 goes out as 00 01 23 45.
    Put16(b, v);
}

uint32_t ProtocolVersion(uint32_t protocolId)
{
    return protocolId == kCtrl ? Ctrl::CCtrlBase::kVersion
           : protocolId == kIT ? IT::CITBase::kClientVersion
                               : UI::CUIBase::kVersion;
}

uint32_t MessageCount(uint32_t protocolId)
{
    // An unknown protocol has 0 messages, which puts every id out of range in AnyBody and gives it
    // a raw body.
    return protocolId == kCtrl ? 10 : protocolId == kIT ? 20 : protocolId == kUI ? 8 : 0;
}

Bytes AnyBody(uint32_t protocolId, uint32_t messageId, CFuzzInput& in)
{
    if (messageId >= MessageCount(protocolId))
        return in.Bytes(kMaxData);
    const int size = protocolId == kCtrl ? kCtrlSizes[messageId]
                     : protocolId == kIT ? kITSizes[messageId]
                                         : kUISizes[messageId];
    Bytes b;
    if (size >= 0) {
        PutInputBytes(b, in, size_t(size));
        return b;
    }
    if (protocolId == kCtrl) { // CRpyProtocol: a count and pairs
        const uint8_t count = in.U8() % 20;
        b.push_back(count);
        PutInputBytes(b, in, 2u * count);
    } else if (protocolId == kIT && messageId == IT::CRpyInfo::kId) {
        for (int table = 0; table < 3; ++table) {
            // Counts run from 0 to 17. Up to 16, 12 bytes per entry follow, so 3 gives 36; a count
            // of 17 goes out with no entries behind it.
            const uint16_t count = uint16_t(in.Below(18));
            Put16(b, count);
            PutInputBytes(b, in, count <= 16 ? 12u * count : 0u);
        }
    } else if (protocolId == kIT) { // data: a length, then that many bytes (or not quite)
        if (messageId == IT::CAckMemDump::kId)
            PutInputBytes(b, in, 2);
        if (messageId == IT::CReqMemWrite::kId)
            PutInputBytes(b, in, 12);
        // The data is drawn before the length so that its true size is known when the length is
        // written in front of it. A clear bit, which is also what exhausted input gives, writes
        // the true size.
        const Bytes data = in.Bytes(kMaxData);
        Put32(b, in.Bit() ? in.U32() : uint32_t(data.size()));
        b.insert(b.end(), data.begin(), data.end());
    } else if (messageId == UI::CRpyInfo::kId) {
        PutInputBytes(b, in, 4);
        const uint8_t count = in.U8() % 12;
        b.push_back(count);
        PutInputBytes(b, in, 3u * count);
    } else { // CReqText: element, mode, reserved, then a counted text
        PutInputBytes(b, in, 3);
        const Bytes text = in.Bytes(kMaxText);
        Put32(b, in.Bit() ? in.U32() : uint32_t(text.size()));
        b.insert(b.end(), text.begin(), text.end());
    }
    return b;
}

Bytes AnyFrame(CFuzzInput& in)
{
    static constexpr uint32_t kProtocols[] = {kCtrl, kIT, kUI};
    const uint32_t protocolId = kProtocols[in.Below(3)];
    const uint32_t messageId = in.Below(MessageCount(protocolId));
    // One byte decides both defects: a high nibble of F replaces the version, a low nibble of F
    // resizes the body, and 0xFF does both.
    const uint8_t how = in.U8();
    uint32_t version = ProtocolVersion(protocolId);
    if ((how & 0xF0) == 0xF0)
        version = in.U8() & 3;
    Bytes body = AnyBody(protocolId, messageId, in);
    // The new size is an input byte modulo the old size plus 8, so a 4-byte body ends up with 0 to
    // 11 bytes.
    if ((how & 0x0F) == 0x0F) // cut short, or with something left over
        body.resize(in.Below(uint32_t(body.size()) + 8), in.U8());
    return Holt::Port::BuildUsbFrame(protocolId, version, messageId, body);
}

Bytes BrokenFrame(CFuzzInput& in)
{
    const uint8_t kind = in.U8();
    // The remainder picks the defect, and bit 7 is a separate switch within some cases: 4 and 134
    // both reach the default, but only 134 (0x86) has the bit set.
    switch (kind % 5) {
    case 0: { // a well-formed frame with a wrong CRC
        Bytes frame = AnyFrame(in);
        // The OR with 1 keeps the mask from being zero, so the chosen one of the last two bytes
        // really changes.
        frame[frame.size() - 1 - in.Below(2)] ^= uint8_t(in.U8() | 1);
        return frame;
    }
    case 1: { // a length field that is not the frame's size, CRC right
        Bytes frame = AnyFrame(in);
        // The computed choice lies 1 to 4 above the real size: a 20-byte frame claims 21 to 24.
        // Resealing must come after this change.
        SetLengthField(frame, in.Bit() ? in.U32() : uint32_t(frame.size()) + 1 + in.Below(4));
        Holt::Port::ResealUsbFrame(frame);
        return frame;
    }
    case 2: { // a protocol nobody speaks, or one beyond the slots
        // The table leaves out 2, 6 and 7, the ids of the protocols in use.
        static constexpr uint32_t kForeign[] = {0, 1, 3, 4, 5, 8, 14, 15, 16, 0xFFFFFFFF};
        const uint32_t protocolId = kind & 0x80 ? in.U32() : kForeign[in.Below(10)];
        return Holt::Port::BuildUsbFrame(protocolId, in.U8(), in.U8(), in.Bytes(kMaxText));
    }
    case 3: // shorter than any frame
        return in.Bytes(Holt::Port::CPortUSBBase::kMinFrameSize - 1);
    default: { // raw bytes, sometimes with a length field and CRC that fit them
        Bytes frame = in.Bytes(kMaxRaw);
        // Shorter input stays raw, as the length field and CRC need at least a smallest frame to
        // be written into.
        if ((kind & 0x80) && frame.size() >= Holt::Port::CPortUSBBase::kMinFrameSize) {
            SetLengthField(frame, uint32_t(frame.size()));
            Holt::Port::ResealUsbFrame(frame);
        }
        return frame;
    }
    }
}

} // namespace FuzzSupport
