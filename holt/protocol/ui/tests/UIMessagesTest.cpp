/*
 * Checks that display messages become exact frame bytes and decode back, and that malformed frames
 * reach no handler. A table of cases drives the parameterised tests in both directions: a case is
 * encoded through a CRecordingUI, or its payload is wrapped by Frame and delivered through a
 * CRecordingPort to that recorder. The recorder turns what a handler receives into a log line, so
 * an empty log means the frame was dropped. Deliveries need the recorder registered with the port
 * first, which the fixtures do in SetUp. Limits and literal bytes have their own tests after the
 * table.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "holt/port/UsbFrame.h"
#include "holt/protocol/ui/UIBase.h"
#include "tests/support/RecordingPort.h"

using namespace Holt::Protocol::UI;
using TestSupport::CRecordingPort;

namespace {

using Bytes = std::vector<uint8_t>;

// A whole display frame around `payload`.
Bytes Frame(uint32_t messageId, const Bytes& payload, uint32_t version = 1)
{
    // The frame adds a 16-byte header and two trailing bytes, so an empty payload gives 18 bytes.
    return Holt::Port::BuildUsbFrame(CUIBase::kProtocolId, version, messageId, payload);
}

// Both ends at once: every handler writes down what it was given.
class CRecordingUI final : public CUIBase
{
public:
    using CUIBase::CUIBase;

    void OnReqProgress(const CReqProgress& m) override
    {
        Log("ReqProgress " + Target(m.element, m.mode, m.reserved) + " " + std::to_string(m.percent));
    }
    void OnReqText(const CReqText& m) override
    {
        Log("ReqText " + Target(m.element, m.mode, m.reserved) + " '" + std::string(m.GetText()) + "'");
    }
    void OnQryInfo(const CQryInfo&) override { Log("QryInfo"); }
    void OnReqEnd(const CReqEnd&) override { Log("ReqEnd"); }
    void OnReqBegin(const CReqBegin&) override { Log("ReqBegin"); }
    void OnRpyInfo(const CRpyInfo& m) override
    {
        // The loop walks the whole array of eight, not just the first count entries. Unused slots
        // therefore appear as 0/0/0, which ZeroEntries supplies in the expected strings, and stale
        // data in them would show.
        std::string s = "RpyInfo " + std::to_string(m.result) + " " + std::to_string(m.count);
        for (const auto& e : m.elements)
            s += " " + std::to_string(e.kind) + "/" + std::to_string(e.param1) + "/" +
                 std::to_string(e.param2);
        Log(s);
    }
    void OnAckEnd(const CAckEnd& m) override { Log("AckEnd " + std::to_string(m.result)); }
    void OnAckBegin(const CAckBegin& m) override { Log("AckBegin " + std::to_string(m.result)); }

    std::vector<std::string> log;

private:
    // Element, mode, reserved is also the order of the first three payload bytes in both requests
    // that use this.
    static std::string Target(uint32_t e, uint32_t m, uint32_t r)
    {
        return std::to_string(e) + "," + std::to_string(m) + "," + std::to_string(r);
    }
    void Log(std::string s) { log.push_back(std::move(s)); }
};

std::string ZeroEntries(int n)
{
    std::string s;
    for (int i = 0; i < n; ++i)
        s += " 0/0/0";
    return s;
}

struct MessageCase
{
    const char* name;
    uint32_t id;
    Bytes payload;
    std::function<uint32_t(CUIBase*, CBitBuffer&)> encode; // builds the message and encodes it
    std::string decoded;                                   // what the receiving handler sees
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const MessageCase& c, std::ostream* out)
{
    *out << c.name;
}

// The message is built only when the returned function runs, because it needs the test's own
// CUIBase. Without fill it is encoded with its constructor defaults. The closure holds a copy of
// fill, since the parameter is gone once Encoder returns.
template <typename Msg>
std::function<uint32_t(CUIBase*, CBitBuffer&)> Encoder(std::function<void(Msg&)> fill = {})
{
    return [fill](CUIBase* p, CBitBuffer& b) {
        Msg m(p);
        if (fill)
            fill(m);
        return m.Encode(b);
    };
}

// Longer than both text limits: a sender writes 33 characters, up to 'w', and a receiver keeps 32,
// up to 'v'.
const std::string kText40 = "0123456789abcdefghijklmnopqrstuvwxyzABCD";

std::vector<MessageCase> Cases()
{
    // Element, mode and reserved, then the count 33 as four big-endian bytes, then that many
    // characters.
    Bytes text40{1, 0, 0, 0, 0, 0, 33};
    text40.insert(text40.end(), kText40.begin(), kText40.begin() + 33);
    return {
        {"ReqBeginIsEmpty", 0, {}, Encoder<CReqBegin>(), "ReqBegin"},
        {"AckBeginCarriesResult",
         1,
         {0, 0, 0, 5},
         Encoder<CAckBegin>([](auto& m) { m.result = 5; }),
         "AckBegin 5"},
        {"ReqEndIsEmpty", 2, {}, Encoder<CReqEnd>(), "ReqEnd"},
        {"AckEndCarriesResult",
         3,
         {0x12, 0x34, 0x56, 0x78},
         Encoder<CAckEnd>([](auto& m) { m.result = 0x12345678; }),
         "AckEnd 305419896"},
        {"QryInfoIsEmpty", 4, {}, Encoder<CQryInfo>(), "QryInfo"},
        {"RpyInfoWithTwoElements",
         5,
         {0, 0, 0, 0, 2, 0, 2, 9, 3, 1, 0},
         Encoder<CRpyInfo>([](auto& m) {
             // A fresh reply holds result 1, so the four leading zero bytes of the payload depend
             // on this line.
             m.result = 0;
             m.count = 2;
             m.elements[0] = {0, 2, 9};
             m.elements[1] = {3, 1, 0};
         }),
         "RpyInfo 0 2 0/2/9 3/1/0" + ZeroEntries(6)},
        {"RpyInfoWithoutElements",
         5,
         {0, 0, 0, 7, 0},
         Encoder<CRpyInfo>([](auto& m) { m.result = 7; }),
         "RpyInfo 7 0" + ZeroEntries(8)},
        {"ReqTextWithCountedCharacters",
         6,
         {2, 0, 0, 0, 0, 0, 3, 'a', 'b', 'c'},
         Encoder<CReqText>([](auto& m) {
             m.element = 2;
             m.SetText("abc");
         }),
         "ReqText 2,0,0 'abc'"},
        {"ReqTextSendsAtMost33Characters", 6, text40, Encoder<CReqText>([](auto& m) {
             m.element = 1;
             m.SetText(kText40);
         }),
         "ReqText 1,0,0 '" + kText40.substr(0, 32) + "'"},
        {"ReqTextEmpty", 6, {0, 0, 0, 0, 0, 0, 0}, Encoder<CReqText>(), "ReqText 0,0,0 ''"},
        {"ReqProgressModeOne",
         7,
         {0, 1, 0, 40},
         Encoder<CReqProgress>([](auto& m) {
             m.mode = 1;
             m.percent = 40;
         }),
         "ReqProgress 0,1,0 40"},
        {"ReqProgressAllFields",
         7,
         {7, 0, 3, 100},
         Encoder<CReqProgress>([](auto& m) {
             m.element = 7;
             m.reserved = 3;
             m.percent = 100;
         }),
         "ReqProgress 7,0,3 100"},
    };
}

class UIMessages : public ::testing::TestWithParam<MessageCase>
{
protected:
    // Declared before ui, which takes its address, and so destroyed after it. Each test gets a new
    // fixture and starts with an empty log.
    CRecordingPort port;
    CRecordingUI ui{&port};
    void SetUp() override { port.Register(&ui); }
};

// A byte the encoder skipped would keep 0xEE and fail the comparison. The length is asserted first
// because it bounds the range read from data.
TEST_P(UIMessages, EncodesToTheFrameBytes)
{
    const MessageCase& c = GetParam();
    uint8_t data[4096];
    std::fill(std::begin(data), std::end(data), 0xEE); // encoding needs no cleared buffer
    CBitBuffer buffer(data, sizeof data * 8);
    const uint32_t length = c.encode(&ui, buffer);
    const Bytes expected = Frame(c.id, c.payload);
    ASSERT_EQ(length, expected.size());
    EXPECT_EQ(Bytes(data, data + length), expected);
}

TEST_P(UIMessages, DecodesFromTheFrameBytes)
{
    const MessageCase& c = GetParam();
    EXPECT_EQ(port.Deliver(Frame(c.id, c.payload)), 0u);
    EXPECT_EQ(ui.log, std::vector<std::string>{c.decoded});
}

// Each shortened payload gets a new frame, so the header agrees with it and the missing bytes are
// left for the message's own decoding to notice. A case whose payload is already empty has nothing
// to cut and delivers nothing.
TEST_P(UIMessages, DropsEveryTruncatedPayload)
{
    const MessageCase& c = GetParam();
    for (size_t cut = 1; cut <= c.payload.size(); ++cut) {
        const Bytes shorter(c.payload.begin(), c.payload.end() - long(cut));
        port.Deliver(Frame(c.id, shorter));
    }
    // The streamed part is evaluated only when the check fails, so front() is not called on an
    // empty log.
    EXPECT_TRUE(ui.log.empty()) << ui.log.front();
}

TEST_P(UIMessages, IgnoresBytesAfterTheFields)
{
    const MessageCase& c = GetParam();
    Bytes longer = c.payload;
    longer.insert(longer.end(), {0xAA, 0xBB, 0xCC});
    port.Deliver(Frame(c.id, longer));
    EXPECT_EQ(ui.log, std::vector<std::string>{c.decoded});
}

// 0 and 2 are the direct neighbours of the accepted version 1.
TEST_P(UIMessages, DropsForeignVersions)
{
    const MessageCase& c = GetParam();
    port.Deliver(Frame(c.id, c.payload, 0));
    port.Deliver(Frame(c.id, c.payload, 2));
    EXPECT_TRUE(ui.log.empty());
}

// The image transfer measures a display request by encoding it into an empty
// view: the position must move by the whole frame although nothing fits.
TEST_P(UIMessages, EncodingIntoAnEmptyViewMovesByTheWholeFrame)
{
    const MessageCase& c = GetParam();
    uint8_t none = 0;
    CBitBuffer buffer(&none, 0);
    EXPECT_EQ(c.encode(&ui, buffer), 0u);
    // GetPos counts bits: a query, 18 bytes long, leaves it at 144.
    EXPECT_EQ(buffer.GetPos() / 8, Frame(c.id, c.payload).size());
}

// The case name becomes part of the test name, so gtest requires it to be unique and free of
// spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(Display, UIMessages, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Written out by hand to catch an error shared by the encoder and BuildUsbFrame, whose headers the
// table compares only with each other. Four big-endian words hold the total length 18, protocol 6,
// version 1 and id 4; two trailing bytes follow.
TEST(UIMessageBytes, QueryIsTheLiteralFrame)
{
    CRecordingPort port;
    CRecordingUI ui(&port);
    uint8_t data[64];
    CBitBuffer buffer(data, sizeof data * 8);
    CQryInfo query(&ui);
    ASSERT_EQ(query.Encode(buffer), 18u);
    const Bytes expected{0, 0, 0, 0x12, 0, 0, 0, 6, 0, 0, 0, 1, 0, 0, 0, 4, 0x46, 0x25};
    EXPECT_EQ(Bytes(data, data + 18), expected);
}

TEST(UIMessageBytes, FreshMessagesHoldTheirDefaults)
{
    CRecordingPort port;
    CRecordingUI ui(&port);
    EXPECT_EQ(CAckBegin(&ui).result, 1u);
    EXPECT_EQ(CAckEnd(&ui).result, 1u);
    const CRpyInfo info(&ui);
    EXPECT_EQ(info.result, 1u);
    EXPECT_EQ(info.count, 0u);
    for (const auto& e : info.elements)
        EXPECT_EQ(e.kind + e.param1 + e.param2, 0u);
    EXPECT_EQ(CReqText(&ui).GetText(), "");
}

class UIDecoding : public ::testing::Test
{
protected:
    CRecordingPort port;
    CRecordingUI ui{&port};
    void SetUp() override { port.Register(&ui); }
};

// The handler sees count 8, not the 10 that was sent, so count stays a usable bound for the
// eight-slot array.
TEST_F(UIDecoding, RpyInfoKeepsAtMostEightElements)
{
    Bytes payload{0, 0, 0, 0, 10};
    for (uint8_t i = 1; i <= 10; ++i)
        payload.insert(payload.end(), {i, uint8_t(i + 10), uint8_t(i + 20)});
    port.Deliver(Frame(5, payload));
    ASSERT_EQ(ui.log.size(), 1u);
    EXPECT_EQ(ui.log[0], "RpyInfo 0 8 1/11/21 2/12/22 3/13/23 4/14/24 5/15/25 6/16/26 7/17/27 8/18/28");
}

// Five fixed bytes and 8 * 3 entry bytes make 29 enough for a count of 200. With 28 the eighth
// entry is incomplete, the frame is dropped and the log stays at one line.
TEST_F(UIDecoding, RpyInfoWithACountAboveEightNeedsOnlyEightEntries)
{
    Bytes payload{0, 0, 0, 0, 200};
    for (int i = 0; i < 8; ++i)
        payload.insert(payload.end(), {1, 2, 3});
    port.Deliver(Frame(5, payload));
    ASSERT_EQ(ui.log.size(), 1u);
    payload.resize(payload.size() - 1);
    port.Deliver(Frame(5, payload));
    EXPECT_EQ(ui.log.size(), 1u);
}

// Unlike decoding, encoding does not clamp the count. The length is 18 for an empty frame, 5 for
// result and count and 24 for the entries; the eighth entry starts at 16 + 5 + 7 * 3 = 42.
TEST_F(UIDecoding, RpyInfoEncoderWritesTheCountAsHeldAndAtMostEightEntries)
{
    uint8_t data[128];
    CBitBuffer buffer(data, sizeof data * 8);
    CRpyInfo info(&ui);
    info.result = 0;
    info.count = 10;
    for (uint32_t i = 0; i < 8; ++i)
        info.elements[i] = {i, 0, 0};
    const uint32_t length = info.Encode(buffer);
    ASSERT_EQ(length, 18u + 5 + 24);
    EXPECT_EQ(data[20], 10);         // count byte
    EXPECT_EQ(data[16 + 5 + 21], 7); // kind of the eighth entry
}

TEST_F(UIDecoding, TextKeepsThirtyTwoCharactersAndStepsOverTheRest)
{
    Bytes payload{0, 0, 0, 0, 0, 0, 40};
    payload.insert(payload.end(), kText40.begin(), kText40.end());
    port.Deliver(Frame(6, payload));
    ASSERT_EQ(ui.log.size(), 1u);
    EXPECT_EQ(ui.log[0], "ReqText 0,0,0 '" + kText40.substr(0, 32) + "'");

    // Decode reports the whole frame as read, the uncut tail included.
    CReqText text(&ui);
    Bytes frame = Frame(6, payload);
    CBitBuffer buffer(frame.data(), uint32_t(frame.size() * 8));
    ASSERT_EQ(port.ReceiveFrame(buffer), 0u);
    CBitBuffer again(frame.data(), uint32_t(frame.size() * 8));
    // Decode starts at the payload, so the header is skipped by hand. The frame has 18 + 7 + 40 =
    // 65 bytes, and 65 is returned although eight characters were not kept.
    again.SetPos(16 * 8);
    EXPECT_EQ(text.Decode(again), frame.size());
}

// A text must be present for its full count, even the part past 32 that is discarded, whereas an
// element list needs only the eight entries it keeps. With 0xFFFFFFFF a 32-bit sum would wrap, 23
// + 0xFFFFFFFF giving 22, and seem to fit.
TEST_F(UIDecoding, DropsATextWhoseCountRunsPastTheFrame)
{
    struct Case
    {
        const char* why;
        uint32_t count;
        size_t present;
    };
    const Case cases[] = {
        {"one character missing", 5, 4},
        {"count beyond the kept 32, tail missing", 40, 32},
        {"count near 2^32", 0xFFFFFFFF, 3},
    };
    for (const Case& c : cases) {
        Bytes payload{0, 0, 0};
        for (int s = 24; s >= 0; s -= 8)
            payload.push_back(uint8_t(c.count >> s));
        payload.insert(payload.end(), kText40.begin(), kText40.begin() + long(c.present));
        port.Deliver(Frame(6, payload));
        EXPECT_TRUE(ui.log.empty()) << c.why;
    }
}

// The table uses ids 0 to 7, so 8 is the first one past them.
TEST_F(UIDecoding, DropsUnknownMessageIds)
{
    port.Deliver(Frame(8, {0, 0, 0, 0}));
    port.Deliver(Frame(0xFFFFFFFF, {}));
    EXPECT_TRUE(ui.log.empty());
}

// The 25 characters need 18 + 7 + 25 = 50 bytes. The caller gets 0, not a partial length.
TEST_F(UIDecoding, EncodingThatDoesNotFitReturnsZero)
{
    uint8_t data[20];
    CBitBuffer buffer(data, sizeof data * 8);
    CReqText text(&ui);
    text.SetText("too long for twenty bytes");
    EXPECT_EQ(text.Encode(buffer), 0u);
}

} // namespace
