/*
 * Checks the control protocol's messages byte for byte in both directions, over a plain port and
 * over one that asks for septets. Two tables carry much of the work: a row pairs an encoder with
 * the payload it must write and the text the recorder must produce when that payload arrives.
 * Encoding is compared with a whole frame from Frame, while decoding registers a recorder with a
 * port, delivers the frame and compares the recorded calls. The tests after the tables use
 * hand-written payloads and buffer sizes for what a row cannot express, such as cut, overlong or
 * foreign input. A dropped frame shows up as an empty call list, because the port still reports
 * success for it.
 */
#include <gtest/gtest.h>

#include <functional>
#include <span>
#include <string>
#include <vector>

#include "holt/protocol/ctrl/CtrlBase.h"
#include "holt/protocol/tests/FrameTestSupport.h"

using namespace Holt::Protocol::Ctrl;
using namespace ProtocolTest;
using TestSupport::CRecordingPort;

namespace {

// Records every handler call as a description of the decoded message.
class CCtrlRecorder final : public CCtrlBase
{
public:
    using CCtrlBase::CCtrlBase;

    void OnReqSetSerial(const CReqSetSerial& m) override
    {
        calls.push_back(CDescribe("ReqSetSerial")(m.serial));
    }
    void OnQryVersionSpec(const CQryVersionSpec& m) override
    {
        calls.push_back(CDescribe("QryVersionSpec")(m.kind));
    }
    void OnReqBoot(const CReqBoot& m) override { calls.push_back(CDescribe("ReqBoot")(m.address)); }
    void OnReqReboot(const CReqReboot& m) override { calls.push_back(CDescribe("ReqReboot")(m.mode)); }
    void OnQryProtocol(const CQryProtocol&) override { calls.push_back("QryProtocol"); }
    void OnQryVersion(const CQryVersion&) override { calls.push_back("QryVersion"); }
    void OnAckSetSerial(const CAckSetSerial& m) override
    {
        calls.push_back(CDescribe("AckSetSerial")(m.result));
    }
    void OnRpyVersionSpec(const CRpyVersionSpec& m) override
    {
        calls.push_back(CDescribe("RpyVersionSpec")(m.kind)(m.GetVersion())(m.GetBuild()));
    }
    // Pairs go through Text as decimal, unlike the hexadecimal values elsewhere, so a version of
    // 0xFF reads "14:255". Walking the ids upwards makes the text independent of the order in
    // which pairs arrived.
    void OnRpyProtocol(const CRpyProtocol& m) override
    {
        CDescribe d("RpyProtocol");
        for (uint32_t id = 0; id < 16; ++id)
            if (m.IsSupported(id))
                d.Text(std::to_string(id) + ":" + std::to_string(m.GetVersion(id)));
        calls.push_back(d);
    }
    void OnRpyVersion(const CRpyVersion& m) override
    {
        calls.push_back(CDescribe("RpyVersion")(m.info0)(m.info1)(m.info2)(m.imageKind)(m.info4)(m.info5)(
            m.info6)(m.info7));
    }

    std::vector<std::string> calls;
};

// One row serves both directions, so `decoded` describes what `payload` holds and not what
// `encode` set. Where the encoder narrows a field the two differ: a mode set to 0x84 goes out as
// 0x04 and is read back as "4".
struct CtrlCase
{
    const char* what;
    uint32_t id;
    std::function<uint32_t(CCtrlBase*, CBitBuffer&)> encode; // sets the fields and encodes
    Bytes payload;                                           // what the encoder writes
    std::string decoded;                                     // the handler's view of that payload
};

// Wraps a field setter into an encoder that builds a new TMsg on each call, so a field the setter
// leaves alone goes out with its default. The setter is captured by value and stays valid as long
// as the table row. The result is what Encode returns: the frame length, or 0 on failure.
template <class TMsg> std::function<uint32_t(CCtrlBase*, CBitBuffer&)> Enc(std::function<void(TMsg&)> set)
{
    return [set](CCtrlBase* p, CBitBuffer& b) {
        TMsg m(p);
        set(m);
        return m.Encode(b);
    };
}

// The payloads are also cut short and lengthened by later tests, so a new row is covered there
// too. Each must hold exactly the bytes its message needs, or the truncation test will find a
// shorter one that still decodes.
const CtrlCase kPlainCases[] = {
    {"version query has no payload", 0, Enc<CQryVersion>([](auto&) {}), {}, "QryVersion"},
    {"version reply, 14 bytes in field order",
     1,
     Enc<CRpyVersion>([](CRpyVersion& m) {
         // The fields take 1+1+2+1+1+2+2+4 = 14 bytes, high byte first. Different values in each
         // byte make a swapped or misplaced field visible.
         m.info0 = 0x81;
         m.info1 = 0x02;
         m.info2 = 0x0304;
         m.imageKind = IMAGE_KIND_UPDATE;
         m.info4 = 0x85;
         m.info5 = 0x0607;
         m.info6 = 0x0809;
         m.info7 = 0x0A0B0C0D;
     }),
     {0x81, 0x02, 0x03, 0x04, 0x04, 0x85, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D},
     "RpyVersion 81 2 304 4 85 607 809 a0b0c0d"},
    {"protocol query has no payload", 2, Enc<CQryProtocol>([](auto&) {}), {}, "QryProtocol"},
    {"protocol reply lists pairs in ascending id",
     3,
     Enc<CRpyProtocol>([](CRpyProtocol& m) {
         // Id 6 is set before id 2, yet the payload has 2 first: a count of 2, then the pairs (2,
         // 1) and (6, 1).
         m.supported[6] = true;
         m.version[6] = 1;
         m.supported[2] = true;
         m.version[2] = 1;
     }),
     {2, 2, 1, 6, 1},
     "RpyProtocol 2:1 6:1"},
    {"protocol reply with nothing supported is a zero count",
     3,
     Enc<CRpyProtocol>([](auto&) {}),
     {0},
     "RpyProtocol"},
    {"protocol reply sends the low 8 bits of a version",
     3,
     Enc<CRpyProtocol>([](CRpyProtocol& m) {
         // 0x1FF does not fit the one-byte version, so its ninth bit is lost and 0xFF remains.
         m.supported[14] = true;
         m.version[14] = 0x1FF;
     }),
     {1, 14, 0xFF},
     "RpyProtocol 14:255"},
    {"reboot sends the low 7 bits of mode",
     4,
     Enc<CReqReboot>([](CReqReboot& m) { m.mode = 0x84; }),
     {0x04},
     "ReqReboot 4"},
    {"boot address is 32 bits",
     5,
     Enc<CReqBoot>([](CReqBoot& m) { m.address = 0x12345678; }),
     {0x12, 0x34, 0x56, 0x78},
     "ReqBoot 12345678"},
    {"QryVersionSpec sends the whole kind byte",
     6,
     Enc<CQryVersionSpec>([](CQryVersionSpec& m) { m.kind = 0x84; }),
     {0x84},
     "QryVersionSpec 84"},
    {"RpyVersionSpec: kind, version, build",
     7,
     Enc<CRpyVersionSpec>([](CRpyVersionSpec& m) {
         m.kind = IMAGE_KIND_OS;
         m.version = 0x0102;
         m.build = 0x0304;
     }),
     {0x00, 0x01, 0x02, 0x03, 0x04},
     "RpyVersionSpec 0 102 304"},
    {"fresh RpyVersionSpec means no version known",
     7,
     Enc<CRpyVersionSpec>([](auto&) {}),
     {0x03, 0xFF, 0xFF, 0xFF, 0xFF},
     "RpyVersionSpec 3 ffff ffff"},
    {"serial is 32 bits",
     8,
     Enc<CReqSetSerial>([](CReqSetSerial& m) { m.serial = 0xDEADBEEF; }),
     {0xDE, 0xAD, 0xBE, 0xEF},
     "ReqSetSerial deadbeef"},
    {"serial acknowledgement sends the whole result byte",
     9,
     Enc<CAckSetSerial>([](CAckSetSerial& m) { m.result = 0x85; }),
     {0x85},
     "AckSetSerial 85"},
};

// The same messages over a port that asks for 7-bit bytes.
const CtrlCase kSeptetCases[] = {
    {"version query", 0, Enc<CQryVersion>([](auto&) {}), {}, "QryVersion"},
    {"version reply splits 16- and 32-bit fields into septets",
     1,
     Enc<CRpyVersion>([](CRpyVersion& m) {
         // Single-byte fields lose their top bit here, so 0x81 becomes 0x01. A 16-bit field takes
         // three bytes of 2, 7 and 7 bits: 0x1234 gives 00 24 34. A 32-bit field takes five, of 4,
         // 7, 7, 7 and 7 bits, which makes 18 payload bytes instead of 14.
         m.info0 = 0x81;
         m.info1 = 0x02;
         m.info2 = 0xFFFF;
         m.imageKind = 0x84;
         m.info4 = 0x85;
         m.info5 = 0x1234;
         m.info6 = 0xFFFF;
         m.info7 = 0x12345678;
     }),
     {0x01, 0x02, 0x03, 0x7F, 0x7F, 0x04, 0x05, 0x00, 0x24, 0x34, 0x03, 0x7F, 0x7F, 0x01, 0x11, 0x51, 0x2C,
      0x78},
     "RpyVersion 1 2 ffff 4 5 1234 ffff 12345678"},
    {"protocol reply is the same as plain",
     3,
     Enc<CRpyProtocol>([](CRpyProtocol& m) {
         // The version byte keeps its high bit even in septet form: 0x81 is sent as it is and
         // described as decimal 129.
         m.supported[2] = true;
         m.version[2] = 0x81;
     }),
     {1, 2, 0x81},
     "RpyProtocol 2:129"},
    {"reboot is the same as plain",
     4,
     Enc<CReqReboot>([](CReqReboot& m) { m.mode = 0x84; }),
     {0x04},
     "ReqReboot 4"},
    {"boot address as five septets",
     5,
     Enc<CReqBoot>([](CReqBoot& m) { m.address = 0x12345678; }),
     {0x01, 0x11, 0x51, 0x2C, 0x78},
     "ReqBoot 12345678"},
    {"QryVersionSpec keeps the whole byte",
     6,
     Enc<CQryVersionSpec>([](CQryVersionSpec& m) { m.kind = 0x84; }),
     {0x84},
     "QryVersionSpec 84"},
    {"RpyVersionSpec: whole kind byte, 0xFFFF as 03 7F 7F",
     7,
     Enc<CRpyVersionSpec>([](CRpyVersionSpec& m) {
         // The kind byte is not masked in this message, whereas the version reply above turns an
         // image kind of 0x84 into 0x04.
         m.kind = 0x85;
         m.version = 0xFFFF;
         m.build = 0x1234;
     }),
     {0x85, 0x03, 0x7F, 0x7F, 0x00, 0x24, 0x34},
     "RpyVersionSpec 85 ffff 1234"},
    {"serial as five septets",
     8,
     Enc<CReqSetSerial>([](CReqSetSerial& m) { m.serial = 0xFFFFFFFF; }),
     {0x0F, 0x7F, 0x7F, 0x7F, 0x7F},
     "ReqSetSerial ffffffff"},
    {"serial acknowledgement keeps the whole byte",
     9,
     Enc<CAckSetSerial>([](CAckSetSerial& m) { m.result = 0x85; }),
     {0x85},
     "AckSetSerial 85"},
};

// Compares header, payload and trailer together, so a wrong length or id fails as well as a wrong
// field. If the encoder returns 0, the left side is empty and cannot equal a frame.
void ExpectEncodes(CRecordingPort& port, const CtrlCase& c)
{
    CCtrlRecorder protocol(&port);
    // The non-zero fill exposes a byte that is counted in the length but never written, where
    // zeros could pass for a real value.
    Bytes buffer(4096, 0xCC);
    CBitBuffer bits(buffer.data(), uint32_t(buffer.size() * 8));
    const uint32_t n = c.encode(&protocol, bits);
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + n), Frame(7, 0, c.id, c.payload)) << c.what;
}

// Returns the handler calls that one frame causes. The recorder is new for each call, so no calls
// carry over, while the port is the caller's and keeps its state. Delivery must return 0 even for
// frames the protocol drops, so callers tell a drop by the empty result.
std::vector<std::string> Receive(CRecordingPort& port, const Bytes& frame)
{
    CCtrlRecorder protocol(&port);
    port.Register(&protocol);
    EXPECT_EQ(port.Deliver(frame), 0u);
    // The recorder is local and the port outlives it, so its registration has to end before the
    // return.
    port.Unregister(&protocol);
    return protocol.calls;
}

TEST(CtrlProtocol, EncodesEveryMessageToItsPlainBytes)
{
    CRecordingPort port;
    for (const auto& c : kPlainCases)
        ExpectEncodes(port, c);
}

// Comparing with a one-element list also demands that exactly one handler runs, exactly once.
TEST(CtrlProtocol, DecodesEveryMessageFromItsPlainBytes)
{
    CRecordingPort port;
    for (const auto& c : kPlainCases)
        EXPECT_EQ(Receive(port, Frame(7, 0, c.id, c.payload)), std::vector<std::string>{c.decoded}) << c.what;
}

TEST(CtrlProtocol, EncodesEveryMessageInSeptetFormWhenThePortAsks)
{
    CSeptetPort port;
    for (const auto& c : kSeptetCases)
        ExpectEncodes(port, c);
}

TEST(CtrlProtocol, DecodesEveryMessageInSeptetFormWhenThePortSaysSo)
{
    CSeptetPort port;
    for (const auto& c : kSeptetCases)
        EXPECT_EQ(Receive(port, Frame(7, 0, c.id, c.payload)), std::vector<std::string>{c.decoded}) << c.what;
}

// In the first frame 01 80 80 becomes 1 << 14 = 0x4000, as the high bits of the last two bytes are
// dropped, and FF FF FF shrinks to 0xFFFF. In the second, F1 91 D1 AC F8 reduces to the groups 01
// 11 51 2C 78, which join to 0x12345678.
TEST(CtrlProtocol, SeptetDecoderKeepsOnlyTheBitsEachGroupCarries)
{
    // 16 bits: the first byte counts with its low 2 bits, the others with 7.
    CSeptetPort port;
    EXPECT_EQ(Receive(port, Frame(7, 0, 7, {0x03, 0xFF, 0xFF, 0xFF, 0x01, 0x80, 0x80})),
              std::vector<std::string>{"RpyVersionSpec 3 ffff 4000"});
    // 32 bits: the first byte counts with its low 4 bits.
    EXPECT_EQ(Receive(port, Frame(7, 0, 5, {0xF1, 0x91, 0xD1, 0xAC, 0xF8})),
              std::vector<std::string>{"ReqBoot 12345678"});
}

// Only the encoder narrows the mode to 7 bits. The table cannot show this, since its payload is
// already 0x04, so a raw 0x84 is delivered here.
TEST(CtrlProtocol, DecoderKeepsTheWholeRebootByte)
{
    CRecordingPort port;
    EXPECT_EQ(Receive(port, Frame(7, 0, 4, {0x84})), std::vector<std::string>{"ReqReboot 84"});
}

// The expected bytes are written out, which pins the layout without relying on Frame: a 16-byte
// header of four big-endian words (length, protocol, version, message id) and a 2-byte trailer.
// The length 0x12 = 18 counts the whole frame.
TEST(CtrlProtocol, MessagesWithoutPayloadAreEighteenByteFrames)
{
    CRecordingPort port;
    CCtrlRecorder protocol(&port);
    CQryVersion version(&protocol);
    CQryProtocol protocols(&protocol);
    EXPECT_EQ(EncodeToBytes(version), Bytes({0, 0, 0, 0x12, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0x47, 0xD3}));
    EXPECT_EQ(EncodeToBytes(protocols).size(), 18u);
}

// The count of 4 covers the pairs (15, 1), (2, 1), (0xFF, 3) and (2, 5). Ids 15 and 0xFF are
// passed over without spoiling the reply, and the second pair for id 2 replaces version 1 with 5.
TEST(CtrlProtocol, ProtocolReplySkipsForeignIdsAndKeepsTheLaterOfTwoPairs)
{
    CRecordingPort port;
    EXPECT_EQ(Receive(port, Frame(7, 0, 3, {4, 15, 1, 2, 1, 0xFF, 3, 2, 5})),
              std::vector<std::string>{"RpyProtocol 2:5"});
}

// Version 0 and ids 0 to 9 are the ones handled, so id 10 probes the first value past the end and
// 0xFFFFFFFF the extreme.
TEST(CtrlProtocol, DropsFramesOfAnotherVersionOrUnknownId)
{
    CRecordingPort port;
    EXPECT_TRUE(Receive(port, Frame(7, 1, 0, {})).empty());
    EXPECT_TRUE(Receive(port, Frame(7, 1, 7, {0, 1, 2, 3, 4})).empty());
    EXPECT_TRUE(Receive(port, Frame(7, 0xFFFFFFFF, 0, {})).empty());
    EXPECT_TRUE(Receive(port, Frame(7, 0, 10, {0})).empty());
    EXPECT_TRUE(Receive(port, Frame(7, 0, 0xFFFFFFFF, {})).empty());
    // The same protocol still answers a good frame afterwards.
    EXPECT_EQ(Receive(port, Frame(7, 0, 0, {})), std::vector<std::string>{"QryVersion"});
}

// Tries each length from 0 to one byte less than the full payload. Frame wraps the cut payload in
// a matching header, so it is the message decoder that must refuse it. A protocol reply cut after
// a whole pair is dropped as well, because its count still promises more. Rows without payload add
// no case.
TEST(CtrlProtocol, DropsEveryMessageWhosePayloadIsCutShort)
{
    auto check = [](CRecordingPort& port, std::span<const CtrlCase> cases) {
        for (const auto& c : cases)
            for (size_t keep = 0; keep < c.payload.size(); ++keep) {
                const Bytes cut(c.payload.begin(), c.payload.begin() + keep);
                EXPECT_TRUE(Receive(port, Frame(7, 0, c.id, cut)).empty())
                    << c.what << ", " << keep << " bytes";
            }
    };
    CRecordingPort plain;
    check(plain, kPlainCases);
    CSeptetPort septet;
    check(septet, kSeptetCases);
}

// A count of 3 needs 6 bytes and only 4 follow, so the reply is dropped whole, although two
// complete pairs are present. A count of 0xFF would need 510.
TEST(CtrlProtocol, DropsAProtocolReplyWhoseCountRunsPastThePayload)
{
    CRecordingPort port;
    EXPECT_TRUE(Receive(port, Frame(7, 0, 3, {3, 2, 1, 6, 1})).empty());
    EXPECT_TRUE(Receive(port, Frame(7, 0, 3, {0xFF, 2, 1})).empty());
}

TEST(CtrlProtocol, IgnoresBytesAfterTheFields)
{
    CRecordingPort port;
    for (const auto& c : kPlainCases) {
        Bytes longer = c.payload;
        longer.insert(longer.end(), {0xEE, 0xEE, 0xEE});
        EXPECT_EQ(Receive(port, Frame(7, 0, c.id, longer)), std::vector<std::string>{c.decoded}) << c.what;
    }
}

// The length returned includes surplus bytes: 16 + 5 + 2 = 23 for the exact payload and 25 with
// two extra. Each decode has its own message, so a build left by an earlier one cannot satisfy a
// later check.
TEST(CtrlProtocol, DecodeReturnsTheFrameLengthOrZeroForAShortPayload)
{
    CRecordingPort port;
    CCtrlRecorder protocol(&port); // not registered: the port only checks the frame
    CRpyVersionSpec exact(&protocol), longer(&protocol), shorter(&protocol);
    EXPECT_EQ(DecodeFromBytes(port, exact, Frame(7, 0, 7, {0, 1, 2, 3, 4})), 23u);
    EXPECT_EQ(exact.GetBuild(), 0x0304);
    EXPECT_EQ(DecodeFromBytes(port, longer, Frame(7, 0, 7, {0, 1, 2, 3, 4, 5, 6})), 25u);
    EXPECT_EQ(longer.GetBuild(), 0x0304);
    EXPECT_EQ(DecodeFromBytes(port, shorter, Frame(7, 0, 7, {0, 1, 2, 3})), 0u);
}

// A version reply needs 16 + 14 + 2 = 32 bytes, so 31 is the largest size that must fail.
TEST(CtrlProtocol, EncodeReportsAFrameThatDoesNotFitTheBuffer)
{
    CRecordingPort port;
    CCtrlRecorder protocol(&port);
    CRpyVersion reply(&protocol);
    EXPECT_TRUE(EncodeToBytes(reply, 31).empty());
    EXPECT_EQ(EncodeToBytes(reply, 32).size(), 32u);
}

// Ids 0 to 14 are the ones a reply holds; 15 is the first beyond them and must read as
// unsupported.
TEST(CtrlProtocol, FreshMessagesHoldTheirDefaults)
{
    CRecordingPort port;
    CCtrlRecorder protocol(&port);
    CRpyProtocol protocols(&protocol);
    for (uint32_t id = 0; id < 15; ++id) {
        EXPECT_FALSE(protocols.IsSupported(id));
        EXPECT_EQ(protocols.GetVersion(id), 0u);
    }
    EXPECT_FALSE(protocols.IsSupported(15));
    CRpyVersionSpec spec(&protocol);
    EXPECT_EQ(spec.kind, CRpyVersionSpec::kKindUnknown);
    EXPECT_EQ(spec.GetVersion(), 0xFFFF);
    EXPECT_EQ(spec.GetBuild(), 0xFFFF);
    EXPECT_EQ(CAckSetSerial(&protocol).result, 0);
    EXPECT_EQ(protocol.GetProtocolId(), 7u);
    EXPECT_EQ(protocol.GetVersion(), 0u);
}

TEST(CtrlProtocol, SentFramesGoThroughThePort)
{
    CRecordingPort port;
    CCtrlRecorder protocol(&port);
    port.Register(&protocol);
    Bytes buffer(port.GetBufferSize());
    CBitBuffer bits(buffer.data(), uint32_t(buffer.size() * 8));
    CQryVersionSpec query(&protocol);
    query.kind = IMAGE_KIND_UPDATE;
    query.Encode(bits);
    EXPECT_EQ(protocol.Send(bits), 1);
    // ASSERT stops the test here, since the next lines index the first sent frame.
    ASSERT_EQ(port.sent.size(), 1u);
    EXPECT_EQ(port.sent[0], Frame(7, 0, 6, {4}));
    // What one end sends, the other decodes.
    EXPECT_EQ(port.Deliver(port.sent[0]), 0u);
    EXPECT_EQ(protocol.calls, std::vector<std::string>{"QryVersionSpec 4"});
    port.Unregister(&protocol);
}

} // namespace
