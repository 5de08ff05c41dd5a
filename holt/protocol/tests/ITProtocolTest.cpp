/*
 * Checks the wire format of the protocol with id 2 in both directions. Each table row pairs a
 * function that fills and encodes a message with the payload it must give and the text a recorder
 * must note when that payload arrives. ExpectEncodes runs rows through the encoders, while Receive
 * sends one frame through a port to a CITRecorder. Further tests build frames by hand for cut
 * payloads, lengths past the end, and unknown ids and versions. A dropped message shows as an
 * empty call list, not as an error from the port.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "holt/port/Checksum.h"
#include "holt/protocol/it/ITBase.h"
#include "holt/protocol/tests/FrameTestSupport.h"

using namespace Holt::Protocol::IT;
using namespace ProtocolTest;
using TestSupport::CRecordingPort;

namespace {

using Calls = std::vector<std::string>;

// Records every handler call as a description of the decoded message, and
// whether the data of a data-carrying message lay inside the received frame.
class CITRecorder final : public CITBase
{
public:
    CITRecorder(Holt::Port::CPortBase* port, uint32_t version) : CITBase(port, version) { }

    // The frame's bounds are noted before the base class decodes, because the handlers it calls
    // compare their data pointers with them.
    void Receive(CBitBuffer& buffer, const Holt::Port::CMsgHeader& header) override
    {
        m_frame = buffer.GetData();
        m_frameSize = buffer.GetSize() / 8;
        CITBase::Receive(buffer, header);
    }

    void OnReqUpdRefChecksum(const CReqUpdRefChecksum&) override { calls.push_back("ReqUpdRefChecksum"); }
    void OnReqChecksum(const CReqChecksum& m) override
    {
        // CDescribe writes numbers in hexadecimal, so the expected texts do too: a length of 6916
        // reads 1b04.
        calls.push_back(CDescribe("ReqChecksum")(m.target)(m.reserved)(m.address)(m.length));
    }
    void OnReqMemWrite(const CReqMemWrite& m) override
    {
        calls.push_back(CDescribe("ReqMemWrite")(m.target)(m.reserved)(m.address)(m.extra)(m.length).Data(
            m.data, m.length));
        CheckData(m.data, m.length);
    }
    void OnReqMemDump(const CReqMemDump& m) override
    {
        calls.push_back(CDescribe("ReqMemDump")(m.target)(m.reserved)(m.address)(m.length));
    }
    void OnReqReset(const CReqReset&) override { calls.push_back("ReqReset"); }
    void OnReqErase(const CReqErase& m) override
    {
        calls.push_back(CDescribe("ReqErase")(m.target)(m.reserved)(m.block));
    }
    void OnReqXfrEnd(const CReqXfrEnd& m) override { calls.push_back(CDescribe("ReqXfrEnd")(m.checksum)); }
    void OnReqXfrData(const CReqXfrData& m) override
    {
        calls.push_back(CDescribe("ReqXfrData")(m.length).Data(m.data, m.length));
        CheckData(m.data, m.length);
    }
    void OnReqXfrBegin(const CReqXfrBegin& m) override
    {
        calls.push_back(CDescribe("ReqXfrBegin")(m.target)(m.reserved)(m.address)(m.length));
    }
    void OnQryInfo(const CQryInfo&) override { calls.push_back("QryInfo"); }
    void OnAckUpdRefChecksum(const CAckUpdRefChecksum& m) override { Ack("AckUpdRefChecksum", m); }
    void OnRpyChecksum(const CRpyChecksum& m) override
    {
        calls.push_back(CDescribe("RpyChecksum")(m.target)(m.checksum));
    }
    void OnAckMemWrite(const CAckMemWrite& m) override
    {
        calls.push_back(CDescribe("AckMemWrite")(m.result)(m.value));
    }
    void OnAckMemDump(const CAckMemDump& m) override
    {
        calls.push_back(CDescribe("AckMemDump")(m.result)(m.length).Data(m.data, m.length));
        CheckData(m.data, m.length);
    }
    void OnAckReset(const CAckReset& m) override { Ack("AckReset", m); }
    void OnAckErase(const CAckErase& m) override { Ack("AckErase", m); }
    void OnAckXfrEnd(const CAckXfrEnd& m) override { Ack("AckXfrEnd", m); }
    void OnAckXfrData(const CAckXfrData& m) override { Ack("AckXfrData", m); }
    void OnAckXfrBegin(const CAckXfrBegin& m) override { Ack("AckXfrBegin", m); }
    void OnRpyInfo(const CRpyInfo& m) override
    {
        CDescribe d("RpyInfo");
        // The count is written as received, but the entries follow GetUsableCount, which is 0 for
        // a count of 17. A slot beyond the usable ones must be all zero; otherwise "stray entry"
        // joins the text and the comparison with the expected text fails.
        for (const auto& table : m.tables) {
            d.Text("|")(table.count);
            for (uint32_t k = 0; k < CRpyInfo::kMaxEntries; ++k) {
                const auto& e = table.entries[k];
                if (k < table.GetUsableCount())
                    d.Text("(")(e.start)(e.span)(e.blockSize).Text(")");
                else if (e.start || e.span || e.blockSize)
                    d.Text("stray entry");
            }
        }
        calls.push_back(d);
    }

    Calls calls;
    bool dataOutsideFrame = false;

private:
    // The id comes from the message, not from the handler's name, so a type with the wrong id
    // shows in the text: the reset acknowledgement must read "AckReset b 1234", b being 11.
    void Ack(const char* name, const CAckBase& m)
    {
        calls.push_back(CDescribe(name)(m.GetMessageId())(m.result));
    }
    // The bounds are those of the latest Receive, so this belongs inside a handler. Length 0
    // passes whatever the pointer is, since an empty block has no bytes to place.
    void CheckData(const uint8_t* data, uint32_t length)
    {
        // Decoded data is not copied: it must lie inside the received frame.
        if (length && (data < m_frame || data + length > m_frame + m_frameSize))
            dataOutsideFrame = true;
    }

    const uint8_t* m_frame = nullptr;
    uint32_t m_frameSize = 0;
};

// One message, used in both directions: encode must produce payload, and a frame holding payload
// must produce decoded. The tables write id as a number, so a changed message id makes the tests
// fail.
struct ITCase
{
    const char* what;
    uint32_t id;
    std::function<uint32_t(CITBase*, CBitBuffer&)> encode; // sets the fields and encodes
    Bytes payload;                                         // what the encoder writes
    std::string decoded;                                   // the handler's view of that payload
};

// The message is built when the case runs, bound to the protocol passed in, so one setter can
// encode for different versions and ports. Fields the setter leaves alone keep their defaults. The
// setter is captured by value because it must outlive this call inside the static tables.
template <class TMsg> std::function<uint32_t(CITBase*, CBitBuffer&)> Enc(std::function<void(TMsg&)> set)
{
    return [set](CITBase* p, CBitBuffer& b) {
        TMsg m(p);
        set(m);
        return m.Encode(b);
    };
}

// The messages point at these arrays, so the arrays must live as long as the tables are used. The
// elements are single bytes, so sizeof gives the length. 0xFF has its top bit set, which lets the
// septet table show that block data is not regrouped.
const uint8_t kBlock[] = {0xFF, 0x02, 0x10};
const uint8_t kDump[] = {0xAA, 0xBB};
const uint8_t kWrite[] = {0x5A};

// Encoded and decoded by a protocol of version 1, the version the image transfer speaks.
const ITCase kPlainCases[] = {
    {"memory query has no payload", 0, Enc<CQryInfo>([](auto&) {}), {}, "QryInfo"},
    {"memory reply: three tables of count and entries",
     1,
     Enc<CRpyInfo>([](CRpyInfo& m) {
         // Table 1 is left untouched and still sends its count, two zero bytes. An entry takes 12
         // bytes, so the payload is 2 + 12, then 2, then 2 + 24, in all 42 bytes.
         m.tables[0].count = 1;
         m.tables[0].entries[0] = {0x80000000, 0x00100000, 0x00010000};
         m.tables[2].count = 2;
         m.tables[2].entries[0] = {1, 2, 3};
         m.tables[2].entries[1] = {4, 5, 6};
     }),
     {0x00, 0x01, 0x80, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, // table 0
      0x00, 0x00,                                                                         // table 1
      0x00, 0x02, 0,    0,    0,    1,    0,    0,    0,    2,    0,    0,    0,    3,
      0,    0,    0,    4,    0,    0,    0,    5,    0,    0,    0,    6}, // table 2
     "RpyInfo | 1 ( 80000000 100000 10000 ) | 0 | 2 ( 1 2 3 ) ( 4 5 6 )"},
    {"memory reply with three empty tables is six zero bytes",
     1,
     Enc<CRpyInfo>([](auto&) {}),
     {0, 0, 0, 0, 0, 0},
     "RpyInfo | 0 | 0 | 0"},
    {"transfer begin: target 16, reserved 16, address 32, length 32",
     2,
     Enc<CReqXfrBegin>([](CReqXfrBegin& m) {
         m.target = TARGET_RAM;
         m.address = 0x80000000;
         m.length = 6916;
     }),
     {0x00, 0x01, 0x00, 0x00, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x1B, 0x04},
     "ReqXfrBegin 1 0 80000000 1b04"},
    {"data block: length, then the bytes",
     4,
     Enc<CReqXfrData>([](CReqXfrData& m) {
         m.length = sizeof kBlock;
         m.data = kBlock;
     }),
     {0x00, 0x00, 0x00, 0x03, 0xFF, 0x02, 0x10},
     "ReqXfrData 3 [ff 02 10]"},
    {"empty data block is its four length bytes",
     4,
     Enc<CReqXfrData>([](auto&) {}),
     {0, 0, 0, 0},
     "ReqXfrData 0 []"},
    {"transfer end carries the 16-bit checksum",
     6,
     Enc<CReqXfrEnd>([](CReqXfrEnd& m) { m.checksum = 0xBEEF; }),
     {0xBE, 0xEF},
     "ReqXfrEnd beef"},
    {"erase: target 16, reserved 16, block 32",
     8,
     Enc<CReqErase>([](CReqErase& m) {
         m.reserved = 0x0203;
         m.block = 0x11;
     }),
     {0x00, 0x00, 0x02, 0x03, 0x00, 0x00, 0x00, 0x11},
     "ReqErase 0 203 11"},
    {"reset has no payload", 10, Enc<CReqReset>([](auto&) {}), {}, "ReqReset"},
    {"checksum request: target 8, reserved 8, address 32, length 32",
     12,
     Enc<CReqChecksum>([](CReqChecksum& m) {
         m.target = 1;
         m.reserved = 2;
         m.address = 0x12345678;
         m.length = 0x100;
     }),
     {0x01, 0x02, 0x12, 0x34, 0x56, 0x78, 0x00, 0x00, 0x01, 0x00},
     "ReqChecksum 1 2 12345678 100"},
    {"checksum reply: target 8, checksum 32",
     13,
     Enc<CRpyChecksum>([](CRpyChecksum& m) {
         m.target = 1;
         m.checksum = 0xCAFEBABE;
     }),
     {0x01, 0xCA, 0xFE, 0xBA, 0xBE},
     "RpyChecksum 1 cafebabe"},
    {"memory dump request",
     14,
     Enc<CReqMemDump>([](CReqMemDump& m) {
         m.target = 1;
         m.address = 0x1000;
         m.length = 0x20;
     }),
     {0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x20},
     "ReqMemDump 1 0 1000 20"},
    {"memory dump answer: result, length, data",
     15,
     Enc<CAckMemDump>([](CAckMemDump& m) {
         m.result = 0x0102;
         m.length = sizeof kDump;
         m.data = kDump;
     }),
     {0x01, 0x02, 0x00, 0x00, 0x00, 0x02, 0xAA, 0xBB},
     "AckMemDump 102 2 [aa bb]"},
    {"memory write in version 1 carries extra before length",
     16,
     Enc<CReqMemWrite>([](CReqMemWrite& m) {
         m.target = 1;
         m.address = 0x2000;
         m.extra = 0x77;
         m.length = sizeof kWrite;
         m.data = kWrite;
     }),
     {0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x20, 0x00, 0x00, 0x00, 0x00, 0x77, 0x00, 0x00, 0x00, 0x01, 0x5A},
     "ReqMemWrite 1 0 2000 77 1 [5a]"},
    {"memory write answer: result 16, value 32",
     17,
     Enc<CAckMemWrite>([](CAckMemWrite& m) {
         m.result = 1;
         m.value = 0xDEADBEEF;
     }),
     {0x00, 0x01, 0xDE, 0xAD, 0xBE, 0xEF},
     "AckMemWrite 1 deadbeef"},
    {"reference checksum update has no payload",
     18,
     Enc<CReqUpdRefChecksum>([](auto&) {}),
     {},
     "ReqUpdRefChecksum"},
    // The six result-only acknowledgements: the same payload, only the id differs.
    {"begin acknowledgement",
     3,
     Enc<CAckXfrBegin>([](CAckXfrBegin& m) { m.result = 0x1234; }),
     {0x12, 0x34},
     "AckXfrBegin 3 1234"},
    {"data acknowledgement",
     5,
     Enc<CAckXfrData>([](CAckXfrData& m) { m.result = 0x1234; }),
     {0x12, 0x34},
     "AckXfrData 5 1234"},
    {"end acknowledgement",
     7,
     Enc<CAckXfrEnd>([](CAckXfrEnd& m) { m.result = 0x1234; }),
     {0x12, 0x34},
     "AckXfrEnd 7 1234"},
    {"erase acknowledgement",
     9,
     Enc<CAckErase>([](CAckErase& m) { m.result = 0x1234; }),
     {0x12, 0x34},
     "AckErase 9 1234"},
    {"reset acknowledgement",
     11,
     Enc<CAckReset>([](CAckReset& m) { m.result = 0x1234; }),
     {0x12, 0x34},
     "AckReset b 1234"},
    {"reference checksum acknowledgement",
     19,
     Enc<CAckUpdRefChecksum>([](CAckUpdRefChecksum& m) { m.result = 0x1234; }),
     {0x12, 0x34},
     "AckUpdRefChecksum 13 1234"},
};

// Over a port that asks for 7-bit bytes only the checksum messages change.
const ITCase kSeptetCases[] = {
    {"checksum request: 8-bit fields whole, 32-bit fields as five septets",
     12,
     Enc<CReqChecksum>([](CReqChecksum& m) {
         m.target = 1;
         m.reserved = 2;
         // Five groups of 7 bits, highest first: 0x12345678 gives 1 from the top four bits, then
         // 0x11, 0x51, 0x2C and 0x78.
         m.address = 0x12345678;
         // Five groups could hold 35 bits, so the first carries only bits 28 to 31: at the largest
         // value it is 0x0F, not 0x7F.
         m.length = 0xFFFFFFFF;
     }),
     {0x01, 0x02, 0x01, 0x11, 0x51, 0x2C, 0x78, 0x0F, 0x7F, 0x7F, 0x7F, 0x7F},
     "ReqChecksum 1 2 12345678 ffffffff"},
    {"checksum reply: checksum as five septets",
     13,
     Enc<CRpyChecksum>([](CRpyChecksum& m) {
         // Above 0x7F and still sent as the single byte 0x81: 8-bit fields are not split even on
         // this port.
         m.target = 0x81;
         m.checksum = 0x12345678;
     }),
     {0x81, 0x01, 0x11, 0x51, 0x2C, 0x78},
     "RpyChecksum 81 12345678"},
    {"transfer begin stays plain",
     2,
     Enc<CReqXfrBegin>([](CReqXfrBegin& m) {
         m.target = TARGET_RAM;
         // In septets this address would be 08 00 00 00 00; plain, it keeps its four bytes 80 00
         // 00 00.
         m.address = 0x80000000;
         m.length = 6916;
     }),
     {0x00, 0x01, 0x00, 0x00, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x1B, 0x04},
     "ReqXfrBegin 1 0 80000000 1b04"},
    {"data block stays plain",
     4,
     Enc<CReqXfrData>([](CReqXfrData& m) {
         m.length = sizeof kBlock;
         m.data = kBlock;
     }),
     {0x00, 0x00, 0x00, 0x03, 0xFF, 0x02, 0x10},
     "ReqXfrData 3 [ff 02 10]"},
    {"acknowledgement stays plain",
     9,
     Enc<CAckErase>([](CAckErase& m) { m.result = 0xFFFF; }),
     {0xFF, 0xFF},
     "AckErase 9 ffff"},
};

void ExpectEncodes(CRecordingPort& port, std::span<const ITCase> cases, uint32_t version = 1)
{
    CITRecorder protocol(&port, version);
    for (const auto& c : cases) {
        // Prefilled with 0xCC so that a byte the encoder skips shows up instead of passing for
        // zero.
        Bytes buffer(4096, 0xCC);
        CBitBuffer bits(buffer.data(), uint32_t(buffer.size() * 8));
        // A refused message returns 0, which leaves an empty range to compare with the expected
        // frame, so the check fails.
        const uint32_t n = c.encode(&protocol, bits);
        EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + n), Frame(2, version, c.id, c.payload)) << c.what;
    }
}

struct Received
{
    Calls calls;
    bool dataOutsideFrame;
};

// Uses a new recorder for each frame, so the calls and the flag belong to that frame alone.
// Deliver must return 0 even when the protocol drops the message, so callers see a drop only as an
// empty call list. The version given here is the recorder's own; the frame carries another, which
// may differ.
Received Receive(CRecordingPort& port, const Bytes& frame, uint32_t version = 1)
{
    CITRecorder protocol(&port, version);
    port.Register(&protocol);
    EXPECT_EQ(port.Deliver(frame), 0u);
    // The caller may use the port again, while the recorder ends with this function, so it must
    // leave the port first.
    port.Unregister(&protocol);
    return {protocol.calls, protocol.dataOutsideFrame};
}

// The table covers the ids 0 to 19 without a gap; a new message needs a row there to be tested in
// either direction.
TEST(ITProtocol, EncodesEveryMessageToItsBytes)
{
    CRecordingPort port;
    ExpectEncodes(port, kPlainCases);
}

TEST(ITProtocol, DecodesEveryMessageFromItsBytes)
{
    CRecordingPort port;
    for (const auto& c : kPlainCases) {
        const Received r = Receive(port, Frame(2, 1, c.id, c.payload));
        EXPECT_EQ(r.calls, Calls{c.decoded}) << c.what;
        EXPECT_FALSE(r.dataOutsideFrame) << c.what;
    }
}

TEST(ITProtocol, OnlyTheChecksumMessagesUseTheSeptetForm)
{
    CSeptetPort port;
    ExpectEncodes(port, kSeptetCases);
    for (const auto& c : kSeptetCases)
        EXPECT_EQ(Receive(port, Frame(2, 1, c.id, c.payload)).calls, Calls{c.decoded}) << c.what;
}

TEST(ITProtocol, SeptetDecoderCombinesGroupsWithoutMaskingThem)
{
    // A high bit in the second group lands in bit 28, as the instrument does it.
    CSeptetPort port;
    // The second group is shifted by 21, and 0x80 << 21 is 0x10000000. Masking the groups to 7
    // bits would give 0 instead.
    EXPECT_EQ(Receive(port, Frame(2, 1, 13, {0x01, 0x00, 0x80, 0x00, 0x00, 0x00})).calls,
              Calls{"RpyChecksum 1 10000000"});
}

TEST(ITProtocol, TransferEndCarriesTheByteSumOfItsBlocks)
{
    CRecordingPort port;
    CITRecorder protocol(&port, 1);
    const uint8_t first[] = {0xFF};
    const uint8_t second[] = {0x02};
    CReqXfrEnd end(&protocol);
    // The first sum is the start value of the second, as over successive blocks: 0xFF + 0x02 is
    // 0x101, so the carry reaches the high byte and the payload is 01 01.
    end.checksum = Checksum16(second, 1, Checksum16(first, 1, 0));
    EXPECT_EQ(EncodeToBytes(end), Frame(2, 1, 6, {0x01, 0x01}));
}

// 18 bytes is what the frame adds around a payload; the lengths expected in later tests are this
// plus the payload size.
TEST(ITProtocol, MessagesWithoutPayloadAreEighteenByteFrames)
{
    CRecordingPort port;
    CITRecorder protocol(&port, 1);
    CQryInfo info(&protocol);
    CReqReset reset(&protocol);
    CReqUpdRefChecksum ref(&protocol);
    EXPECT_EQ(EncodeToBytes(info).size(), 18u);
    EXPECT_EQ(EncodeToBytes(reset).size(), 18u);
    EXPECT_EQ(EncodeToBytes(ref).size(), 18u);
}

TEST(ITProtocol, MemoryWriteOfVersionZeroHasNoExtraField)
{
    CRecordingPort port;
    const ITCase v0 = {"memory write in version 0 has no extra",
                       16,
                       Enc<CReqMemWrite>([](CReqMemWrite& m) {
                           m.target = 1;
                           m.address = 0x2000;
                           // Version 0 has no place for this value: the payload is 13 bytes rather
                           // than 17, and the receiver reports extra as 0.
                           m.extra = 0x77;
                           m.length = sizeof kWrite;
                           m.data = kWrite;
                       }),
                       {0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x20, 0x00, 0x00, 0x00, 0x00, 0x01, 0x5A},
                       "ReqMemWrite 1 0 2000 0 1 [5a]"};
    ExpectEncodes(port, std::span(&v0, 1), 0);
    // The decoder follows the layout of the version in the frame, whatever its own.
    EXPECT_EQ(Receive(port, Frame(2, 0, 16, v0.payload), 1).calls, Calls{v0.decoded});
    const ITCase& v1 = *std::find_if(std::begin(kPlainCases), std::end(kPlainCases),
                                     [](const ITCase& c) { return c.id == CReqMemWrite::kId; });
    // The recorder is of version 0 but must read extra as 0x77 from the version 1 frame. With its
    // own layout it would take 0x77 for the length and find too few bytes. A version 2 frame,
    // below, has the version 1 layout too.
    EXPECT_EQ(Receive(port, Frame(2, 1, 16, v1.payload), 0).calls, Calls{v1.decoded});
    EXPECT_EQ(Receive(port, Frame(2, 2, 16, v1.payload), 0).calls, Calls{v1.decoded});
}

TEST(ITProtocol, AcceptsVersionsZeroToTwoAndDropsOthers)
{
    CRecordingPort port;
    for (uint32_t version : {0u, 1u, 2u})
        EXPECT_EQ(Receive(port, Frame(2, version, 9, {0, 0})).calls, Calls{"AckErase 9 0"}) << version;
    // The same id and payload are accepted in versions 0 to 2, so only the version can cause this
    // drop.
    EXPECT_TRUE(Receive(port, Frame(2, 3, 9, {0, 0})).calls.empty());
    EXPECT_TRUE(Receive(port, Frame(2, 0xFFFFFFFF, 0, {})).calls.empty());
}

TEST(ITProtocol, DropsUnknownMessageIds)
{
    CRecordingPort port;
    EXPECT_TRUE(Receive(port, Frame(2, 1, 20, {0, 0})).calls.empty());
    // 20 is the first id past the last known one, 19. 0x80000003 has 3 in its low bits, so
    // comparing just part of the id would take it for the begin acknowledgement, whose two-byte
    // payload fits.
    EXPECT_TRUE(Receive(port, Frame(2, 1, 0x80000003, {0, 0})).calls.empty());
}

TEST(ITProtocol, DropsEveryMessageWhosePayloadIsCutShort)
{
    auto check = [](CRecordingPort& port, std::span<const ITCase> cases) {
        for (const auto& c : cases)
            for (size_t keep = 0; keep < c.payload.size(); ++keep) {
                // The payload is shortened before the frame is built around it, so it is the
                // message decoder that has to notice the loss. Cases without payload run no round.
                const Bytes cut(c.payload.begin(), c.payload.begin() + keep);
                EXPECT_TRUE(Receive(port, Frame(2, 1, c.id, cut)).calls.empty())
                    << c.what << ", " << keep << " bytes";
            }
    };
    CRecordingPort plain;
    check(plain, kPlainCases);
    CSeptetPort septet;
    // Here a 32-bit field takes five bytes, so four bytes of a checksum, enough in the plain form,
    // are still too few.
    check(septet, kSeptetCases);
}

TEST(ITProtocol, DropsDataWhoseLengthRunsPastThePayload)
{
    struct Case
    {
        const char* what;
        uint32_t id;
        Bytes payload;
    };
    // Each payload announces more data than it holds. The wrapping case asks for 0x20000000 bytes,
    // which is 2^32 bits and becomes 0 in 32-bit arithmetic, so a check on the wrapped bit count
    // would let it pass.
    const Case cases[] = {
        {"data block one byte short", 4, {0, 0, 0, 4, 1, 2, 3}},
        {"data block with the largest length", 4, {0xFF, 0xFF, 0xFF, 0xFF, 1, 2, 3}},
        {"data block whose length wraps the bit position", 4, {0x20, 0x00, 0x00, 0x00, 1, 2, 3}},
        {"memory dump one byte short", 15, {0, 0, 0, 0, 0, 3, 1, 2}},
        {"memory dump with the largest length", 15, {0, 0, 0xFF, 0xFF, 0xFF, 0xFF}},
        {"memory write one byte short", 16, {0, 1, 0, 0, 0, 0, 0x20, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0x5A}},
    };
    CRecordingPort port;
    for (const auto& c : cases)
        EXPECT_TRUE(Receive(port, Frame(2, 1, c.id, c.payload)).calls.empty()) << c.what;
}

TEST(ITProtocol, IgnoresBytesAfterTheFields)
{
    CRecordingPort port;
    for (const auto& c : kPlainCases) {
        Bytes longer = c.payload;
        longer.insert(longer.end(), {0xEE, 0xEE, 0xEE});
        EXPECT_EQ(Receive(port, Frame(2, 1, c.id, longer)).calls, Calls{c.decoded}) << c.what;
    }
}

TEST(ITProtocol, DecodeReturnsTheFrameLengthOrZeroForAShortPayload)
{
    CRecordingPort port;
    CITRecorder protocol(&port, 1); // not registered: the port only checks the frame
    CReqXfrData exact(&protocol), longer(&protocol), shorter(&protocol);
    EXPECT_EQ(DecodeFromBytes(port, exact, Frame(2, 1, 4, {0, 0, 0, 2, 7, 8})), 24u);
    EXPECT_EQ(exact.length, 2u);
    // The extra byte counts: 18 + 7 is 25, so the result is the length of the whole frame, not of
    // the fields read.
    EXPECT_EQ(DecodeFromBytes(port, longer, Frame(2, 1, 4, {0, 0, 0, 2, 7, 8, 9})), 25u);
    EXPECT_EQ(longer.length, 2u);
    EXPECT_EQ(DecodeFromBytes(port, shorter, Frame(2, 1, 4, {0, 0, 0, 3, 7, 8})), 0u);
}

TEST(ITProtocol, MemoryTableAboveSixteenKeepsItsCountButNoEntries)
{
    CRecordingPort port;
    // Table 0 says 17 and carries nothing; table 1 follows right after its count.
    const Bytes payload = {0x00, 0x11, 0x00, 0x01, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0x00, 0x00};
    EXPECT_EQ(Receive(port, Frame(2, 1, 1, payload)).calls, Calls{"RpyInfo | 11 | 1 ( 1 2 3 ) | 0"});

    // The encoder mirrors it, so an instrument can send such a reply.
    CITRecorder protocol(&port, 1);
    CRpyInfo reply(&protocol);
    reply.tables[0].count = 17;
    // This entry must not appear in the bytes: with a count of 17 the encoder sends just the
    // count, 00 11, and goes on with table 1.
    reply.tables[0].entries[0] = {9, 9, 9};
    reply.tables[1].count = 1;
    reply.tables[1].entries[0] = {1, 2, 3};
    EXPECT_EQ(EncodeToBytes(reply), Frame(2, 1, 1, payload));
    EXPECT_EQ(reply.tables[0].GetUsableCount(), 0u);
    EXPECT_EQ(reply.tables[1].GetUsableCount(), 1u);
}

TEST(ITProtocol, MemoryTableOfSixteenEntriesIsRead)
{
    CRecordingPort port;
    Bytes payload = {0x00, 0x10};
    // Entry k has start k, span 0 and block size 0x1000, 12 bytes in all. The payload is thus 2 +
    // 192 bytes, then two empty tables of 2 bytes each.
    for (uint32_t k = 0; k < 16; ++k)
        payload.insert(payload.end(), {0, 0, 0, uint8_t(k), 0, 0, 0, 0, 0, 0, 0x10, 0});
    payload.insert(payload.end(), {0, 0, 0, 0});
    const Calls calls = Receive(port, Frame(2, 1, 1, payload)).calls;
    ASSERT_EQ(calls.size(), 1u);
    // The count 16 reads 10 in hexadecimal. Looking at the first two entries and the last, f,
    // shows that reading neither slipped nor stopped early.
    EXPECT_NE(calls[0].find("| 10 ( 0 0 1000 ) ( 1 0 1000 )"), std::string::npos) << calls[0];
    EXPECT_NE(calls[0].find("( f 0 1000 ) | 0 | 0"), std::string::npos) << calls[0];
}

TEST(ITProtocol, DataMessageFillingTheBufferExactlyEncodes)
{
    CRecordingPort port;
    CITRecorder protocol(&port, 1);
    const Bytes data(100, 0x42);
    CReqXfrData block(&protocol);
    block.length = uint32_t(data.size());
    block.data = data.data();
    // 18 bytes of frame, 4 of length and 100 of data make 122. With one byte less the result is
    // empty, not a cut frame.
    EXPECT_EQ(EncodeToBytes(block, 122).size(), 122u);
    EXPECT_TRUE(EncodeToBytes(block, 121).empty());
    // A length without data, or one far beyond the buffer, is refused without reading.
    block.data = nullptr;
    EXPECT_TRUE(EncodeToBytes(block).empty());
    block.data = data.data();
    block.length = 0xFFFFFFFF;
    EXPECT_TRUE(EncodeToBytes(block).empty());
}

TEST(ITProtocol, FreshMessagesHoldTheirDefaults)
{
    CRecordingPort port;
    CITRecorder protocol(&port, 1);
    EXPECT_EQ(protocol.GetProtocolId(), 2u);
    EXPECT_EQ(protocol.GetVersion(), 1u);
    CRpyInfo info(&protocol);
    for (const auto& table : info.tables) {
        EXPECT_EQ(table.count, 0);
        EXPECT_EQ(table.entries[15].blockSize, 0u);
    }
    CReqXfrData data(&protocol);
    EXPECT_EQ(data.data, nullptr);
    EXPECT_EQ(CAckErase(&protocol).GetMessageId(), 9u);
    // A fresh acknowledgement already holds result 0, so a sender must set any other result
    // itself.
    EXPECT_EQ(CAckXfrData(&protocol).result, 0u);
}

} // namespace
