// The virtual instrument driven through the real bus: its identity, the whole road of an
// update, its display, its kept state and its interrupt records.
#include "tools/virtual_instrument/tests/InstrumentFixture.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sys/wait.h>

#include "holt/port/UsbFrame.h"
#include "holt/protocol/ctrl/CtrlMessages.h"
#include "holt/protocol/it/ITMessages.h"
#include "holt/protocol/ui/UIMessages.h"
#include "platform/DriverInterface.h"
#include "tests/support/RecordingPort.h"
#include "tests/support/UnsafeBusFolder.h"
#include "tools/ignoring_sides/IgnoringCtrl.h"
#include "tools/ignoring_sides/IgnoringIT.h"
#include "tools/virtual_instrument/StateFile.h"
#include "vask/usb/DeviceRequests.h"

namespace VirtualOrbitTest {
namespace {

namespace Usb = Vask::USB;
using VirtualOrbit::EMode;

// Runs a virtual instrument on a temporary bus folder and checks what the computer's side gets
// back. A test usually starts the instrument through the fixture, asks for its capabilities over
// control requests, then opens a connection and exchanges encoded frames. Some tests skip the
// connection and hand frames straight to ReceiveBulkOut, even on an instrument that was never
// started. A successful Send only means that the write was acknowledged, so a test that needs the
// effect waits for a reply or uses WaitUntil. A connection belongs to one node: after a reboot the
// instrument returns as a new node and the host has to be opened again.
class Instrument : public InstrumentFixture
{ };

TEST_F(Instrument, AnswersTheCapabilityQueryAsTheInstrument)
{
    Start(Config());
    const auto caps = HostHarness::QueryCapabilities(instrument->DevicePath());
    // QueryCapabilities leaves defaults in the fields whose step failed, so status and identified
    // are checked along with the values: a field alone need not tell an answer from a default.
    EXPECT_EQ(caps.status, 0);
    EXPECT_TRUE(caps.identified);
    EXPECT_EQ(caps.vendorId, VirtualOrbit::kVendorId);
    EXPECT_EQ(caps.productId, 37);
    EXPECT_EQ(caps.manufacturer, "Quelta Works");
    EXPECT_EQ(caps.productName, "Kelo Orbit 3");
    EXPECT_EQ(caps.kindText, "Control");
    EXPECT_EQ(caps.extraText, "K3-000001");
    EXPECT_EQ(caps.interfaceNumber, 0);
    EXPECT_EQ(caps.processor, 0);
    EXPECT_EQ(caps.interfaceText, "Kelo Orbit 3 Main");
    EXPECT_EQ(caps.vendorValue8, 0xC000u);
    EXPECT_EQ(caps.osVersion, 130);
    EXPECT_EQ(caps.osBuild, 300);
    EXPECT_EQ(caps.imageKind, 0);
    EXPECT_EQ(caps.buildKind, 0);
    EXPECT_EQ(caps.vendorValue0, 1);
    EXPECT_EQ(caps.vendorValue1, 0);
}

TEST_F(Instrument, StallsRequestsARealDeviceDoesNotServe)
{
    Start(Config());
    struct Case
    {
        const char* what;
        uint8_t type, request;
        uint16_t value, index;
    };
    // For the two descriptor cases the value carries the descriptor type in its high byte and the
    // index in its low byte: 0x0309 asks for string 9, 0x0200 for configuration 0.
    const Case cases[] = {
        {"vendor request 7", Usb::REQUEST_TYPE_VENDOR_DEVICE, 7, 0, 0},
        {"interface request to interface 1", Usb::REQUEST_TYPE_VENDOR_INTERFACE,
         Usb::INTERFACE_REQUEST_PROCESSOR, 0, 1},
        {"interface request 5", Usb::REQUEST_TYPE_VENDOR_INTERFACE, 5, 0, 0},
        {"string descriptor 9", Usb::REQUEST_TYPE_STANDARD, Usb::kGetDescriptor, 0x0309,
         Usb::kLanguageUsEnglish},
        {"configuration descriptor", Usb::REQUEST_TYPE_STANDARD, Usb::kGetDescriptor, 0x0200, 0},
    };
    for (const Case& c : cases) {
        DWORD error = 0;
        EXPECT_FALSE(HostHarness::ControlRequest(instrument->DevicePath(), c.type, c.request, c.value,
                                                 c.index, 64, &error))
            << c.what;
        // ControlRequest also returns nothing when the node can't be opened, so the error code is
        // what shows that the request reached the instrument and was stalled.
        EXPECT_EQ(error, DWORD(ERROR_GEN_FAILURE)) << c.what;
    }
    // A shorter wLength cuts the answer, as on real USB.
    const auto cut = HostHarness::ControlRequest(instrument->DevicePath(), Usb::REQUEST_TYPE_VENDOR_DEVICE,
                                                 Usb::VENDOR_REQUEST_BUFFER_SIZE, 0, 0, 2);
    ASSERT_TRUE(cut);
    // The value is sent low byte first: 0xC000 as four bytes is 00 C0 00 00, and a length of 2
    // keeps the first two.
    EXPECT_EQ(*cut, (Bytes{0x00, 0xC0}));
}

TEST_F(Instrument, AnswersVersionsAndProtocolsForTheFirmwareItRuns)
{
    struct Case
    {
        bool updateMode;
        uint16_t imageKind;
        bool it, display;
    };
    // Both rounds run the same checks on a new instrument with its own serial. Protocol 7 has to
    // be listed in both, 2 and 6 only in update mode.
    for (const Case c : {Case{false, 0, false, false}, Case{true, 4, true, true}}) {
        SCOPED_TRACE(c.updateMode ? "update mode" : "OS");
        auto config = Config();
        config.startInUpdateMode = c.updateMode;
        config.serial = c.updateMode ? "K3-UPDATE" : "K3-OS";
        Start(config);
        EXPECT_EQ(HostHarness::QueryCapabilities(instrument->DevicePath()).imageKind, c.imageKind);
        auto host = Connect();
        ASSERT_TRUE(host);
        // The image kind is asked for twice by different routes, first through the capability
        // query and here by a message on the open connection, and the two have to agree.
        EXPECT_EQ(RunningKind(*host), c.imageKind);

        Ctrl::CQryProtocol protocols(host->Ctrl());
        const auto list = host->Ask<Ctrl::CRpyProtocol>(protocols);
        ASSERT_TRUE(list);
        EXPECT_TRUE(list->IsSupported(7));
        EXPECT_EQ(list->IsSupported(2), c.it);
        EXPECT_EQ(list->IsSupported(6), c.display);
        if (c.updateMode) {
            EXPECT_EQ(list->GetVersion(2), 1u);
            EXPECT_EQ(list->GetVersion(6), 1u);
        }
        struct Spec
        {
            uint8_t kind;
            uint32_t answeredKind;
            uint16_t version, build;
        };
        // Asking for kind 1 is answered with kind 3, the instrument's reply when it has no such
        // firmware to report. The version and build are then not compared, so the 0xFFFF values in
        // that row play no part.
        for (const Spec s :
             {Spec{0, 0, 130, 300}, Spec{4, 4, VirtualOrbit::kBootVersion, VirtualOrbit::kBootBuild},
              Spec{1, 3, 0xFFFF, 0xFFFF}}) {
            const auto reply = VersionSpec(*host, s.kind);
            ASSERT_TRUE(reply);
            EXPECT_EQ(reply->kind, s.answeredKind) << int(s.kind);
            if (s.answeredKind != 3) {
                EXPECT_EQ(reply->GetVersion(), s.version);
                EXPECT_EQ(reply->GetBuild(), s.build);
            }
        }
        // The connection is closed before its instrument goes, and the instrument goes before the
        // next round, so that the next Start waits for a node on an empty bus.
        host.reset();
        instrument.reset();
    }
}

// Version queries, the reboot into update mode, the protocol list, memory information,
// erase, transfer and restart with the stand-in container, as the program goes through them.
TEST_F(Instrument, FullUpdateInstallsTheStandInOsAndKeepsItAcrossRuns)
{
    const std::string stateFile = bus.Folder() + "/state";
    auto config = Config();
    config.stateFile = stateFile;
    Start(config);
    std::vector<VirtualOrbit::CDisplayState> shown;
    // Guards shown, because the display callback can still be running after the host has its
    // answers, while the test reads the list.
    std::mutex shownMu;
    // Registered before the transfer, since the checks below expect the very first display state,
    // the one that the begin request causes.
    instrument->OnDisplay([&](const VirtualOrbit::CDisplayState& d) {
        std::lock_guard lock(shownMu);
        shown.push_back(d);
    });

    auto caps = HostHarness::QueryCapabilities(instrument->DevicePath());
    EXPECT_EQ(caps.osVersion, 130);
    EXPECT_EQ(caps.osBuild, 300);
    auto host = Connect();
    ASSERT_TRUE(host);
    for (const uint8_t kind : {0, 4}) {
        const auto reply = VersionSpec(*host, kind);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->kind, kind);
    }
    EXPECT_EQ(RunningKind(*host), 0u);

    // Reboot sends its request through the old connection and returns only when the old node is
    // gone and another one is there. The old host is of no use after that, so it is dropped and
    // the returned path is opened instead.
    std::string path = Reboot(*host, 4);
    host.reset();
    caps = HostHarness::QueryCapabilities(path);
    EXPECT_EQ(caps.imageKind, 4);
    EXPECT_EQ(caps.productId, 37);
    host = CHostHarness::Open(path);
    ASSERT_TRUE(host);
    EXPECT_EQ(RunningKind(*host), 4u);
    Ctrl::CQryProtocol protocols(host->Ctrl());
    const auto list = host->Ask<Ctrl::CRpyProtocol>(protocols);
    ASSERT_TRUE(list);
    EXPECT_TRUE(list->IsSupported(2) && list->GetVersion(2) == 1);
    EXPECT_TRUE(list->IsSupported(6) && list->GetVersion(6) == 1);

    const Bytes container = ImageMaker::BuildStandInContainer();
    // The buffer size comes from the capabilities read after the reboot, so the blocks are cut to
    // what the instrument reports in update mode.
    const auto outcome = HostHarness::RunTransfer(*host, container, caps.vendorValue8, true);
    ASSERT_TRUE(outcome.ok) << outcome.failure;
    EXPECT_EQ(outcome.blocksErased, 32u);
    // A block fills a buffer of 0xC000 bytes, 22 of which are not container data, so it carries
    // 49130. Adding one less than that before dividing rounds up: 49130 bytes give 1 block, 49131
    // give 2.
    EXPECT_EQ(outcome.dataBlocks, (container.size() + 0xC000 - 23) / (0xC000 - 22));
    // The instrument's own count of bytes and erased blocks is compared with the host's, so a
    // block that was sent but not taken would show up here.
    const auto status = instrument->Status();
    EXPECT_TRUE(status.transferVerified);
    EXPECT_EQ(status.received, container.size());
    EXPECT_EQ(status.erasedBlocks, 32u);
    // The display callbacks run once the answers are out.
    ASSERT_TRUE(instrument->WaitUntil(
        [&](const auto&) {
            std::lock_guard lock(shownMu);
            return !shown.empty() && !shown.back().open;
        },
        kLimit));
    {
        std::lock_guard lock(shownMu);
        EXPECT_EQ(shown.front(), (VirtualOrbit::CDisplayState{true, "", -1}));
        EXPECT_EQ(shown.back(), (VirtualOrbit::CDisplayState{false, "Receiving...    ", 100}));
        // Texts are compared with their padding: both lines are filled with spaces to 16
        // characters. The erase text is searched for because its place among the recorded states
        // isn't fixed here.
        EXPECT_NE(
            std::find(shown.begin(), shown.end(), VirtualOrbit::CDisplayState{true, "Erasing...      ", 0}),
            shown.end());
    }

    path = Reboot(*host, 0);
    host.reset();
    caps = HostHarness::QueryCapabilities(path);
    EXPECT_EQ(caps.imageKind, 0);
    EXPECT_EQ(caps.osVersion, 134);
    EXPECT_EQ(caps.osBuild, 358);
    host = CHostHarness::Open(path);
    ASSERT_TRUE(host);
    const auto version = VersionSpec(*host, 0);
    ASSERT_TRUE(version);
    EXPECT_EQ(version->GetVersion(), 134);
    EXPECT_EQ(version->GetBuild(), 358);

    // The next run of the instrument still has what was installed.
    host.reset();
    instrument.reset();
    // Reads the file directly while no instrument is running, so a wrong version after the next
    // Start can be told apart from a wrong file.
    const auto kept = VirtualOrbit::LoadState(stateFile);
    EXPECT_EQ(kept.status, VirtualOrbit::CStateLoad::EStatus::Loaded);
    EXPECT_EQ(kept.state, (VirtualOrbit::COsState{true, 134, 358}));
    Start(config);
    caps = HostHarness::QueryCapabilities(instrument->DevicePath());
    EXPECT_EQ(caps.osVersion, 134);
    EXPECT_EQ(caps.osBuild, 358);
}

TEST_F(Instrument, DisplayShowsTextAndProgressOnlyWhileTheComputerHoldsIt)
{
    StartInUpdateMode();
    auto host = Connect();
    ASSERT_TRUE(host);
    // Send reports only that the frame was acknowledged. A text that the display ignores therefore
    // gives 0 as well, and the drop has to be seen in the display state.
    auto text = [&](const char* line, uint32_t element = 0) {
        UI::CReqText request(host->UI());
        request.element = element;
        request.SetText(line);
        EXPECT_EQ(host->Send(request), 0u);
    };
    auto progress = [&](uint32_t percent) {
        UI::CReqProgress request(host->UI());
        request.percent = percent;
        EXPECT_EQ(host->Send(request), 0u);
    };
    UI::CQryInfo query(host->UI());
    const auto info = host->Ask<UI::CRpyInfo>(query);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->result, 0u);
    ASSERT_EQ(info->count, 1u);
    EXPECT_EQ(info->elements[0].kind, 0u);

    text("Too early");
    UI::CReqBegin begin(host->UI());
    const auto begun = host->Ask<UI::CAckBegin>(begin);
    ASSERT_TRUE(begun);
    EXPECT_EQ(begun->result, 0u);
    text("Erasing...      ");
    text("Elsewhere", 3);
    progress(42);
    progress(101);
    // Waits for the handling of the progress request, which may come after its write was
    // acknowledged. Of the requests sent so far, the early text, the one for element 3 and the 101
    // percent must leave no trace.
    ASSERT_TRUE(instrument->WaitUntil([](const auto& s) { return s.display.percent == 42; }, kLimit));
    const auto shown = instrument->Status().display;
    EXPECT_EQ(shown, (VirtualOrbit::CDisplayState{true, "Erasing...      ", 42}));
    EXPECT_EQ(VirtualOrbit::FormatDisplay(shown), "|Erasing...      |  42%");

    UI::CReqEnd end(host->UI());
    const auto ended = host->Ask<UI::CAckEnd>(end);
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->result, 0u);
    text("Too late");
    // An end without a begin is refused.
    const auto again = host->Ask<UI::CAckEnd>(end);
    ASSERT_TRUE(again);
    EXPECT_NE(again->result, 0u);
    // The second end was sent behind the late text on the same connection, so its reply shows that
    // the text has been dealt with. The state still holds 42, which also rules out that 101 was
    // applied late.
    EXPECT_EQ(instrument->Status().display, (VirtualOrbit::CDisplayState{false, "Erasing...      ", 42}));
}

TEST_F(Instrument, BrokenStateFileKeepsTheInstrumentFromStarting)
{
    const std::string stateFile = bus.Folder() + "/state";
    std::ofstream(stateFile) << "os_installed=1\nos_version=seven\n";
    auto config = Config();
    config.stateFile = stateFile;
    VirtualOrbit::CVirtualInstrument broken(config);
    std::string error;
    EXPECT_FALSE(broken.Start(&error));
    EXPECT_NE(error.find(stateFile + ":2"), std::string::npos) << error;
    EXPECT_FALSE(HostHarness::WaitForDevice(bus.Folder(), 0ms));
}

TEST_F(Instrument, InstrumentWithoutAnOsStartsInUpdateMode)
{
    const std::string stateFile = bus.Folder() + "/state";
    std::string error;
    // Versions are saved although no OS is installed. The instrument must go by the flag: it
    // reports 0xFFFF instead of 130 and answers kind 3 for the OS, and it enters update mode
    // without startInUpdateMode being set.
    ASSERT_TRUE(VirtualOrbit::SaveState(stateFile, {false, 130, 300}, &error)) << error;
    auto config = Config();
    config.stateFile = stateFile;
    Start(config);
    const auto caps = HostHarness::QueryCapabilities(instrument->DevicePath());
    EXPECT_EQ(caps.imageKind, 4);
    EXPECT_EQ(caps.osVersion, 0xFFFF);
    auto host = Connect();
    ASSERT_TRUE(host);
    const auto reply = VersionSpec(*host, 0);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->kind, 3u);
}

TEST_F(Instrument, FrameHandedInIsAnsweredAsOneFromTheBus)
{
    Start(Config());
    auto host = Connect();
    ASSERT_TRUE(host);
    Ctrl::CQryVersion query(host->Ctrl());
    const Bytes frame = Encode(query);
    // The host only encodes the frame and never writes it, yet the reply arrives on its
    // connection. The request log holds exactly this one query.
    instrument->ReceiveBulkOut(frame.data(), frame.size());
    const auto reply = host->Receive();
    ASSERT_TRUE(reply);
    const auto version = host->Decode<Ctrl::CRpyVersion>(*reply);
    ASSERT_TRUE(version);
    EXPECT_EQ(version->imageKind, 0u);
    EXPECT_EQ(instrument->Requests(), (std::vector<std::string>{"QryVersion"}));
}

// What a fuzzer relies on: any prefix of a frame, each in an allocation of exactly its size
// (the sanitizer sees its end), is dropped without a read past it, and bytes behind the
// given length are never taken for the frame's. An instrument that never started takes it.
TEST_F(Instrument, FrameHandedInIsReadNoFurtherThanItsLength)
{
    TestSupport::CRecordingPort port;
    IgnoringSides::CIgnoringIT computer(&port);
    IT::CReqErase erase(&computer);
    const Bytes frame = Encode(erase);
    ASSERT_FALSE(frame.empty());

    auto config = Config();
    // Erase belongs to protocol 2, which the instrument lists only in update mode.
    config.startInUpdateMode = true;
    VirtualOrbit::CVirtualInstrument unstarted(config);
    // Runs from an empty piece to one byte short of the whole frame. The pieces must not be
    // collected either: the complete frame that follows has to count as the first one taken.
    for (std::size_t n = 0; n < frame.size(); ++n) {
        const Bytes piece(frame.begin(), frame.begin() + std::ptrdiff_t(n));
        unstarted.ReceiveBulkOut(piece.data(), piece.size());
    }
    EXPECT_EQ(unstarted.Status().framesTaken, 0u);
    Bytes padded = frame;
    padded.resize(frame.size() + 7, 0xEE);
    // The buffer is 7 bytes longer than the length passed, so the filler lies in readable memory,
    // and only the length tells the instrument where the frame ends.
    unstarted.ReceiveBulkOut(padded.data(), frame.size());
    const auto status = unstarted.Status();
    EXPECT_EQ(status.framesTaken, 1u);
    EXPECT_EQ(status.erasedBlocks, 1u);
    EXPECT_EQ(unstarted.Requests(), (std::vector<std::string>{"ReqErase 0"}));
}

// The tap sees every answer as it leaves; an instrument that never started has no bus to
// put it on, so the tap is the only place a fuzzer can read it.
TEST_F(Instrument, AnswersReachTheBulkInTapAlsoBeforeStart)
{
    TestSupport::CRecordingPort port;
    IgnoringSides::CIgnoringCtrl computer(&port);
    Ctrl::CQryVersion query(&computer);
    const Bytes frame = Encode(query);

    VirtualOrbit::CVirtualInstrument unstarted(Config());
    std::vector<Bytes> answers;
    unstarted.OnBulkIn([&](const Bytes& answer) { answers.push_back(answer); });
    unstarted.ReceiveBulkOut(frame.data(), frame.size());
    // Read straight after ReceiveBulkOut without a wait or a lock, so this relies on the tap being
    // called before ReceiveBulkOut returns.
    ASSERT_EQ(answers.size(), 1u);
    const auto header = Holt::Port::ReadUsbFrameHeader(answers[0]);
    ASSERT_TRUE(header);
    EXPECT_EQ(header->protocolId, Ctrl::CCtrlBase::kProtocolId);
    EXPECT_EQ(header->messageId, Ctrl::CRpyVersion::kId);
    EXPECT_EQ(header->length, answers[0].size());
}

TEST_F(Instrument, SendsInterruptRecordsWhenAsked)
{
    auto config = Config();
    config.interruptPeriod = 10ms;
    Start(config);
    auto host = Connect();
    ASSERT_TRUE(host);
    // An auto-reset event that starts unsignalled, so the wait below can only be ended by a signal
    // given after this point.
    HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    const uint32_t value = uint32_t(reinterpret_cast<std::uintptr_t>(event));
    DWORD n = 0;
    // The driver call takes the event handle as a 4-byte value, hence the conversion to uint32_t.
    // The input parameter isn't const, which is why the cast is needed.
    ASSERT_TRUE(DeviceIoControl(host->Handle(), Driver::IOCTL_REGISTER_EVENT, const_cast<uint32_t*>(&value),
                                4, nullptr, 0, &n, nullptr));
    // The signal carries no data; the record is fetched by a second driver call. With a period of
    // 10 ms the wait is normally short, and kLimit only bounds a failure.
    ASSERT_EQ(WaitForSingleObject(event, DWORD(kLimit.count())), WAIT_OBJECT_0);
    uint8_t record[16] = {};
    ASSERT_TRUE(DeviceIoControl(host->Handle(), Driver::IOCTL_READ_INTERRUPT, nullptr, 0, record,
                                sizeof record, &n, nullptr));
    ASSERT_EQ(n, 16u);
    EXPECT_EQ(record[0], 1);
    EXPECT_EQ(record[1], 0); // running its OS
    CloseHandle(event);
}

class InstrumentOnUnsafeBus : public testing::TestWithParam<CUnsafeCase>
{ };

TEST_P(InstrumentOnUnsafeBus, DoesNotStartAndSaysWhy)
{
    CUnsafeBusFolder folder(GetParam());
    // A folder of this kind can't be made everywhere, so the case is then skipped with its reason
    // and does not count as a failure.
    if (!folder.Made()) {
        GTEST_SKIP() << folder.Why();
    }
    VirtualOrbit::CInstrumentConfig config;
    config.busFolder = folder.Path();
    VirtualOrbit::CVirtualInstrument instrument(config);
    std::string error;
    EXPECT_FALSE(instrument.Start(&error));
    // The whole message is compared, not a part of it, so a change of wording in the instrument
    // has to be matched in the words of the folder helper.
    EXPECT_EQ(error, folder.Words());
    EXPECT_FALSE(instrument.Status().plugged);
    if (folder.HoldsNodes()) {
        EXPECT_TRUE(std::filesystem::is_empty(folder.Path()));
    }
}

INSTANTIATE_TEST_SUITE_P(Instrument, InstrumentOnUnsafeBus, testing::ValuesIn(kUnsafeBusFolders),
                         UnsafeCaseName);

// The program itself: it prints the words and ends with a failure, before any node exists.
TEST(InstrumentProgram, OnASymbolicLinkPrintsWhyAndExitsWithFailure)
{
    CUnsafeBusFolder folder(UnsafeCase(EUnsafe::SymbolicLink));
    ASSERT_TRUE(folder.Made()) << folder.Why();
    // An instrument that did start would wait for Ctrl-C: the bound ends a broken test, never a
    // speed check.
    const std::string command = "timeout --preserve-status -s INT 20 " +
                                std::string(ORBIT_VIRTUAL_INSTRUMENT) + " --bus " + folder.Path() + " 2>&1";
    FILE* program = ::popen(command.c_str(), "r");
    ASSERT_NE(program, nullptr);
    std::string output;
    char chunk[256];
    while (const size_t n = std::fread(chunk, 1, sizeof chunk, program))
        output.append(chunk, n);
    const int status = ::pclose(program);
    // pclose gives a wait status, not an exit code. WEXITSTATUS has a meaning only when the
    // process ended by exiting, so that is asserted first.
    ASSERT_TRUE(WIFEXITED(status)) << output;
    EXPECT_NE(WEXITSTATUS(status), 0) << output;
    EXPECT_NE(output.find(folder.Words()), std::string::npos) << output;
    EXPECT_TRUE(std::filesystem::is_empty(folder.Path()));
}

} // namespace
} // namespace VirtualOrbitTest
