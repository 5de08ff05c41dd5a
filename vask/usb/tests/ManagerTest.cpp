// The manager's refresh: arrivals, removals, devices in use, full slots.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdio>

#include "tests/support/WxTestSupport.h"
#include "vask/usb/USBMan.h"
#include "vask/usb/tests/UsbTestSupport.h"

namespace {

using namespace UsbTest;
using TestSupport::RunFor;
using TestSupport::RunUntil;

class ManagerTest : public testing::Test
{
protected:
    void SetUp() override
    {
        manager = std::make_unique<Vask::USB::CUSBMan>(&owner, 20);
        manager->RestartRefreshTimer();
    }
    void TearDown() override { manager.reset(); }

    bool Logged(const std::string& line)
    {
        return RunUntil([&] { return owner.log.Has(line); });
    }
    void Refresh()
    {
        manager->RestartRefreshTimer();
        RunFor(4 * std::chrono::milliseconds(Vask::USB::CUSBMan::kRefreshDelayMs));
    }

    CTempBus bus;
    CRecordingOwner owner;
    std::unique_ptr<Vask::USB::CUSBMan> manager;
};

TEST_F(ManagerTest, ArrivalIsReportedAfterTheRefreshWithTheDeviceQueried)
{
    Refresh();
    EXPECT_TRUE(owner.log.Lines().empty());
    EXPECT_EQ(manager->GetKnownDeviceCount(), 0u);

    auto device = PlugDevice("K3-1");
    ASSERT_TRUE(Logged("arrival 0"));
    EXPECT_TRUE(manager->HasDevice(0));
    EXPECT_FALSE(manager->IsOpen(0));
    ASSERT_NE(manager->GetDeviceInfo(0), nullptr);
    EXPECT_EQ(manager->GetDeviceInfo(0)->productName, "Kelo Orbit 3");
    EXPECT_EQ(manager->GetDeviceInfo(0)->slotIndex, 0);
    EXPECT_EQ(manager->GetKnownDeviceCount(), 1u);

    device->Unplug();
    ASSERT_TRUE(Logged("removal 0"));
    EXPECT_FALSE(manager->HasDevice(0));
    EXPECT_EQ(manager->GetDeviceInfo(0), nullptr);
    EXPECT_EQ(manager->GetKnownDeviceCount(), 0u);
    EXPECT_EQ(owner.log.Lines(), (std::vector<std::string>{"arrival 0", "removal 0"}));
}

TEST_F(ManagerTest, DeviceThatComesAndGoesBeforeTheRefreshIsNeverReported)
{
    // The event loop does not run between the two changes, so no refresh can fall between.
    auto device = PlugDevice("K3-1");
    device->Unplug();
    Refresh();
    EXPECT_TRUE(owner.log.Lines().empty());
    EXPECT_EQ(manager->GetKnownDeviceCount(), 0u);
}

TEST_F(ManagerTest, DeviceInUseAtQueryTakesASlotAndIsReportedOnce)
{
    auto device = std::make_unique<VUsb::CVirtualDevice>(kControlClass, "K3-1", HelloFor({}));
    device->SetHoldBusy(true);
    device->Plug();
    ASSERT_TRUE(Logged("device-error 0 2/5"));
    EXPECT_TRUE(manager->HasDevice(0));
    EXPECT_EQ(manager->GetKnownDeviceCount(), 1u);
    Refresh();
    EXPECT_EQ(owner.log.Count("device-error 0 2/5"), 1u);

    device->Unplug();
    ASSERT_TRUE(Logged("removal 0"));
    device->SetHoldBusy(false);
    device->OnControl([](const VUsb::SetupPacket& s) { return AnswerQuery({}, s); });
    device->Plug();
    ASSERT_TRUE(Logged("arrival 0"));
    EXPECT_EQ(owner.log.Lines(), (std::vector<std::string>{"device-error 0 2/5", "removal 0", "arrival 0"}));
}

// A device that holds every request: the query gives up after the first and the user reads
// why, instead of the dialog freezing for each of them; the next refresh asks again.
TEST_F(ManagerTest, DeviceWhoseQueryTimesOutIsReportedAndAskedAgainAtTheNextRefresh)
{
    std::atomic<int> asked{0};
    auto device = std::make_unique<VUsb::CVirtualDevice>(kControlClass, "K3-1", HelloFor({}));
    device->OnControl([&](const VUsb::SetupPacket&) {
        ++asked;
        return VUsb::ControlReply::Hold();
    });
    device->Plug();
    ASSERT_TRUE(Logged("device-error 0 1/" + std::to_string(ERROR_SEM_TIMEOUT)));
    EXPECT_EQ(asked, 1);
    EXPECT_FALSE(manager->HasDevice(0));
    EXPECT_FALSE(owner.log.Has("arrival 0"));

    device->ReleaseControl(VUsb::ControlReply::Stall());
    device->OnControl([](const VUsb::SetupPacket& s) { return AnswerQuery({}, s); });
    manager->RestartRefreshTimer();
    ASSERT_TRUE(Logged("arrival 0"));
    EXPECT_EQ(manager->GetDeviceInfo(0)->productName, "Kelo Orbit 3");
}

TEST_F(ManagerTest, DeviceBeyondTheLastSlotIsKnownButNeverReported)
{
    std::vector<std::unique_ptr<VUsb::CVirtualDevice>> devices;
    for (int i = 0; i < 21; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "K3-%02d", i);
        devices.push_back(PlugDevice(name));
    }
    ASSERT_TRUE(RunUntil([&] { return manager->GetKnownDeviceCount() == 21; }));
    RunFor(std::chrono::milliseconds(100));
    for (int i = 0; i < 20; ++i)
        EXPECT_TRUE(owner.log.Has("arrival " + std::to_string(i))) << i;
    EXPECT_EQ(owner.log.Lines().size(), 20u);

    // The last by name got no slot: its removal goes unreported and its path stays known.
    devices[20]->Unplug();
    Refresh();
    EXPECT_EQ(owner.log.Lines().size(), 20u);
    EXPECT_EQ(manager->GetKnownDeviceCount(), 21u);

    devices[3]->Unplug();
    ASSERT_TRUE(Logged("removal 3"));
    EXPECT_EQ(manager->GetKnownDeviceCount(), 20u);
}

TEST_F(ManagerTest, ShutdownEndsAListenerHeldInsideADriverCall)
{
    auto device = PlugDevice("K3-1");
    ASSERT_TRUE(Logged("arrival 0"));
    CRecordingStream stream;
    HANDLE never = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    std::atomic<bool> held{false};
    stream.onInterrupt = [&] {
        held = true;
        WaitForSingleObject(never, INFINITE);
    };
    manager->OpenPort(0, &stream, true);
    std::array<uint8_t, VUsb::kInterruptSize> record{};
    ASSERT_TRUE(device->SendInterrupt(record));
    ASSERT_TRUE(RunUntil([&] { return held.load(); }));
    // The listener is held; the shutdown terminates it once its bound has passed.
    const auto start = std::chrono::steady_clock::now();
    manager.reset();
    // A generous bound: it only tells a shutdown that waits for ever from one that does not.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    CloseHandle(never);
}

} // namespace
