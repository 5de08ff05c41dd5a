// One slot's I/O against a device on the bus: reads, writes, interrupts, closing,
// opening a device held elsewhere, removal and sleep.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <thread>
#include <wx/app.h>

#include "tests/support/WxTestSupport.h"
#include "vask/usb/USBException.h"
#include "vask/usb/USBMan.h"
#include "vask/usb/tests/UsbTestSupport.h"

namespace {

using namespace UsbTest;
using TestSupport::RunFor;
using TestSupport::RunUntil;
using Vask::USB::XUSBException;

// The control protocol's version query, as the close sends it.
const std::vector<uint8_t> kVersionQuery = {0, 0, 0, 0x12, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0x47, 0xD3};

CUSBResult ResultOf(const std::function<void()>& f)
{
    try {
        f();
    } catch (const XUSBException& e) {
        return e.GetResult();
    }
    return {ResultSuccess, 0};
}

class SlotIOTest : public testing::Test
{
protected:
    void SetUp() override
    {
        manager = std::make_unique<Vask::USB::CUSBMan>(&owner, 20);
        manager->RestartRefreshTimer();
        device = PlugDevice("K3-1", Spec());
        ASSERT_TRUE(RunUntil([&] { return owner.log.Has("arrival 0"); }));
    }
    virtual CDeviceSpec Spec() const { return {}; }
    void TearDown() override
    {
        if (manager->IsOpen(0))
            manager->ClosePort(0);
        manager.reset();
    }

    bool Logged(const std::string& line)
    {
        return RunUntil([&] { return stream.log.Has(line); });
    }
    int32_t Write(const std::vector<uint8_t>& bytes, uintptr_t context = 0)
    {
        return manager->WriteAsync(0, bytes.data(), DWORD(bytes.size()), context);
    }
    // Runs the GUI thread's messages (the next read, power broadcasts) posted so far.
    void Settle()
    {
        bool done = false;
        wxTheApp->CallAfter([&] { done = true; });
        ASSERT_TRUE(RunUntil([&] { return done; }));
    }

    CTempBus bus;
    CRecordingOwner owner;
    CRecordingStream stream;
    std::unique_ptr<Vask::USB::CUSBMan> manager;
    std::unique_ptr<VUsb::CVirtualDevice> device;
};

TEST_F(SlotIOTest, BulkInPipeIsReadContinuously)
{
    manager->OpenPort(0, &stream, true);
    EXPECT_TRUE(manager->IsOpen(0));
    ASSERT_TRUE(device->SendBulkIn(std::vector<uint8_t>{1, 2, 3}));
    ASSERT_TRUE(device->SendBulkIn(std::vector<uint8_t>(0xC000, 0x5A)));
    ASSERT_TRUE(device->SendBulkIn(std::vector<uint8_t>{9}));
    ASSERT_TRUE(RunUntil([&] { return stream.Reads().size() == 3; }));
    const auto reads = stream.Reads();
    EXPECT_EQ(reads[0], (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(reads[1].size(), 0xC000u);
    EXPECT_EQ(reads[2], (std::vector<uint8_t>{9}));
    EXPECT_EQ(stream.log.Count("read 0/0 3"), 1u);
}

TEST_F(SlotIOTest, StartingASecondReadThrowsAndLeavesTheFirstAlone)
{
    manager->OpenPort(0, &stream, true);
    ASSERT_TRUE(manager->IsReadPending(0));
    uint8_t buffer[16];
    EXPECT_EQ(ResultOf([&] { manager->ReadAsync(0, buffer, sizeof buffer); }),
              (CUSBResult{ResultReadPending, 0}));
    ASSERT_TRUE(device->SendBulkIn(std::vector<uint8_t>{4, 5}));
    ASSERT_TRUE(Logged("read 0/0 2"));
}

TEST_F(SlotIOTest, WritesCarryTheirContextAndIncreasingIds)
{
    manager->OpenPort(0, &stream, true);
    const int32_t first = Write({1, 2, 3}, 77);
    ASSERT_TRUE(Logged("write 0/0 3 ctx=77 id=" + std::to_string(first)));
    const int32_t second = Write({4}, 78);
    EXPECT_EQ(second, first + 1);
    ASSERT_TRUE(Logged("write 0/0 1 ctx=78 id=" + std::to_string(second)));

    // A synchronous write reports its completion too, with context 0 and the last async id.
    const std::vector<uint8_t> bytes(100, 1);
    EXPECT_EQ(manager->WriteSync(0, bytes.data(), DWORD(bytes.size())), 100u);
    ASSERT_TRUE(Logged("write 0/0 100 ctx=0 id=" + std::to_string(second)));
    EXPECT_EQ(device->WaitBulkOut(5s), (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(device->WaitBulkOut(5s), (std::vector<uint8_t>{4}));
    EXPECT_EQ(device->WaitBulkOut(5s), bytes);
}

TEST_F(SlotIOTest, StalledDeviceFailsFurtherWritesInsteadOfHoldingTheCaller)
{
    device->OnBulkOut([](const std::vector<uint8_t>&) { return VUsb::BulkOutReply::Hold(); });
    manager->OpenPort(0, &stream, true);
    Write({1}, 5);
    const std::vector<uint8_t> bytes{2};
    EXPECT_EQ(ResultOf([&] { Write(bytes); }).code, ResultBulkWriteFailed);
    EXPECT_EQ(ResultOf([&] { manager->WriteSync(0, bytes.data(), 1); }).code, ResultBulkWriteFailed);
    device->OnBulkOut([](const std::vector<uint8_t>&) { return VUsb::BulkOutReply::Accept(); });
    device->ReleaseBulkOut();
    ASSERT_TRUE(Logged("write 0/0 1 ctx=5 id=0"));
}

TEST_F(SlotIOTest, SynchronousWriteTheDeviceNeverFinishesGivesUp)
{
    device->OnBulkOut([](const std::vector<uint8_t>&) { return VUsb::BulkOutReply::Hold(); });
    manager->OpenPort(0, &stream, true);
    const std::vector<uint8_t> bytes{1, 2};
    EXPECT_EQ(ResultOf([&] { manager->WriteSync(0, bytes.data(), 2); }),
              (CUSBResult{ResultBulkWriteFailed, ERROR_SEM_TIMEOUT}));
    // The write stays in flight: the next synchronous one may not reuse its record.
    EXPECT_EQ(ResultOf([&] { manager->WriteSync(0, bytes.data(), 2); }).code, ResultBulkWriteFailed);
    device->OnBulkOut([](const std::vector<uint8_t>&) { return VUsb::BulkOutReply::Accept(); });
    device->ReleaseBulkOut();
    ASSERT_TRUE(Logged("write 0/0 2 ctx=0 id=-1"));
    Settle();
    EXPECT_EQ(manager->WriteSync(0, bytes.data(), 2), 2u);
    EXPECT_GE(Write(bytes), 0);
}

// The completion thread may take a synchronous write's completion after the next asynchronous
// write has started: it must not be taken for that write's.
TEST_F(SlotIOTest, SynchronousWriteCompletionIsNeverTakenForTheNextAsynchronousOne)
{
    manager->OpenPort(0, &stream, true);
    HANDLE release = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    std::atomic<bool> held{false};
    stream.onRead = [&] {
        held = true;
        WaitForSingleObject(release, 20000);
    };
    ASSERT_TRUE(device->SendBulkIn(std::vector<uint8_t>{1}));
    ASSERT_TRUE(RunUntil([&] { return held.load(); }));

    const std::vector<uint8_t> synchronous(5, 1);
    ASSERT_EQ(manager->WriteSync(0, synchronous.data(), DWORD(synchronous.size())), 5u);
    const int32_t id = Write({7, 7, 7}, 42);
    SetEvent(release);
    ASSERT_TRUE(Logged("write 0/0 3 ctx=42 id=" + std::to_string(id)));
    ASSERT_TRUE(RunUntil([&] { return stream.log.Lines().size() == 3; }));
    const auto lines = stream.log.Lines();
    EXPECT_EQ(lines[0], "read 0/0 1");
    EXPECT_EQ(lines[1].rfind("write 0/0 5 ctx=0 ", 0), 0u) << lines[1];
    EXPECT_EQ(lines[2], "write 0/0 3 ctx=42 id=" + std::to_string(id));
    CloseHandle(release);
}

TEST_F(SlotIOTest, WriteThatFailsInTheDeviceIsReported)
{
    device->OnBulkOut([](const std::vector<uint8_t>&) { return VUsb::BulkOutReply::Fail(); });
    manager->OpenPort(0, &stream, true);
    Write({1, 2}, 9);
    ASSERT_TRUE(RunUntil([&] { return !stream.log.Lines().empty(); }));
    EXPECT_EQ(stream.log.Lines()[0], "write 8/31 0 ctx=9 id=0");
}

TEST_F(SlotIOTest, ClosingWithAReadInFlightSendsTheVersionQuery)
{
    // The instrument answers the query, which ends the read.
    device->OnBulkOut([&](const std::vector<uint8_t>& frame) {
        if (frame == kVersionQuery)
            device->SendBulkIn(std::vector<uint8_t>(20, 1));
        return VUsb::BulkOutReply::Accept();
    });
    manager->OpenPort(0, &stream, true);
    manager->ClosePort(0);
    EXPECT_EQ(device->WaitBulkOut(5s), kVersionQuery);
    EXPECT_FALSE(manager->IsOpen(0));
    EXPECT_FALSE(manager->IsReadPending(0));
    RunFor(std::chrono::milliseconds(100));
    EXPECT_TRUE(stream.log.Lines().empty()); // the answer reaches nobody
    EXPECT_TRUE(device->WaitForNoHost(5s));
}

TEST_F(SlotIOTest, ClosingWithOnlyAWriteInFlightCancelsItAndSendsNothing)
{
    device->OnBulkOut([](const std::vector<uint8_t>&) { return VUsb::BulkOutReply::Hold(); });
    manager->OpenPort(0, &stream, true);
    // A read completes; until the GUI thread asks for the next one, none is in flight.
    ASSERT_TRUE(device->SendBulkIn(std::vector<uint8_t>{1}));
    ASSERT_TRUE(stream.log.WaitFor("read 0/0 1"));
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (manager->IsReadPending(0) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    ASSERT_FALSE(manager->IsReadPending(0));
    Write({7, 7}, 3);
    ASSERT_TRUE(device->WaitBulkOut(5s).has_value()); // held by the device
    manager->ClosePort(0);
    EXPECT_FALSE(device->WaitBulkOut(std::chrono::milliseconds(300)).has_value());
    EXPECT_FALSE(stream.log.Has("write 0/0 2 ctx=3 id=0"));
    Settle(); // the next-read request finds the slot closed
    EXPECT_FALSE(manager->IsReadPending(0));
}

// A user closing the window waits for a stalled pipe no longer than about a second: the
// synchronous write alone would wait 5 s. The bound is generous: it tells the two apart.
TEST_F(SlotIOTest, ClosingAStalledDeviceIsBounded)
{
    device->OnBulkOut([](const std::vector<uint8_t>&) { return VUsb::BulkOutReply::Hold(); });
    manager->OpenPort(0, &stream, true);
    const auto start = std::chrono::steady_clock::now();
    manager->ClosePort(0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(4000));
    EXPECT_FALSE(manager->IsOpen(0));
}

TEST_F(SlotIOTest, SlotResetAfterAFailedCloseFindsItsDeviceAgain)
{
    manager->OpenPort(0, &stream, true);
    // The driver now holds another event: taking the slot's back fails (code 18).
    HANDLE other = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    ASSERT_EQ(manager->RegisterEvent(0, other).code, ResultSuccess);
    EXPECT_EQ(ResultOf([&] { manager->ClosePort(0); }).code, ResultUnregisterEventFailed);
    EXPECT_FALSE(manager->HasDevice(0));
    owner.log.Clear();
    manager->RestartRefreshTimer();
    ASSERT_TRUE(RunUntil([&] { return owner.log.Has("arrival 0"); }));
    manager->OpenPort(0, &stream, true);
    EXPECT_TRUE(manager->IsOpen(0));
    CloseHandle(other);
}

// Connection lost, device still there: the update must not wait for a pipe nobody reads.
TEST_F(SlotIOTest, ReadThatFailsWithoutDataIsReportedWhileTheDeviceStays)
{
    manager->OpenPort(0, &stream, true);
    device->DropHost();
    ASSERT_TRUE(Logged("error 7/" + std::to_string(ERROR_DEVICE_NOT_CONNECTED)));
    EXPECT_FALSE(stream.log.Has("removed"));
}

TEST_F(SlotIOTest, ReadEndedByAnUnplugReportsOnlyTheRemoval)
{
    manager->OpenPort(0, &stream, true);
    device->Unplug();
    ASSERT_TRUE(RunUntil([&] { return owner.log.Has("removal 0"); }));
    RunFor(std::chrono::milliseconds(2 * Vask::USB::CUSBMan::kRefreshDelayMs));
    EXPECT_EQ(stream.log.Lines(), (std::vector<std::string>{"removed"}));
}

TEST_F(SlotIOTest, InterruptRecordsReachTheCallback)
{
    manager->OpenPort(0, &stream, true);
    std::array<uint8_t, VUsb::kInterruptSize> record{};
    for (int i = 0; i < 3; ++i) {
        record[0] = uint8_t(i);
        ASSERT_TRUE(device->SendInterrupt(record));
    }
    ASSERT_TRUE(RunUntil([&] { return stream.log.Count("interrupt 0/0 16") == 3; }));
}

TEST_F(SlotIOTest, OpeningADeviceHeldElsewhereMarksItInUse)
{
    device->SetHoldBusy(true);
    EXPECT_EQ(ResultOf([&] { manager->OpenPort(0, &stream, true); }), (CUSBResult{ResultDeviceInUse, 0}));
    EXPECT_TRUE(owner.log.Has("device-error 0 2/5"));
    EXPECT_TRUE(manager->GetDeviceInfo(0)->inUse);
    EXPECT_FALSE(manager->IsOpen(0));

    device->SetHoldBusy(false);
    manager->OpenPort(0, &stream, true); // nothing of the first attempt was left holding it
    EXPECT_TRUE(manager->IsOpen(0));
}

TEST_F(SlotIOTest, RemovalTellsTheStreamBeforeTheSlotClosesAndTheOwnerHears)
{
    device->OnBulkOut([](const std::vector<uint8_t>&) { return VUsb::BulkOutReply::Hold(); });
    manager->OpenPort(0, &stream, true);
    Write({1, 2, 3});
    bool openWhenTold = false;
    bool ownerToldFirst = true;
    stream.onRemoved = [&] {
        openWhenTold = manager->IsOpen(0);
        ownerToldFirst = owner.log.Has("removal 0");
    };
    device->Unplug();
    ASSERT_TRUE(RunUntil([&] { return owner.log.Has("removal 0"); }));
    EXPECT_TRUE(stream.log.Has("removed"));
    EXPECT_TRUE(openWhenTold);
    EXPECT_FALSE(ownerToldFirst);
    EXPECT_FALSE(manager->IsOpen(0));
    EXPECT_FALSE(manager->HasDevice(0));
}

// A device without interrupt events whose connection ends right after its greeting: the first
// read, the open's last step, fails once the host has seen the end.
class FailingOpenTest : public SlotIOTest
{
protected:
    void SetUp() override
    {
        SlotIOTest::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_FALSE(manager->GetDeviceInfo(0)->usesInterruptEvents);
    }
    CDeviceSpec Spec() const override
    {
        CDeviceSpec spec;
        spec.productId = 4;
        return spec;
    }
    // Opens until an open fails (the host may see the end only after the first read started).
    CUSBResult OpenUntilItFails()
    {
        device->OnHostEvent([&](VUsb::HostEvent event) {
            if (event == VUsb::HostEvent::Granted)
                device->DropHost();
        });
        CUSBResult result{ResultSuccess, 0};
        for (int i = 0; i < 50 && result.code == ResultSuccess; ++i) {
            result = ResultOf([&] { manager->OpenPort(0, &stream, true); });
            if (result.code == ResultSuccess)
                manager->ClosePort(0);
        }
        device->OnHostEvent([](VUsb::HostEvent) {});
        return result;
    }
};

TEST_F(FailingOpenTest, OpenThatFailsAfterTheHandleOpenedLeavesNothingBehind)
{
    const CUSBResult failure = OpenUntilItFails();
    if (failure.code == ResultSuccess)
        GTEST_SKIP() << "the host saw the connection end only after each first read had started";
    EXPECT_EQ(failure.code, ResultBulkReadFailed);
    EXPECT_FALSE(manager->IsOpen(0));

    // The stream is nobody's callback: the removal does not reach it, and the device, back
    // again, is found and opens.
    device->Unplug();
    ASSERT_TRUE(RunUntil([&] { return owner.log.Has("removal 0"); }));
    EXPECT_FALSE(stream.log.Has("removed"));
    owner.log.Clear();
    device->Plug();
    ASSERT_TRUE(RunUntil([&] { return owner.log.Has("arrival 0"); }));
    manager->OpenPort(0, &stream, true);
    EXPECT_TRUE(manager->IsOpen(0));
}

class SleepTest : public SlotIOTest
{
protected:
    void Broadcast(WPARAM kind)
    {
        ASSERT_TRUE(PostMessageA(manager->GetWindow(), WM_POWERBROADCAST, kind, 0));
        Settle();
    }
};

TEST_F(SleepTest, ReadsGoOnAfterResumeWhenTheReadOutlivedTheSleep)
{
    manager->OpenPort(0, &stream, true);
    Broadcast(PBT_APMSUSPEND);
    Broadcast(PBT_APMRESUMEAUTOMATIC);
    ASSERT_TRUE(device->SendBulkIn(std::vector<uint8_t>{1}));
    ASSERT_TRUE(device->SendBulkIn(std::vector<uint8_t>{2, 2}));
    ASSERT_TRUE(Logged("read 0/0 2"));
    EXPECT_EQ(stream.log.Lines(), (std::vector<std::string>{"read 0/0 1", "read 0/0 2"}));
}

// The answer that ends a read while the computer goes to sleep is delivered, or the update
// waiting for it would wait in vain; the next read waits for the resume.
TEST_F(SleepTest, ReadEndedDuringSleepDeliversItsDataButIsNotRepeatedUntilResume)
{
    manager->OpenPort(0, &stream, true);
    Broadcast(PBT_APMSUSPEND);
    ASSERT_TRUE(device->SendBulkIn(std::vector<uint8_t>{1}));
    ASSERT_TRUE(Logged("read 0/0 1"));
    ASSERT_TRUE(RunUntil([&] { return !manager->IsReadPending(0); }));
    ASSERT_TRUE(device->SendBulkIn(std::vector<uint8_t>{2, 2}));
    RunFor(std::chrono::milliseconds(100));
    EXPECT_EQ(stream.log.Lines(), (std::vector<std::string>{"read 0/0 1"}));
    EXPECT_FALSE(manager->IsReadPending(0));

    Broadcast(PBT_APMRESUMEAUTOMATIC);
    ASSERT_TRUE(Logged("read 0/0 2"));
    EXPECT_EQ(stream.log.Lines(), (std::vector<std::string>{"read 0/0 1", "read 0/0 2"}));
}

TEST_F(SleepTest, ReadFailingDuringSleepIsNeitherReportedNorRepeated)
{
    manager->OpenPort(0, &stream, true);
    Broadcast(PBT_APMSUSPEND);
    device->DropHost();
    ASSERT_TRUE(RunUntil([&] { return !manager->IsReadPending(0); }));
    RunFor(std::chrono::milliseconds(100));
    EXPECT_TRUE(stream.log.Lines().empty());
    EXPECT_FALSE(manager->IsReadPending(0));
}

} // namespace
