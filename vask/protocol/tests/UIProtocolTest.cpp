/*
 * Checks the display client alone, on a port that records what is sent and lets the test answer as
 * the instrument. The core is a table of transitions: each start state is reached through real
 * calls, one event is applied, and return value, state, owner callbacks, sent messages and
 * time-out are compared, with pairs absent from the table expected to change nothing. The tests
 * after it cover what the table can't express, such as payload bytes, malformed frames, calls made
 * from inside callbacks and ports that fail to send.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "holt/port/UsbFrame.h"
#include "tests/support/RecordingPort.h"
#include "tests/support/WxTestSupport.h"
#include "vask/protocol/UIProtocol.h"

using namespace Vask::Protocol::UI;
using TestSupport::CRecordingPort;
using Bytes = std::vector<uint8_t>;
using State = CUIProtocol::EState;

namespace {

Bytes BodyOf(const Bytes& frame)
{
    const auto body = Holt::Port::UsbFrameBody(frame);
    return Bytes(body.begin(), body.end());
}

// Version 1 is what the client accepts; the parameter exists so that a test can build a frame with
// version 0 and see it dropped.
Bytes Frame(uint32_t messageId, const Bytes& payload, uint32_t version = 1)
{
    return Holt::Port::BuildUsbFrame(Holt::Protocol::UI::CUIBase::kProtocolId, version, messageId, payload);
}

const Bytes kAckOk{0, 0, 0, 0};
// The result is four bytes, high byte first, so this is 5. The client treats every value except 0
// as a refusal.
const Bytes kAckRefused{0, 0, 0, 5};
// One text element whose param1 asks for progress mode 1.
const Bytes kInfoOneElement{0, 0, 0, 0, 1, 0, 2, 0};
// A refusal still needs its count byte: a payload that ends after the result is dropped as
// malformed and would never count as an answer.
const Bytes kInfoRefused{0, 0, 0, 5, 0};

class COwner : public IUIFinish
{
public:
    void AfterUIBegin(bool failed) override { Told(std::string("Begin ") + (failed ? "failed" : "ok")); }
    void AfterUIEnd(bool failed) override { Told(std::string("End ") + (failed ? "failed" : "ok")); }
    void OnInfoRecevied(bool failed, unsigned count, const ElementInfo* elements) override
    {
        std::string s = std::string("Info ") + (failed ? "failed" : "ok") + " " + std::to_string(count);
        // Reads no more than count entries, so a failed report, with count 0, doesn't touch the
        // elements.
        for (unsigned i = 0; i < count; ++i)
            s += " " + std::to_string(elements[i].kind) + "/" + std::to_string(elements[i].param1) + "/" +
                 std::to_string(elements[i].param2);
        Told(s);
    }

    std::vector<std::string> told;
    std::function<void()> then; // runs inside the callback

private:
    void Told(std::string s)
    {
        // Recorded before the follow-up action runs, so that the action can use the number of
        // lines to tell which callback it is in.
        told.push_back(std::move(s));
        if (then)
            then();
    }
};

// A client on a recording port, with helpers to answer as the instrument.
struct Client
{
    CRecordingPort port;
    COwner owner;
    // Declared after the port and the owner it points to, so it is destroyed before them. It is
    // held by pointer so that a test can end the client's life early.
    std::unique_ptr<CUIProtocol> ui = std::make_unique<CUIProtocol>(&port, &owner);

    // The 0 expected from Deliver says that the port found no fault in the frame. It doesn't say
    // that the client used it: a stray reply gives 0 as well.
    void Reply(uint32_t id, const Bytes& payload) { ASSERT_EQ(port.Deliver(Frame(id, payload)), 0u); }
    std::vector<uint32_t> SentIds() const
    {
        std::vector<uint32_t> ids;
        for (const auto& f : port.sent) {
            const auto header = Holt::Port::ReadUsbFrameHeader(f);
            // A frame whose header can't be read shows up as the largest 32-bit value, so it fails
            // the comparison and isn't silently skipped.
            ids.push_back(header ? header->messageId : ~0u);
        }
        return ids;
    }
    void Forget()
    {
        owner.told.clear();
        port.sent.clear();
    }
};

// --- The full state table -------------------------------------------------

enum class Start
{
    Ready,
    ReadyWithElements,
    WaitInfo,
    WaitInfoRefused,
    WaitBegin,
    WaitEnd,
    Failed
};
// The order carries meaning: the five requests come first because IsRequest compares against the
// last of them, and the values index the name table and bound the test's loop, so PortError must
// stay last.
enum class Event
{
    QueryInfo,
    Begin,
    End,
    SetText,
    SetProgress,
    InfoOk,
    InfoRefused,
    AckBeginOk,
    AckBeginRefused,
    AckEndOk,
    AckEndRefused,
    Timeout,
    PortError
};

const char* Name(Start s)
{
    // Must list the names in the order of the enumeration, since the value is the index.
    static const char* names[] = {"Ready",     "ReadyWithElements", "WaitInfo", "WaitInfoRefused",
                                  "WaitBegin", "WaitEnd",           "Failed"};
    return names[int(s)];
}

const char* Name(Event e)
{
    static const char* names[] = {"QueryInfo",       "Begin",    "End",           "SetText",
                                  "SetProgress",     "InfoOk",   "InfoRefused",   "AckBeginOk",
                                  "AckBeginRefused", "AckEndOk", "AckEndRefused", "Timeout",
                                  "PortError"};
    return names[int(e)];
}

bool IsRequest(Event e)
{
    return e <= Event::SetProgress;
}

// Gets to the state by the calls and replies that lead there in use, then forgets them, so that
// the comparison sees the effects of the tested event alone.
void Reach(Client& c, Start s)
{
    switch (s) {
    case Start::Ready:
        break;
    case Start::ReadyWithElements:
        c.ui->QueryInfo();
        c.Reply(5, kInfoOneElement);
        break;
    case Start::WaitInfo:
        c.ui->QueryInfo();
        break;
    case Start::WaitInfoRefused:
        c.ui->QueryInfo();
        // The state stays WaitInfo, but the owner has had its answer and the time-out is stopped.
        // That is what sets this start apart from WaitInfo.
        c.Reply(5, kInfoRefused);
        break;
    case Start::WaitBegin:
        c.ui->Begin();
        break;
    case Start::WaitEnd:
        c.ui->End();
        break;
    case Start::Failed:
        c.ui->End();
        // A refused end is the shortest way into Failed that uses a reply and no time-out.
        c.Reply(3, kAckRefused);
        break;
    }
    c.Forget();
}

// Requests return the client's own code. Replies, expiry and port errors have no return value, so
// they yield -1, which matches none of the client's codes.
int Apply(Client& c, Event e)
{
    switch (e) {
    case Event::QueryInfo:
        return c.ui->QueryInfo();
    case Event::Begin:
        return c.ui->Begin();
    case Event::End:
        return c.ui->End();
    case Event::SetText:
        return c.ui->SetText("Erasing...      ");
    case Event::SetProgress:
        return c.ui->SetProgress(40);
    case Event::InfoOk:
        c.Reply(5, kInfoOneElement);
        break;
    case Event::InfoRefused:
        c.Reply(5, kInfoRefused);
        break;
    case Event::AckBeginOk:
        c.Reply(1, kAckOk);
        break;
    case Event::AckBeginRefused:
        c.Reply(1, kAckRefused);
        break;
    case Event::AckEndOk:
        c.Reply(3, kAckOk);
        break;
    case Event::AckEndRefused:
        c.Reply(3, kAckRefused);
        break;
    case Event::Timeout:
        // Drives the expiry by hand. The client doesn't check whether the timer was running, so
        // this has an effect in Ready too: it fails without telling the owner.
        c.ui->Notify();
        break;
    case Event::PortError:
        c.port.NotifyError({19, 31});
        break;
    }
    return -1;
}

struct Outcome
{
    int returned; // -1 for events that are not requests
    State state;
    std::vector<std::string> told; // owner callbacks, in order
    std::vector<uint32_t> sent;    // message ids sent
    bool armed;                    // time-out running afterwards
};

// Every transition the client makes. Any (start, event) pair not listed here must
// change nothing: a request is refused with 2 and sends nothing, a reply is dropped
// and the time-out of what is awaited keeps running, nobody is told.
const std::map<std::pair<Start, Event>, Outcome> kTransitions = {
    {{Start::Ready, Event::QueryInfo}, {0, State::WaitInfo, {}, {4}, true}},
    {{Start::Ready, Event::Begin}, {0, State::WaitBegin, {}, {0}, true}},
    {{Start::Ready, Event::End}, {0, State::WaitEnd, {}, {2}, true}},
    {{Start::Ready, Event::SetText}, {3, State::Ready, {}, {}, false}},
    {{Start::Ready, Event::SetProgress}, {3, State::Ready, {}, {}, false}},
    {{Start::Ready, Event::PortError}, {-1, State::Ready, {}, {}, false}},
    {{Start::Ready, Event::Timeout}, {-1, State::Failed, {}, {}, false}},
    {{Start::ReadyWithElements, Event::QueryInfo}, {0, State::WaitInfo, {}, {4}, true}},
    {{Start::ReadyWithElements, Event::Begin}, {0, State::WaitBegin, {}, {0}, true}},
    {{Start::ReadyWithElements, Event::End}, {0, State::WaitEnd, {}, {2}, true}},
    {{Start::ReadyWithElements, Event::SetText}, {0, State::Ready, {}, {6}, false}},
    {{Start::ReadyWithElements, Event::SetProgress}, {0, State::Ready, {}, {7}, false}},
    {{Start::ReadyWithElements, Event::PortError}, {-1, State::Ready, {}, {}, false}},
    {{Start::ReadyWithElements, Event::Timeout}, {-1, State::Failed, {}, {}, false}},
    {{Start::WaitInfo, Event::InfoOk}, {-1, State::Ready, {"Info ok 1 0/2/0"}, {}, false}},
    {{Start::WaitInfo, Event::InfoRefused}, {-1, State::WaitInfo, {"Info failed 0"}, {}, false}},
    {{Start::WaitInfo, Event::Timeout}, {-1, State::Failed, {"Info failed 0"}, {}, false}},
    {{Start::WaitInfo, Event::PortError}, {-1, State::Failed, {"Info failed 0"}, {}, false}},
    // After a refused query the owner has had its answer: failing later tells it nothing.
    {{Start::WaitInfoRefused, Event::InfoOk}, {-1, State::Ready, {"Info ok 1 0/2/0"}, {}, false}},
    {{Start::WaitInfoRefused, Event::InfoRefused}, {-1, State::WaitInfo, {"Info failed 0"}, {}, false}},
    {{Start::WaitInfoRefused, Event::Timeout}, {-1, State::Failed, {}, {}, false}},
    {{Start::WaitInfoRefused, Event::PortError}, {-1, State::Failed, {}, {}, false}},
    {{Start::WaitBegin, Event::AckBeginOk}, {-1, State::Ready, {"Begin ok"}, {}, false}},
    {{Start::WaitBegin, Event::AckBeginRefused}, {-1, State::Ready, {"Begin failed"}, {}, false}},
    {{Start::WaitBegin, Event::Timeout}, {-1, State::Failed, {"Begin failed"}, {}, false}},
    {{Start::WaitBegin, Event::PortError}, {-1, State::Failed, {"Begin failed"}, {}, false}},
    {{Start::WaitEnd, Event::AckEndOk}, {-1, State::Ready, {"End ok"}, {}, false}},
    {{Start::WaitEnd, Event::AckEndRefused}, {-1, State::Failed, {"End failed"}, {}, false}},
    {{Start::WaitEnd, Event::Timeout}, {-1, State::Failed, {"End failed"}, {}, false}},
    {{Start::WaitEnd, Event::PortError}, {-1, State::Failed, {"End failed"}, {}, false}},
};

// Gives the client state behind each start, for pairs that must leave it unchanged. Two starts
// share Ready and two share WaitInfo, as they differ in stored elements or in what the owner has
// heard.
State StateOf(Start s)
{
    switch (s) {
    case Start::Ready:
    case Start::ReadyWithElements:
        return State::Ready;
    case Start::WaitInfo:
    case Start::WaitInfoRefused:
        return State::WaitInfo;
    case Start::WaitBegin:
        return State::WaitBegin;
    case Start::WaitEnd:
        return State::WaitEnd;
    case Start::Failed:
        return State::Failed;
    }
    return State::Failed;
}

// Tries all 7 times 13, or 91, pairs. The table lists 30; the other 61 take the default
// expectation, among them all 13 that begin in Failed.
TEST(UIProtocolStates, EveryStateAndEventFollowsTheTable)
{
    for (int s = 0; s <= int(Start::Failed); ++s) {
        for (int e = 0; e <= int(Event::PortError); ++e) {
            const Start start = Start(s);
            const Event event = Event(e);
            SCOPED_TRACE(std::string(Name(start)) + " + " + Name(event));
            // A new client for each pair, so that no effect carries over from the one before.
            Client c;
            Reach(c, start);
            // Taken before the event, because an ignored event must leave the time-out as it was:
            // running in WaitBegin, for example, but stopped after a refused query.
            const bool armedBefore = c.ui->IsRunning();

            Outcome expected;
            if (auto it = kTransitions.find({start, event}); it != kTransitions.end())
                expected = it->second;
            else
                expected = {IsRequest(event) ? 2 : -1, StateOf(start), {}, {}, armedBefore};

            // Applies the event; the checks below depend on it having run first.
            EXPECT_EQ(Apply(c, event), expected.returned);
            EXPECT_EQ(c.ui->GetState(), expected.state);
            EXPECT_EQ(c.owner.told, expected.told);
            EXPECT_EQ(c.SentIds(), expected.sent);
            EXPECT_EQ(c.ui->IsRunning(), expected.armed);
        }
    }
}

TEST(UIProtocolStates, WaitingStatesHaveTheTimeOutArmed)
{
    // The refused query is left out on purpose: it also sits in WaitInfo, but its time-out was
    // stopped when the refusal arrived.
    for (Start s : {Start::WaitInfo, Start::WaitBegin, Start::WaitEnd}) {
        Client c;
        Reach(c, s);
        EXPECT_TRUE(c.ui->IsRunning()) << Name(s);
        EXPECT_EQ(c.ui->GetInterval(), 20000) << Name(s);
    }
}

// --- Behaviours around the table ------------------------------------------

TEST(UIProtocol, RegistersItselfAndLeavesTheSlotWhenDestroyed)
{
    Client c;
    EXPECT_TRUE(c.port.IsRegistered(c.ui.get()));
    CUIProtocol* raw = c.ui.get();
    c.ui.reset();
    EXPECT_FALSE(c.port.IsRegistered(raw));
}

TEST(UIProtocol, DestroyingAnOlderClientLeavesTheNewerOneRegistered)
{
    CRecordingPort port;
    COwner owner;
    auto older = std::make_unique<CUIProtocol>(&port, &owner);
    // Takes over the slot that the older client held, as both register under the same protocol id.
    // The older one's destructor must notice this and leave the slot alone.
    CUIProtocol newer(&port, &owner);
    older.reset();
    EXPECT_TRUE(port.IsRegistered(&newer));
}

TEST(UIProtocol, RefusedBeginStillLeavesTheDisplayUsable)
{
    Client c;
    Reach(c, Start::ReadyWithElements);
    c.ui->Begin();
    c.Reply(1, kAckRefused);
    EXPECT_EQ(c.owner.told, std::vector<std::string>{"Begin failed"});
    EXPECT_EQ(c.ui->SetText("Receiving...    "), 0);
    // Message 0 is the begin request and 6 the text. The earlier query isn't listed because Reach
    // clears the record.
    EXPECT_EQ(c.SentIds(), (std::vector<uint32_t>{0, 6}));
}

TEST(UIProtocol, RefusedEndIsFinal)
{
    Client c;
    c.ui->End();
    c.Reply(3, kAckRefused);
    EXPECT_EQ(c.ui->QueryInfo(), 2);
    EXPECT_EQ(c.ui->Begin(), 2);
    // Gives 2 and not 3 although no element was ever listed, since the state is checked before the
    // element count.
    EXPECT_EQ(c.ui->SetProgress(1), 2);
}

// The reply lists ten elements, and the client keeps the smaller of 10 and 8. Each entry holds its
// index, index plus one and 9, so a shifted or mixed-up field would show in the owner's line.
TEST(UIProtocol, StoresAtMostEightElements)
{
    Client c;
    c.ui->QueryInfo();
    Bytes info{0, 0, 0, 0, 10};
    for (uint8_t i = 0; i < 10; ++i)
        info.insert(info.end(), {i, uint8_t(i + 1), 9});
    c.Reply(5, info);
    EXPECT_EQ(c.ui->GetElementCount(), 8u);
    ASSERT_EQ(c.owner.told.size(), 1u);
    EXPECT_EQ(c.owner.told[0], "Info ok 8 0/1/9 1/2/9 2/3/9 3/4/9 4/5/9 5/6/9 6/7/9 7/8/9");
}

// The expected payload is element, mode, reserved byte and percent, so {3, 1, 0, 40} is 40 percent
// on element 3 in mode 1.
TEST(UIProtocol, ProgressModeFollowsParam1OfTheAddressedElement)
{
    struct Case
    {
        const char* why;
        uint8_t param1;
        unsigned element;
        Bytes payload;
    };
    const Case cases[] = {
        {"param1 2 asks for mode 1", 2, 0, {0, 1, 0, 40}},
        {"param1 1 keeps mode 0", 1, 0, {0, 0, 0, 40}},
        {"param1 0 keeps mode 0", 0, 0, {0, 0, 0, 40}},
        {"element 3 is looked up at its own index", 2, 3, {3, 1, 0, 40}},
    };
    for (const Case& k : cases) {
        Client c;
        c.ui->QueryInfo();
        Bytes info{0, 0, 0, 0, 4};
        // Only the addressed element gets the case's param1 and the rest get 0, so looking at
        // element 0 in place of 3 would give mode 0 and fail.
        for (unsigned i = 0; i < 4; ++i)
            info.insert(info.end(), {0, i == k.element ? k.param1 : uint8_t(0), 0});
        c.Reply(5, info);
        c.Forget();
        const int result = k.element == 0 ? c.ui->SetProgress(40) : c.ui->SendProgress(40, k.element);
        ASSERT_EQ(result, 0) << k.why;
        ASSERT_EQ(c.port.sent.size(), 1u) << k.why;
        EXPECT_EQ(BodyOf(c.port.sent[0]), k.payload) << k.why;
    }
}

TEST(UIProtocol, TextIsCutToThirtyThreeCharacters)
{
    struct Case
    {
        const char* why;
        wxString text;
        std::string sent;
    };
    // Ten digits, 26 small letters and 4 capitals. The first 33 characters end with the letter w.
    const std::string forty = "0123456789abcdefghijklmnopqrstuvwxyzABCD";
    const Case cases[] = {
        {"16 characters go whole", "Erasing...      ", "Erasing...      "},
        {"40 characters lose their tail", forty, forty.substr(0, 33)},
        {"empty text", "", ""},
        {"a character beyond 8 bits becomes '?'",
         wxString::FromUTF8("a\xe2\x82\xac"
                            "b"),
         "a?b"},
        {"Latin-1 characters keep their byte", wxString::FromUTF8("\xc3\xa9"), "\xe9"},
    };
    for (const Case& k : cases) {
        Client c;
        Reach(c, Start::ReadyWithElements);
        ASSERT_EQ(c.ui->SetText(k.text), 0) << k.why;
        ASSERT_EQ(c.port.sent.size(), 1u) << k.why;
        Bytes payload{0, 0, 0};
        const uint32_t n = uint32_t(k.sent.size());
        // After element, mode and reserved byte comes the text's length in four bytes, high byte
        // first, so 33 characters give 0, 0, 0, 33. The length counts characters as sent: the euro
        // sign takes three bytes in UTF-8 but goes out as a single '?'.
        payload.insert(payload.end(), {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)});
        payload.insert(payload.end(), k.sent.begin(), k.sent.end());
        EXPECT_EQ(BodyOf(c.port.sent[0]), payload) << k.why;
    }
}

TEST(UIProtocol, ElementIndexAboveSevenIsRefused)
{
    Client c;
    Reach(c, Start::ReadyWithElements);
    EXPECT_EQ(c.ui->SendText("x", 8), 3);
    EXPECT_EQ(c.ui->SendProgress(1, 8), 3);
    // Accepted although the instrument listed one element: the calls that take an index check it
    // against the fixed limit of 8 and not against the count.
    EXPECT_EQ(c.ui->SendText("x", 7), 0);
    EXPECT_EQ(c.port.sent.size(), 1u);
}

// Stopping the time-out for a reply that is dropped would leave the client waiting for
// ever for the one it asked for.
TEST(UIProtocol, StrayReplyIsDroppedAndTheTimeOutKeepsRunning)
{
    Client c;
    c.ui->QueryInfo();
    c.Reply(1, kAckOk); // CAckBegin while waiting for CRpyInfo
    EXPECT_TRUE(c.ui->IsRunning());
    EXPECT_EQ(c.ui->GetState(), State::WaitInfo);
    EXPECT_TRUE(c.owner.told.empty());
}

// The port accepts these frames, hence the 0 from Deliver, but none is turned into a reply the
// client would act on. The truncated list, for instance, claims two elements and carries the bytes
// of one.
TEST(UIProtocol, FramesThatAreNotDisplayRepliesLeaveTheTimeOutRunning)
{
    struct Case
    {
        const char* why;
        Bytes frame;
    };
    const Case cases[] = {
        {"version 0", Frame(5, kInfoOneElement, 0)},
        {"truncated element list", Frame(5, {0, 0, 0, 0, 2, 0, 2, 0})},
        {"payload shorter than result and count", Frame(5, {0, 0, 0, 0})},
        {"unknown message id", Frame(9, kAckOk)},
    };
    for (const Case& k : cases) {
        Client c;
        c.ui->QueryInfo();
        EXPECT_EQ(c.port.Deliver(k.frame), 0u) << k.why;
        EXPECT_TRUE(c.ui->IsRunning()) << k.why;
        EXPECT_EQ(c.ui->GetState(), State::WaitInfo) << k.why;
        EXPECT_TRUE(c.owner.told.empty()) << k.why;
    }
}

TEST(UIProtocol, OwnerMayIssueTheNextRequestFromItsCallback)
{
    Client c;
    int begun = -1;
    c.owner.then = [&] {
        // Limited to the first callback, so that a later one couldn't start another request.
        if (c.owner.told.size() == 1)
            begun = c.ui->Begin();
    };
    c.ui->QueryInfo();
    c.Reply(5, kInfoOneElement);
    EXPECT_EQ(begun, 0);
    EXPECT_EQ(c.ui->GetState(), State::WaitBegin);
    // Shows why the reply handler stops the time-out before it calls the owner: stopping it
    // afterwards would disarm the one that Begin has just started from inside the callback.
    EXPECT_TRUE(c.ui->IsRunning());
    EXPECT_EQ(c.SentIds(), (std::vector<uint32_t>{4, 0}));
}

// The first expiry moves the client to Failed and clears the mark that an answer is owed. The
// second expiry then has nobody to tell, the port error is ignored in Failed, and the late reply
// no longer meets WaitBegin.
TEST(UIProtocol, GivingUpTellsTheOwnerOnlyOnce)
{
    Client c;
    c.ui->Begin();
    c.ui->Notify();
    c.ui->Notify();
    c.port.NotifyError({19, 0});
    c.Reply(1, kAckOk); // the reply that was already on its way
    EXPECT_EQ(c.owner.told, std::vector<std::string>{"Begin failed"});
    EXPECT_EQ(c.ui->GetState(), State::Failed);
}

TEST(UIProtocol, OwnerHearsOfTheFailureAfterTheStateChanged)
{
    Client c;
    int stateSeen = -1;
    int retried = -1;
    c.owner.then = [&] {
        stateSeen = c.ui->GetState();
        retried = c.ui->End();
    };
    c.ui->QueryInfo();
    c.ui->Notify();
    // This is the check that proves the order. The refused End alone wouldn't, because a request
    // is also refused with 2 while the client is still in WaitInfo.
    EXPECT_EQ(stateSeen, State::Failed);
    EXPECT_EQ(retried, 2);
}

TEST(UIProtocol, RealTimerExpiryReportsTheAwaitedExchange)
{
    Client c;
    c.ui->End();
    // Arming again replaces the 20 s that End started, so a single expiry follows.
    c.ui->StartTimeout(20); // shorten the 20 s so that the loop sees it expire
    ASSERT_TRUE(TestSupport::RunUntil([&] { return !c.owner.told.empty(); }));
    EXPECT_EQ(c.owner.told, std::vector<std::string>{"End failed"});
    EXPECT_EQ(c.ui->GetState(), State::Failed);
}

// A port whose writes never start, and which says so to every protocol first, as
// the USB port does.
class CFailingPort : public CRecordingPort
{
public:
    // With notify set, the error reaches the client while it is still inside its own send, before
    // the -1 is returned.
    int32_t Send(Holt::Port::CProtocolBase*, CBitBuffer&) override
    {
        ++attempts;
        if (notify)
            NotifyError({20, 5});
        return -1;
    }
    bool notify = true;
    int attempts = 0;
};

// The two rounds take different ways through the client. With a notification it has already given
// up when Send returns and must notice that; without one it gives up because of the -1. Either way
// the owner hears once.
TEST(UIProtocol, RequestThatCannotBeSentFailsAndTellsTheOwnerOnce)
{
    for (bool notify : {true, false}) {
        SCOPED_TRACE(notify ? "port reports the error" : "port only returns -1");
        CFailingPort port;
        port.notify = notify;
        COwner owner;
        CUIProtocol ui(&port, &owner);
        EXPECT_EQ(ui.QueryInfo(), 0); // the owner hears through its callback
        EXPECT_EQ(owner.told, std::vector<std::string>{"Info failed 0"});
        EXPECT_EQ(ui.GetState(), State::Failed);
        // A time-out armed after the failed send would expire later in a client that is waiting
        // for nothing.
        EXPECT_FALSE(ui.IsRunning());
        EXPECT_EQ(ui.Begin(), 2);
        // Still one, because the Begin after the failure is refused before it gets to the port.
        EXPECT_EQ(port.attempts, 1);
    }
}

// A lost text or progress message is reported by the return value alone. No reply was expected, so
// the client stays Ready and the owner isn't called.
TEST(UIProtocol, OneWayMessageThatCannotBeSentReturnsOne)
{
    Client c;
    Reach(c, Start::ReadyWithElements);
    c.port.failSends = true;
    EXPECT_EQ(c.ui->SetText("x"), 1);
    EXPECT_EQ(c.ui->SetProgress(5), 1);
    EXPECT_EQ(c.ui->GetState(), State::Ready);
}

} // namespace
