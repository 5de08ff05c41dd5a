/*
 * Runs the display client against a simulated display over a loopback link, so that requests and
 * replies pass through real encoding and decoding on both sides. A test starts with QueryInfo; the
 * display answers each request, the client changes state and calls its owner, and the owner issues
 * the next request from inside that callback until the display is closed. Frames move while the
 * event loop turns, so tests wait on a condition. A hook on the link can drop or damage frames to
 * bring about the failures.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "holt/protocol/ui/UIBase.h"
#include "tests/support/LoopbackPort.h"
#include "tests/support/WxTestSupport.h"
#include "tools/ignoring_sides/IgnoringUI.h"
#include "vask/protocol/UIProtocol.h"

using namespace Holt::Protocol::UI;
using namespace TestSupport;
using Vask::Protocol::UI::CUIProtocol;
using Vask::Protocol::UI::ElementInfo;
using Vask::Protocol::UI::IUIFinish;

namespace {

// The instrument's display: answers each request, writes down what it was shown.
class CDisplay final : public IgnoringSides::CIgnoringUI
{
public:
    explicit CDisplay(Holt::Port::CPortBase* port) : CIgnoringUI(port) { port->Register(this); }
    ~CDisplay() { GetPort()->Unregister(this); }

    void OnQryInfo(const CQryInfo&) override
    {
        seen.push_back("QryInfo");
        CRpyInfo reply(this);
        reply.result = 0;
        reply.count = 2;
        // Param1 of 2 is above 1, so the client must send progress for element 0 in mode 1; the
        // sequence test sees this as "Progress 1 40".
        reply.elements[0] = {0, 2, 0};
        reply.elements[1] = {1, 0, 0};
        Answer(reply);
    }
    void OnReqBegin(const CReqBegin&) override
    {
        seen.push_back("ReqBegin");
        CAckBegin ack(this);
        ack.result = 0;
        Answer(ack);
    }
    void OnReqEnd(const CReqEnd&) override
    {
        seen.push_back("ReqEnd");
        CAckEnd ack(this);
        ack.result = 0;
        Answer(ack);
    }
    void OnReqText(const CReqText& m) override { seen.push_back("Text " + std::string(m.GetText())); }
    void OnReqProgress(const CReqProgress& m) override
    {
        seen.push_back("Progress " + std::to_string(m.mode) + " " + std::to_string(m.percent));
    }

    std::vector<std::string> seen;

private:
    void Answer(Holt::Port::CMsgBase& msg)
    {
        // Ample for these replies: the longest body is the info reply, with 4 bytes of result, 1
        // of count and 2 times 3 for the elements, 11 in all.
        uint8_t buffer[64];
        CBitBuffer b(buffer, sizeof buffer * 8);
        msg.Encode(b);
        Send(b);
    }
};

// Runs the image transfer's display sequence: query, open, text and progress, close.
class COwner : public IUIFinish
{
public:
    CUIProtocol* ui = nullptr;
    std::vector<std::string> told;

    void OnInfoRecevied(bool failed, unsigned count, const ElementInfo*) override
    {
        told.push_back(std::string("Info ") + (failed ? "failed" : "ok") + " " + std::to_string(count));
        // Allowed from inside the callback because the client is Ready again before it calls its
        // owner.
        if (!failed)
            ui->Begin();
    }
    void AfterUIBegin(bool failed) override
    {
        told.push_back(std::string("Begin ") + (failed ? "failed" : "ok"));
        if (failed)
            return;
        ui->SetText("Erasing...      ");
        ui->SetProgress(40);
        // Has to come last: End leaves the Ready state, and text or progress sent after it would
        // be refused with 2.
        ui->End();
    }
    void AfterUIEnd(bool failed) override
    {
        told.push_back(std::string("End ") + (failed ? "failed" : "ok"));
    }
};

// Declaration order matters. The client takes pointers to the link's host port and to the owner,
// so both are built before it and destroyed after it.
struct Bench
{
    CLoopbackLink link;
    CDisplay display{&link.Instrument()};
    COwner owner;
    CUIProtocol ui{&link.Host(), &owner};

    Bench()
    {
        // Client and owner refer to each other, so this half is filled in once both exist, before
        // any callback can come.
        owner.ui = &ui;
        link.Connect();
    }
};

TEST(UIOverLoopback, RunsTheWholeDisplaySequence)
{
    Bench b;
    ASSERT_EQ(b.ui.QueryInfo(), 0);
    ASSERT_TRUE(RunUntil([&] { return b.owner.told.size() == 3; }));
    EXPECT_EQ(b.owner.told, (std::vector<std::string>{"Info ok 2", "Begin ok", "End ok"}));
    EXPECT_EQ(b.display.seen, (std::vector<std::string>{"QryInfo", "ReqBegin", "Text Erasing...      ",
                                                        "Progress 1 40", "ReqEnd"}));
    EXPECT_EQ(b.ui.GetState(), CUIProtocol::Ready);
    EXPECT_FALSE(b.ui.IsRunning());
}

TEST(UIOverLoopback, LostReplyEndsInTheTimeOutAndTheOwnerHearsOfIt)
{
    Bench b;
    b.link.SetHook([](CLoopbackFrame& f) {
        return f.from == ESide::Instrument && f.MessageId() == CAckBegin::kId ? EFrameAction::Drop
                                                                              : EFrameAction::Deliver;
    });
    b.ui.QueryInfo();
    // Both conditions are needed: the link is also empty before anything is sent, and the client
    // enters WaitBegin while its request is still on the way.
    ASSERT_TRUE(RunUntil([&] { return b.link.Pending() == 0 && b.ui.GetState() == CUIProtocol::WaitBegin; }));
    EXPECT_TRUE(b.ui.IsRunning()); // still waiting for the acknowledgement that was lost
    b.ui.Notify();                 // the 20 s pass
    EXPECT_EQ(b.owner.told, (std::vector<std::string>{"Info ok 2", "Begin failed"}));
    EXPECT_EQ(b.ui.GetState(), CUIProtocol::Failed);
}

TEST(UIOverLoopback, CorruptedReplyReachesTheClientAsAPortError)
{
    Bench b;
    b.link.SetHook([](CLoopbackFrame& f) {
        // Only the display's frames are damaged, so the query arrives intact and its reply fails
        // the checksum.
        if (f.from == ESide::Instrument)
            f.bytes.back() ^= 0xFF;
        return EFrameAction::Deliver;
    });
    b.ui.QueryInfo();
    ASSERT_TRUE(RunUntil([&] { return !b.owner.told.empty(); }));
    // The client never sees a reply, only the port error, and gives up on the query it was waiting
    // for.
    EXPECT_EQ(b.owner.told, (std::vector<std::string>{"Info failed 0"}));
    EXPECT_EQ(b.ui.GetState(), CUIProtocol::Failed);
    EXPECT_EQ(b.link.Host().LastReceiveError(), Holt::Port::PORT_CRC_ERROR);
}

} // namespace
