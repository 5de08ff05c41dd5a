// The engine on the whole road: versions, the image check, the update with its reboots and
// display, and the blocks it sends.
#include <gtest/gtest.h>

#include "engine/tests/EngineTestSupport.h"
#include "holt/protocol/ctrl/CtrlMessages.h"

using namespace EngineTest;
using Display = CInstrumentScript::EDisplay;
using Strings = std::vector<std::string>;

// An even version number prints without its build, an odd one with it: 134 gives "v1.34" although
// build 358 is passed, 135 gives "v1.35, build 7". The last two digits keep their zeros, so 200
// prints as "v2.00".
TEST(UpdateEngine, FormatsVersions)
{
    EXPECT_EQ(CUpdateEngine::FormatVersion(134, 358), "v1.34");
    EXPECT_EQ(CUpdateEngine::FormatVersion(135, 7), "v1.35, build 7");
    EXPECT_EQ(CUpdateEngine::FormatVersion(200, 12), "v2.00");
    EXPECT_EQ(CUpdateEngine::FormatVersion(201, 12), "v2.01, build 12");
}

// Each damaged copy leads to one of three errors: the directory does not validate, entry 0 cannot
// be parsed, or the OS checksum does not match. A failure is reported twice, as status and as
// message; a valid image reports just its version.
TEST(UpdateEngine, ImageCheckReportsWhatIsWrong)
{
    auto good = SmallContainer();
    auto brokenDirectory = good;
    ImageMaker::Put32(brokenDirectory.data() + 4, 0); // entry 0 empty: no entry occupied
    auto offsetZero = good;
    // Entry 0 keeps a size of 16 but points at offset 0. The directory still validates, so the
    // failure moves on to the parse step.
    ImageMaker::Put32(offsetZero.data(), 0);
    ImageMaker::Put32(offsetZero.data() + 4, 16);
    auto brokenOs = good;
    brokenOs[32 + 800] ^= 1;
    // Entry 1 is occupied here, so unlike brokenDirectory this directory validates and the empty
    // entry 0 gives the parse error instead.
    auto emptyEntry0 = ImageMaker::BuildContainer({{}, ImageMaker::BuildOsImage({})});
    struct Case
    {
        const char* what;
        std::vector<uint8_t> bytes;
        bool ok;
        Strings calls;
    };
    const Case cases[] = {
        {"valid", good, true, {"version v1.35, build 7"}},
        {"directory",
         brokenDirectory,
         false,
         {"status ERROR: Resource CAB-file does not validate.",
          "message ERROR: Resource CAB-file does note validate."}},
        {"entry 0 at offset 0",
         offsetZero,
         false,
         {"status ERROR: Resource CAB-file parse error.", "message ERROR: Resource CAB-file parse error."}},
        {"entry 0 empty",
         emptyEntry0,
         false,
         {"status ERROR: Resource CAB-file parse error.", "message ERROR: Resource CAB-file parse error."}},
        {"section checksum",
         brokenOs,
         false,
         {"status ERROR: OS BinFile seems broken. Checksum does not match.",
          "message ERROR: OS BinFile seems broken. Checksum does not match."}},
        {"no bytes",
         {},
         false,
         {"status ERROR: Resource CAB-file does not validate.",
          "message ERROR: Resource CAB-file does note validate."}},
    };
    for (const auto& c : cases) {
        TestSupport::CLoopbackLink link;
        CRecordingProgress progress;
        CUpdateEngine engine(&progress, &link.Host(), &progress);
        EXPECT_EQ(engine.CheckImage(c.bytes.data(), unsigned(c.bytes.size())), c.ok) << c.what;
        EXPECT_EQ(progress.calls, c.calls) << c.what;
        EXPECT_EQ(engine.GetState(), CUpdateEngine::Idle) << c.what;
    }
}

// The order of calls is part of the expectation: when both versions are known the engine enables
// first and shows the status after, while a failed query writes its status before the enable call.
// Enabling happens in every case, even with both versions unknown.
TEST(UpdateEngine, ShowsTheConnectedInstrumentsOs)
{
    struct Case
    {
        const char* what;
        bool osUnknown, bootUnknown;
        uint16_t osVersion;
        Strings calls;
    };
    const Case cases[] = {
        {"both known", false, false, 130, {"enable 1", "status Your current OS is v1.30."}},
        {"odd version shows its build",
         false,
         false,
         131,
         {"enable 1", "status Your current OS is v1.31, build 300."}},
        {"OS unknown",
         true,
         false,
         130,
         {"status Connected, but unable to get OS version and build.", "enable 1"}},
        {"both unknown",
         true,
         true,
         130,
         {"status Connected, but unable to get OS version and build.",
          "status Connected, but unable to get boot version and build.", "enable 1"}},
        {"OS version 0xFFFF with a real build", false, false, 0xFFFF, {"enable 1"}},
    };
    for (const auto& c : cases) {
        CInstrumentScript script;
        script.osVersionUnknown = c.osUnknown;
        script.bootVersionUnknown = c.bootUnknown;
        // With 0xFFFF the query itself succeeds, yet no status line follows, neither a version nor
        // an error text: the enable call stands alone.
        script.osVersion = c.osVersion;
        CRig rig(script);
        rig.Connect();
        EXPECT_EQ(rig.progress.calls, c.calls) << c.what;
        // Both queries go out in every case, so an unknown OS version does not keep the second one
        // from being asked.
        EXPECT_EQ(rig.instrument.Log(), (Strings{"QryVersionSpec 0", "QryVersionSpec 4"})) << c.what;
        EXPECT_EQ(rig.engine->GetState(), CUpdateEngine::Idle) << c.what;
        EXPECT_FALSE(rig.engine->IsRunning()) << c.what; // time-out stopped
    }
}

// The instrument starts in its OS, so the update reboots it twice: ReqReboot 4 before the erase
// and ReqReboot 0 after the transfer. The image has 9856 bytes, sent as 4096 + 4096 + 1664.
TEST(UpdateEngine, WholeRoadWithRebootAndDisplay)
{
    CRig rig;
    rig.Connect();
    // Drops the calls made while connecting, so the list below starts with the update. The
    // instrument's log is not cleared, which is why it still opens with the two QryVersionSpec
    // entries.
    rig.progress.Clear();
    ASSERT_TRUE(rig.Update());

    // Erasing three blocks reports k * 30 / 3, which gives 0, 10 and 20, and 50 closes that phase.
    // Sending covers 30 to 100: after 4096 of 9856 bytes it stands at 30 + 29 = 59, after 8192 at
    // 30 + 58 = 88. The value therefore goes back once, from 50 to 30.
    EXPECT_EQ(rig.progress.calls,
              (Strings{"message Rebooting to update mode...", "message Freeing space for update...",
                       "progress 0", "progress 10", "progress 20", "progress 50", "message Sending update...",
                       "progress 30", "progress 59", "progress 88", "progress 100", "message Restarting...",
                       "message Waiting for reboot to complete...", "message Update completed successfully.",
                       "done"}));
    // The display gets its progress before each erase and each data block, but not the 50 that the
    // host sees. Both texts are padded to 16 characters, and the trailing blanks count in the
    // comparison.
    EXPECT_EQ(rig.instrument.Log(), (Strings{"QryVersionSpec 0",
                                             "QryVersionSpec 4",
                                             "QryVersion",
                                             "ReqReboot 4",
                                             "QryVersion",
                                             "QryProtocol",
                                             "UI.QryInfo",
                                             "UI.ReqBegin",
                                             "QryInfo",
                                             "UI.ReqText Erasing...      ",
                                             "UI.ReqProgress 0 mode 0",
                                             "ReqErase 0",
                                             "UI.ReqProgress 10 mode 0",
                                             "ReqErase 1",
                                             "UI.ReqProgress 20 mode 0",
                                             "ReqErase 2",
                                             "UI.ReqText Receiving...    ",
                                             "ReqXfrBegin 9856",
                                             "UI.ReqProgress 30 mode 0",
                                             "ReqXfrData 4096",
                                             "UI.ReqProgress 59 mode 0",
                                             "ReqXfrData 4096",
                                             "UI.ReqProgress 88 mode 0",
                                             "ReqXfrData 1664",
                                             "UI.ReqProgress 100 mode 0",
                                             "ReqXfrEnd",
                                             "UI.ReqEnd",
                                             "ReqReboot 0"}));
    EXPECT_TRUE(rig.instrument.TransferVerified());
    EXPECT_EQ(rig.instrument.Received(), rig.image);
    EXPECT_EQ(rig.engine->GetState(), CUpdateEngine::Idle);
    EXPECT_FALSE(rig.engine->IsBusy());
    EXPECT_EQ(rig.progress.done, 1);
    EXPECT_EQ(rig.link.Host().ReceiveErrors(), 0u);
}

// Whatever the display supports, the host's progress and the completion must come out the same;
// the expected difference is in the requests that begin with "UI.".
TEST(UpdateEngine, DisplayVariants)
{
    struct Case
    {
        const char* what;
        Display display;
        Strings displayRequests; // everything the display received
    };
    const Case cases[] = {
        {"no display protocol", Display::None, {}},
        {"display in version 2 is not used", Display::Version2, {}},
        {"refused display: queried once, then nothing", Display::Refuses, {"UI.QryInfo"}},
        {"no text element: progress only, in mode 1",
         Display::ProgressOnly,
         {"UI.QryInfo", "UI.ReqBegin", "UI.ReqProgress 0 mode 1", "UI.ReqProgress 10 mode 1",
          "UI.ReqProgress 20 mode 1", "UI.ReqProgress 30 mode 1", "UI.ReqProgress 59 mode 1",
          "UI.ReqProgress 88 mode 1", "UI.ReqProgress 100 mode 1", "UI.ReqEnd"}},
    };
    for (const auto& c : cases) {
        auto script = InUpdateMode();
        script.display = c.display;
        CRig rig(script);
        rig.Connect();
        rig.progress.Clear();
        ASSERT_TRUE(rig.Update()) << c.what;
        EXPECT_EQ(rig.instrument.Requests("UI."), c.displayRequests) << c.what;
        // Already in update mode: no reboot, the protocol query follows the first version query.
        EXPECT_EQ(rig.instrument.Requests("Q")[2], "QryVersion") << c.what;
        // Entries 0 and 1 belong to the version queries sent on connecting, so the update's own
        // queries start at index 2.
        EXPECT_EQ(rig.instrument.Requests("Q")[3], "QryProtocol") << c.what;
        EXPECT_EQ(rig.instrument.Requests("ReqReboot"), (Strings{"ReqReboot 0"})) << c.what;
        EXPECT_EQ(rig.progress.Progress(), (std::vector<int>{0, 10, 20, 50, 30, 59, 88, 100})) << c.what;
        EXPECT_EQ(rig.progress.done, 1) << c.what;
    }
}

// A missing answer may cost the display but not the update. The three requests cover the query
// before the display is used, its opening before the erase, and its closing after the last block.
TEST(UpdateEngine, DisplayThatStopsAnsweringIsLeftBehind)
{
    for (const char* request : {"UI.QryInfo", "UI.ReqBegin", "UI.ReqEnd"}) {
        auto script = InUpdateMode();
        script.faults = {{request, 0, 0}};
        CRig rig(script);
        rig.Connect();
        rig.Update();
        auto* display = rig.engine->GetTransfer()->GetDisplay();
        // The update is now waiting for the display, which is why the result of Update is not
        // asserted above. If this time-out were idle, the Notify below would prove nothing.
        ASSERT_TRUE(display->IsRunning()) << request;
        display->Notify(); // its time-out runs out
        rig.Settle();
        EXPECT_EQ(rig.progress.done, 1) << request;
        EXPECT_TRUE(rig.instrument.TransferVerified()) << request;
    }
}

// The image has 2,076,970 bytes. In erase blocks of 65536 that is 31 full ones and a rest of
// 45354, so 32 are erased; in transfer blocks of 4096 it is 507 and a rest of 298.
TEST(UpdateEngine, StandInContainerErasesThirtyTwoBlocks)
{
    auto script = InUpdateMode();
    script.blockSize = 65536;
    CRig rig(script, 4118, ImageMaker::BuildStandInContainer());
    ASSERT_TRUE(rig.checked);
    rig.Connect();
    rig.progress.Clear();
    ASSERT_TRUE(rig.Update());

    // The value before erasing block k is k * 30 / 32, rounded down: block 15 gives 14, block 16
    // gives 15, and block 17 gives 15.9 and so 15 again. With the closing 50 this makes 33
    // entries, and sending starts at index 33.
    std::vector<int> expectedErase = {0};
    for (int k = 1; k <= 31; ++k)
        expectedErase.push_back(k * 30 / 32);
    expectedErase.push_back(50);
    const auto progress = rig.progress.Progress();
    ASSERT_GT(progress.size(), expectedErase.size());
    EXPECT_EQ(std::vector<int>(progress.begin(), progress.begin() + 33), expectedErase);
    EXPECT_EQ(expectedErase[15], 14);
    EXPECT_EQ(expectedErase[16], 15);
    EXPECT_EQ(expectedErase[17], 15);
    EXPECT_EQ(expectedErase[31], 29);

    auto erases = rig.instrument.Requests("ReqErase");
    ASSERT_EQ(erases.size(), 32u);
    EXPECT_EQ(erases.front(), "ReqErase 0");
    EXPECT_EQ(erases.back(), "ReqErase 31");

    // 507 blocks of 4096 and one of 298.
    const auto blocks = rig.instrument.Requests("ReqXfrData");
    ASSERT_EQ(blocks.size(), 508u);
    EXPECT_EQ(std::count(blocks.begin(), blocks.end(), "ReqXfrData 4096"), 507);
    EXPECT_EQ(blocks.back(), "ReqXfrData 298");
    EXPECT_EQ(progress[33], 30);
    EXPECT_EQ(progress.back(), 100);
    // Sending must not step back. Repeated values are accepted, since 508 blocks share the 71
    // whole numbers from 30 to 100.
    EXPECT_TRUE(std::is_sorted(progress.begin() + 33, progress.end()));
    EXPECT_TRUE(rig.instrument.TransferVerified());
    EXPECT_EQ(rig.instrument.Received(), rig.image);
    EXPECT_EQ(rig.progress.done, 1);
}

// A buffer of 70000 has room for more than 65536 bytes of data, but a block stops at that size: 31
// * 65536 + 45354 = 2,076,970 bytes, hence 32 blocks.
TEST(UpdateEngine, LargeSendBufferIsCappedAtSixtyFourKilobytes)
{
    auto script = InUpdateMode();
    script.display = Display::None;
    CRig rig(script, 70000, ImageMaker::BuildStandInContainer());
    rig.Connect();
    ASSERT_TRUE(rig.Update());
    EXPECT_EQ(rig.engine->GetTransfer()->GetBlockCapacity(), 65536u);
    const auto blocks = rig.instrument.Requests("ReqXfrData");
    ASSERT_EQ(blocks.size(), 32u);
    EXPECT_EQ(blocks.front(), "ReqXfrData 65536");
    EXPECT_EQ(blocks.back(), "ReqXfrData 45354");
    EXPECT_TRUE(rig.instrument.TransferVerified());
    EXPECT_EQ(rig.progress.done, 1);
}

// The update-mode firmware may report another send buffer than the OS did: no frame the
// update sends after the reboot is larger than what the instrument in update mode takes.
TEST(UpdateEngine, SendBufferFollowsTheInstrumentBackInUpdateMode)
{
    CInstrumentScript script; // runs its OS: the update reboots it first
    script.updateModeBufferSize = 4118;
    // 0xC000 is 49152, enough for the whole 9856-byte image in one block. The three blocks
    // expected below therefore show that the smaller buffer of update mode is in use.
    CRig rig(script, 0xC000);
    size_t largest = 0; // of the host's frames after the reboot request
    bool rebooted = false;
    rig.link.SetHook([&](TestSupport::CLoopbackFrame& frame) {
        if (frame.from != TestSupport::ESide::Host)
            return TestSupport::EFrameAction::Deliver;
        // Measured before the flag is set, so the reboot request itself, which still goes to the
        // OS, is not counted.
        if (rebooted)
            largest = std::max(largest, frame.bytes.size());
        if (frame.ProtocolId() == Holt::Protocol::Ctrl::CCtrlBase::kProtocolId &&
            frame.MessageId() == Holt::Protocol::Ctrl::CReqReboot::kId)
            rebooted = true;
        return TestSupport::EFrameAction::Deliver;
    });
    rig.Connect();
    rig.Update();
    // Without this, a reboot that never came would leave largest at 0 and the size check would
    // pass with nothing measured.
    ASSERT_TRUE(rebooted);
    EXPECT_EQ(rig.instrument.Requests("ReqXfrData"),
              (Strings{"ReqXfrData 4096", "ReqXfrData 4096", "ReqXfrData 1664"}));
    EXPECT_LE(largest, 4118u);
    EXPECT_EQ(rig.progress.done, 1);
}
