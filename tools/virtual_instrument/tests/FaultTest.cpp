// Each injected fault does what it says, seen from a host on the real bus.
#include "tools/virtual_instrument/tests/InstrumentFixture.h"

#include "holt/protocol/ctrl/CtrlMessages.h"
#include "holt/protocol/it/ITMessages.h"
#include "holt/protocol/ui/UIMessages.h"

namespace VirtualOrbitTest {
namespace {

using namespace VirtualOrbit;
using Clock = std::chrono::steady_clock;

// Starts an instrument with chosen faults, either a bare list of request faults or a whole
// CFaults. Both overloads begin from the fixture's Config() and can start in update mode, which
// the erase tests use.
class Faults : public InstrumentFixture
{
protected:
    void StartWith(std::vector<CRequestFault> requests, bool updateMode = false)
    {
        auto config = Config();
        config.startInUpdateMode = updateMode;
        config.faults.requests = std::move(requests);
        Start(config);
    }
    void StartWith(const CFaults& faults, bool updateMode = false)
    {
        auto config = Config();
        config.startInUpdateMode = updateMode;
        config.faults = faults;
        Start(config);
    }
    // An empty result means no usable answer came, which differs from an answer of 0. EXPECT_FALSE
    // on this therefore checks for silence: an optional holding 0 still counts as true.
    std::optional<uint32_t> EraseResult(CHostHarness& host, uint32_t block)
    {
        IT::CReqErase erase(host.IT());
        erase.block = block;
        const auto ack = host.Ask<IT::CAckErase>(erase);
        return ack ? std::optional(ack->result) : std::nullopt;
    }
};

TEST_F(Faults, NoReplyToTheNthRequestOnly)
{
    StartWith({{EFaultAction::NoReply, "QryVersion", 2, 0}});
    auto host = Connect();
    ASSERT_TRUE(host);
    // This uses up the first QryVersion, so the one sent by hand below is the second, the one the
    // fault names.
    EXPECT_EQ(RunningKind(*host), 0u);
    Ctrl::CQryVersion version(host->Ctrl());
    ASSERT_EQ(host->Send(version), 0u);
    // Answers keep their order: the protocol list coming next shows the version reply never will.
    Ctrl::CQryProtocol protocols(host->Ctrl());
    EXPECT_TRUE(host->Ask<Ctrl::CRpyProtocol>(protocols));
    // The third request is answered again, so the fault was limited to its one occurrence.
    EXPECT_EQ(RunningKind(*host), 0u);
}

TEST_F(Faults, NoReplyToARebootIgnoresIt)
{
    // Occurrence 0 is what the command line yields when no number is given; the first reboot
    // request is already hit.
    StartWith({{EFaultAction::NoReply, "ReqReboot", 0, 0}});
    auto host = Connect();
    ASSERT_TRUE(host);
    Ctrl::CReqReboot reboot(host->Ctrl());
    reboot.mode = 4;
    ASSERT_EQ(host->Send(reboot), 0u);
    // Mode 4 was asked for, so a reboot carried out after all would show up as kind 4 here.
    EXPECT_EQ(RunningKind(*host), 0u);
    EXPECT_EQ(instrument->Status().restarts, 0);
}

TEST_F(Faults, RefusalCarriesItsResultAndDoesNothing)
{
    // The four entries cover the different shapes of a refusal: a given result, the default
    // result, and two replies that say no through their content.
    StartWith({{EFaultAction::Refuse, "ReqErase", 1, 7},
               {EFaultAction::Refuse, "UI.ReqBegin", 0, 0},
               {EFaultAction::Refuse, "QryInfo", 0, 0},
               {EFaultAction::Refuse, "QryVersionSpec", 0, 0}},
              true);
    auto host = Connect();
    ASSERT_TRUE(host);
    EXPECT_EQ(EraseResult(*host, 0), 7u);
    EXPECT_EQ(instrument->Status().erasedBlocks, 0u);
    // The refusal named occurrence 1 only, so the same block can be erased now.
    EXPECT_EQ(EraseResult(*host, 0), 0u);

    UI::CReqBegin begin(host->UI());
    const auto ack = host->Ask<UI::CAckBegin>(begin);
    ASSERT_TRUE(ack);
    // A fault value of 0 cannot be sent as the result, since 0 means success. RESULT_INJECTED
    // takes its place.
    EXPECT_EQ(ack->result, RESULT_INJECTED);
    EXPECT_FALSE(instrument->Status().display.open);

    IT::CQryInfo query(host->IT());
    const auto info = host->Ask<IT::CRpyInfo>(query);
    ASSERT_TRUE(info);
    // This reply expresses the refusal as an empty memory table; RunTransfer stops with "memory
    // info" on such a reply.
    EXPECT_EQ(info->tables[0].count, 0);

    const auto version = VersionSpec(*host, 0);
    ASSERT_TRUE(version);
    // Kind 3 is the same answer that UnknownVersionsAnswerKindThree expects for a version that is
    // not known.
    EXPECT_EQ(version->kind, 3u);
}

TEST_F(Faults, DelayedReplyComesLateAndLaterRepliesWaitForIt)
{
    StartWith({{EFaultAction::Delay, "QryVersion", 1, 300}});
    auto host = Connect();
    ASSERT_TRUE(host);
    // The clock starts before the request is written, so the measured time cannot come out shorter
    // than the delay. Only a lower bound is checked, because an upper one would depend on how busy
    // the machine is.
    const auto sent = Clock::now();
    Ctrl::CQryVersion version(host->Ctrl());
    ASSERT_EQ(host->Send(version), 0u);
    Ctrl::CQryProtocol protocols(host->Ctrl());
    // Both requests are out before anything is read. The second reply could therefore overtake the
    // delayed one if the instrument did not keep its order.
    ASSERT_EQ(host->Send(protocols), 0u);
    const auto first = host->Receive();
    ASSERT_TRUE(first);
    EXPECT_GE(Clock::now() - sent, 300ms);
    EXPECT_TRUE(host->Decode<Ctrl::CRpyVersion>(*first));
    const auto second = host->Receive();
    ASSERT_TRUE(second);
    EXPECT_TRUE(host->Decode<Ctrl::CRpyProtocol>(*second));
}

TEST_F(Faults, DelayedRebootLeavesLate)
{
    StartWith({{EFaultAction::Delay, "ReqReboot", 0, 300}});
    auto host = Connect();
    ASSERT_TRUE(host);
    const auto sent = Clock::now();
    const std::string path = Reboot(*host, 4);
    EXPECT_GE(Clock::now() - sent, 300ms);
    // The delay only postpones the reboot: the device that comes back runs the kind that was asked
    // for.
    EXPECT_EQ(HostHarness::QueryCapabilities(path).imageKind, 4);
}

TEST_F(Faults, CorruptedRepliesFailTheFrameCheck)
{
    struct Case
    {
        EFaultAction action;
        uint32_t value;
        std::vector<uint32_t> checks; // the framing's verdict on each transfer, in order
    };
    // A verdict of 0 is a good frame. The first two faults spoil the reply itself, so one bad
    // transfer is all there is. Garbage puts a bad transfer before the intact reply. Flood with
    // value 100 puts 100 good frames before it, which makes 101 verdicts.
    const Case cases[] = {
        {EFaultAction::BadCrc, 0, {2}},
        {EFaultAction::BadLength, 0, {3}},
        {EFaultAction::Garbage, 0, {3, 0}},
        {EFaultAction::Flood, 100, std::vector<uint32_t>(101, 0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.action));
        StartWith({{c.action, "QryVersion", 1, c.value}});
        auto host = Connect();
        ASSERT_TRUE(host);
        Ctrl::CQryVersion version(host->Ctrl());
        ASSERT_EQ(host->Send(version), 0u);
        for (std::size_t i = 0; i < c.checks.size(); ++i) {
            const auto frame = host->Receive();
            ASSERT_TRUE(frame) << i;
            EXPECT_EQ(host->CheckFrame(*frame), c.checks[i]) << i;
            // The header is read only from frames that passed the check. With Flood, frames 0 to
            // 99 must carry protocol 0 and frame 100, the real version reply, protocol 7.
            if (c.checks[i] == 0) {
                EXPECT_EQ(Holt::Port::ReadUsbFrameHeader(*frame)->protocolId,
                          i + 1 == c.checks.size() ? 7u : 0u)
                    << i;
            }
        }
        // The next request is answered as usual.
        EXPECT_EQ(RunningKind(*host), 0u);
        // The host goes first, so its handle and pending read are finished while the instrument
        // still exists. The next round then starts a new instrument with its own fault.
        host.reset();
        instrument.reset();
    }
}

TEST_F(Faults, UnplugAtAStepLeavesTheBus)
{
    // Value 0 means the instrument does not come back by itself; the next test uses 50 to get a
    // return.
    StartWith({{EFaultAction::Unplug, "ReqErase", 3, 0}}, true);
    auto host = Connect();
    ASSERT_TRUE(host);
    // The path is noted while the instrument is plugged in, because the wait below needs the old
    // name.
    const std::string path = instrument->DevicePath();
    EXPECT_EQ(EraseResult(*host, 0), 0u);
    EXPECT_EQ(EraseResult(*host, 1), 0u);
    EXPECT_FALSE(EraseResult(*host, 2));
    EXPECT_TRUE(HostHarness::WaitForGone(path));
    // Order matters: Receive collects the failed read and stores its error, which ReadError then
    // reports.
    EXPECT_FALSE(host->Receive(0ms));
    EXPECT_EQ(host->ReadError(), DWORD(ERROR_DEVICE_NOT_CONNECTED));
    EXPECT_TRUE(instrument->WaitUntil([](const CStatus& s) { return s.stayingAway && !s.plugged; }, kLimit));
    // Plugged in again by hand, it is where it was.
    ASSERT_TRUE(instrument->Plug());
    host = Connect();
    ASSERT_TRUE(host);
    EXPECT_EQ(RunningKind(*host), 4u);
    // The two finished erases survive the unplugging, and the third, which triggered it, was not
    // carried out.
    EXPECT_EQ(instrument->Status().erasedBlocks, 2u);
}

TEST_F(Faults, UnplugWithAReturnComesBackInTheSameMode)
{
    StartWith({{EFaultAction::Unplug, "ReqErase", 2, 50}}, true);
    auto host = Connect();
    ASSERT_TRUE(host);
    const std::string path = instrument->DevicePath();
    EXPECT_EQ(EraseResult(*host, 0), 0u);
    EXPECT_FALSE(EraseResult(*host, 1));
    EXPECT_TRUE(HostHarness::WaitForGone(path));
    // The old path is excluded, so only a node with a new name counts as the return.
    const auto back = HostHarness::WaitForDevice(bus.Folder(), kLimit, path);
    ASSERT_TRUE(back);
    host = CHostHarness::Open(*back);
    ASSERT_TRUE(host);
    EXPECT_EQ(RunningKind(*host), 4u);
    // The fault was spent on the second erase, so the third one, for the same block, goes through.
    EXPECT_EQ(EraseResult(*host, 1), 0u);
}

TEST_F(Faults, NoReturnAfterTheChosenReboot)
{
    struct Case
    {
        ENoReturn noReturn;
        uint8_t firstMode;
        bool backAfterFirst;
    };
    // Mode 4 is the reboot into update mode and mode 0 the restart into the system. AfterRestart
    // appears twice to show both sides: it lets the mode 4 reboot return and holds back only the
    // mode 0 one.
    for (const Case c :
         {Case{ENoReturn::AfterAnyReboot, 4, false}, Case{ENoReturn::AfterUpdateReboot, 4, false},
          Case{ENoReturn::AfterRestart, 4, true}, Case{ENoReturn::AfterRestart, 0, false}}) {
        // Puts both parts of the case in one number, the enum value in the tens and the mode in
        // the units.
        SCOPED_TRACE(int(c.noReturn) * 10 + c.firstMode);
        CFaults faults;
        faults.noReturn = c.noReturn;
        StartWith(faults);
        auto host = Connect();
        ASSERT_TRUE(host);
        const std::string path = instrument->DevicePath();
        Ctrl::CReqReboot reboot(host->Ctrl());
        reboot.mode = c.firstMode;
        ASSERT_EQ(host->Send(reboot), 0u);
        EXPECT_TRUE(HostHarness::WaitForGone(path));
        ASSERT_TRUE(instrument->WaitUntil([](const CStatus& s) { return s.restarts == 1; }, kLimit));
        if (c.backAfterFirst) {
            EXPECT_TRUE(HostHarness::WaitForDevice(bus.Folder(), kLimit, path));
        } else {
            EXPECT_TRUE(
                instrument->WaitUntil([](const CStatus& s) { return s.stayingAway && !s.plugged; }, kLimit));
            // WaitForDevice scans the folder once before it looks at the time, so a limit of 0 is
            // a single check that no node is there.
            EXPECT_FALSE(HostHarness::WaitForDevice(bus.Folder(), 0ms));
        }
        host.reset();
        instrument.reset();
    }
}

TEST_F(Faults, StaysInOsAfterTheRebootIntoUpdateMode)
{
    CFaults faults;
    faults.stayInOsAfterUpdateReboot = true;
    StartWith(faults);
    auto host = Connect();
    ASSERT_TRUE(host);
    const std::string path = Reboot(*host, 4);
    EXPECT_EQ(HostHarness::QueryCapabilities(path).imageKind, 0);
    // The old connection ended with the reboot, so the running kind is asked again over a new one.
    host = CHostHarness::Open(path);
    ASSERT_TRUE(host);
    EXPECT_EQ(RunningKind(*host), 0u);
}

TEST_F(Faults, WrongBuildAfterTheRestart)
{
    CFaults faults;
    faults.wrongBuildAfterRestart = true;
    StartWith(faults, true);
    auto host = Connect();
    ASSERT_TRUE(host);
    // The wrong build only shows after an installation, so a whole container with version 140 and
    // build 12 is transferred first, without the display steps.
    ASSERT_TRUE(HostHarness::RunTransfer(*host, SmallContainer(140, 12), 0xC000, false).ok);
    const auto caps = HostHarness::QueryCapabilities(Reboot(*host, 0));
    EXPECT_EQ(caps.osVersion, 140);
    // Build 12 was installed and 13 is reported, while the version stays correct. A host that
    // compares only versions would miss this.
    EXPECT_EQ(caps.osBuild, 13);
}

TEST_F(Faults, UnknownVersionsAnswerKindThree)
{
    struct Case
    {
        bool os, boot;
    };
    for (const Case c : {Case{true, false}, Case{false, true}}) {
        CFaults faults;
        faults.osVersionUnknown = c.os;
        faults.bootVersionUnknown = c.boot;
        StartWith(faults);
        auto host = Connect();
        ASSERT_TRUE(host);
        for (const uint8_t kind : {0, 4}) {
            const auto reply = VersionSpec(*host, kind);
            ASSERT_TRUE(reply);
            // Comparing two truth values checks both directions: the version made unknown must
            // answer kind 3, and the other one must not.
            EXPECT_EQ(reply->kind == 3, kind == 0 ? c.os : c.boot) << int(kind);
        }
        host.reset();
        instrument.reset();
    }
}

TEST_F(Faults, ProtocolListFaults)
{
    struct Case
    {
        void (*set)(CFaults&);
        bool it, display;
        uint32_t displayVersion;
    };
    // Protocol 2 is the image transfer and 6 the display. A protocol missing from the list reports
    // version 0, which is why the second case expects 0.
    const Case cases[] = {
        {[](CFaults& f) { f.noImageTransfer = true; }, false, true, 1},
        {[](CFaults& f) { f.noDisplay = true; }, true, false, 0},
        {[](CFaults& f) { f.displayVersion2 = true; }, true, true, 2},
    };
    for (const Case& c : cases) {
        CFaults faults;
        c.set(faults);
        StartWith(faults, true);
        auto host = Connect();
        ASSERT_TRUE(host);
        Ctrl::CQryProtocol query(host->Ctrl());
        const auto list = host->Ask<Ctrl::CRpyProtocol>(query);
        ASSERT_TRUE(list);
        EXPECT_EQ(list->IsSupported(2), c.it);
        EXPECT_EQ(list->IsSupported(6), c.display);
        EXPECT_EQ(list->GetVersion(6), c.displayVersion);
        // What is not spoken is not answered.
        if (!c.it) {
            IT::CQryInfo info(host->IT());
            // The write itself succeeds and only the answer is missing. If one were sent, it would
            // arrive ahead of the reply the next line waits for.
            ASSERT_EQ(host->Send(info), 0u);
            EXPECT_EQ(RunningKind(*host), 4u);
        }
        host.reset();
        instrument.reset();
    }
}

TEST_F(Faults, HeldBusyRefusesEveryOpen)
{
    CFaults faults;
    faults.heldBusy = true;
    StartWith(faults);
    EXPECT_EQ(HostHarness::QueryCapabilities(instrument->DevicePath()).status, 1);
    DWORD error = 0;
    EXPECT_FALSE(CHostHarness::Open(instrument->DevicePath(), &error));
    EXPECT_EQ(error, DWORD(ERROR_ACCESS_DENIED));
    // Faults can be replaced while the instrument runs: the same node opens again without a
    // restart.
    instrument->SetFaults(CFaults{});
    EXPECT_EQ(HostHarness::QueryCapabilities(instrument->DevicePath()).status, 0);
}

TEST_F(Faults, StalledBulkOutIsNeverAcknowledged)
{
    StartWith({{EFaultAction::StallOut, "QryVersion", 1, 0}});
    auto host = Connect();
    ASSERT_TRUE(host);
    Ctrl::CQryVersion version(host->Ctrl());
    // StartWrite returns while the transfer is still pending. Send would wait for an
    // acknowledgement that this fault withholds.
    ASSERT_TRUE(host->StartWrite(Encode(version)));
    // The instrument must have taken the frame before the cable is pulled; otherwise the write
    // could fail without ever reaching the stall.
    ASSERT_TRUE(instrument->WaitUntil([](const CStatus& s) { return s.framesTaken == 1; }, kLimit));
    // Had the transfer been acknowledged, the answer would be out before the cable is pulled.
    instrument->Unplug();
    EXPECT_EQ(host->WaitWrite(kLimit), DWORD(ERROR_DEVICE_NOT_CONNECTED));
    EXPECT_FALSE(host->Receive(0ms));
}

TEST_F(Faults, StalledPipeRecoversWhenTheDeviceIsOpenedAgain)
{
    StartWith({{EFaultAction::StallOut, "QryVersion", 1, 0}});
    auto host = Connect();
    ASSERT_TRUE(host);
    Ctrl::CQryVersion version(host->Ctrl());
    // The timeout leaves the write pending on this connection, so nothing more could be sent over
    // it.
    EXPECT_EQ(host->Send(version, 100ms), DWORD(WAIT_TIMEOUT));
    // Destroying the host closes the handle, which ends the stuck write. The fault was for the
    // first request only, so the new connection gets its answer.
    host.reset();
    host = Connect();
    ASSERT_TRUE(host);
    EXPECT_EQ(RunningKind(*host), 0u);
}

TEST_F(Faults, FailedBulkOutTakesNothing)
{
    StartWith({{EFaultAction::FailOut, "QryVersion", 1, 0}});
    auto host = Connect();
    ASSERT_TRUE(host);
    Ctrl::CQryVersion version(host->Ctrl());
    EXPECT_EQ(host->Send(version), DWORD(ERROR_GEN_FAILURE));
    Ctrl::CQryProtocol protocols(host->Ctrl());
    // The same connection goes on working without being reopened, unlike after a stall.
    EXPECT_TRUE(host->Ask<Ctrl::CRpyProtocol>(protocols));
}

} // namespace
} // namespace VirtualOrbitTest
