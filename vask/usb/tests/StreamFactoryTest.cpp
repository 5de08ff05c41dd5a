// Streams as the factory hands them out: bound and waiting streams, the arrival chain,
// removal, in-use devices and the factory's events.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "tests/support/WxTestSupport.h"
#include "vask/usb/Factory.h"
#include "vask/usb/StreamDuplex.h"
#include "vask/usb/USBMan.h"
#include "vask/usb/tests/UsbTestSupport.h"

namespace {

using namespace UsbTest;
using TestSupport::RunFor;
using TestSupport::RunUntil;
using Vask::USB::CStreamDuplex;

// The tests plug devices with a default CDeviceSpec, which comes up as product 37 on processor 0
// and so matches this filter.
const CDeviceFilter kInstrument = {{37}, 0};
const CDeviceFilter kAnything = {{kAnyProduct}, kAnyProcessor};

// The factory's chain ends at one log and the streams post to another, so a test can tell an event
// a stream passed on from one it consumed. Events are queued, so a log line shows up only once the
// event loop has run.
class StreamFactoryTest : public testing::Test
{
protected:
    void SetUp() override { factory = std::make_unique<Vask::USB::CFactory>(&dialog, -1); }
    // Streams go first, while the factory still exists, because a destroyed stream takes itself
    // out of the factory's chain.
    void TearDown() override
    {
        streams.clear();
        factory.reset();
    }

    // Also true for a line logged earlier, so a test that waits for the same line twice must clear
    // the log in between.
    bool Seen(const CEventLog& log, const std::string& line)
    {
        return RunUntil([&] { return log.Has(line); });
    }
    // The fixture owns the stream; the returned pointer is good until streams.clear(). Null,
    // possible with onlyExisting, is passed back but not stored.
    CStreamDuplex* Create(const CDeviceFilter& filter, bool onlyExisting = false)
    {
        CStreamDuplex* s = factory->CreateStream(filter, &port, -1, onlyExisting);
        if (s)
            streams.emplace_back(s);
        return s;
    }
    // Plugs a device and waits until the chain has passed its arrival to the dialog.
    std::unique_ptr<VUsb::CVirtualDevice> Arrive(const std::string& instance, uint8_t slot,
                                                 const CDeviceSpec& spec = {})
    {
        auto device = PlugDevice(instance, spec);
        // EXPECT, because ASSERT cannot be used in a function that returns a value. A waiting
        // stream that consumes the arrival would keep this line from coming, so such tests call
        // PlugDevice directly.
        EXPECT_TRUE(Seen(dialog, "arrived " + std::to_string(slot)));
        return device;
    }

    // Declared first and so destroyed last, after the factory that works on it.
    CTempBus bus;
    CEventLog dialog; // the end of the factory's chain
    CEventLog port;   // where the streams post
    std::unique_ptr<Vask::USB::CFactory> factory;
    std::vector<std::unique_ptr<CStreamDuplex>> streams;
};

TEST_F(StreamFactoryTest, WithoutDevicesAStreamWaitsOrNoneIsGiven)
{
    // With onlyExisting and no device to give, there is no stream at all; without it the stream is
    // made unbound.
    EXPECT_EQ(Create(kInstrument, true), nullptr);
    CStreamDuplex* s = Create(kInstrument);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->GetSlotIndex(), CStreamDuplex::kUnbound);
    EXPECT_FALSE(s->IsOpen());
    EXPECT_EQ(s->GetDeviceInfo(), nullptr);
    // The waiting stream now heads the chain, ahead of the dialog, which is how it gets to see
    // arrivals first.
    EXPECT_EQ(factory->GetSink(), s);
}

TEST_F(StreamFactoryTest, BoundStreamOpensItsDeviceAndRemembersItsKind)
{
    auto device = Arrive("K3-1", 0);
    CStreamDuplex* s = Create(kAnything);
    ASSERT_TRUE(Seen(port, "opened 0"));
    EXPECT_EQ(port.sources.back(), s);
    EXPECT_TRUE(s->IsOpen());
    EXPECT_EQ(s->GetDeviceInfo()->productId, 37);
    // Binding narrowed the filter from any product and processor to 37 and 0, so the stream would
    // from now on wait for this kind only.
    EXPECT_EQ(s->GetFilter().productIds, (std::vector<int32_t>{37}));
    EXPECT_EQ(s->GetFilter().processor, 0);

    ASSERT_TRUE(device->SendBulkIn(std::vector<uint8_t>{1, 2, 3}));
    // The fields are slot 0, result code 0 with system error 0, and the three bytes sent.
    ASSERT_TRUE(Seen(port, "read 0 0/0 3"));
    const std::vector<uint8_t> bytes{4, 5};
    // The third argument, 7, comes back as ctx in the completion event, and the returned id ties
    // that event to this write.
    const int32_t id = s->WriteAsync(bytes.data(), 2, 7);
    ASSERT_TRUE(Seen(port, "write 0 0/0 2 ctx=7 id=" + std::to_string(id)));
    std::array<uint8_t, VUsb::kInterruptSize> record{};
    ASSERT_TRUE(device->SendInterrupt(record));
    ASSERT_TRUE(Seen(port, "interrupt 0 0/0 16"));
    for (auto* source : port.sources)
        EXPECT_EQ(source, s);
}

TEST_F(StreamFactoryTest, DeviceHeldElsewhereFailsTheOpenAndIsNotGivenAgain)
{
    auto device = Arrive("K3-1", 0);
    device->SetHoldBusy(true);
    CStreamDuplex* s = Create(kInstrument);
    ASSERT_TRUE(Seen(port, "stream-error 0 2/0"));
    // The failed open leaves the stream bound to slot 0, so having a slot does not mean having an
    // open device.
    EXPECT_EQ(s->GetSlotIndex(), 0);
    EXPECT_FALSE(s->IsOpen());
    ASSERT_TRUE(Seen(dialog, "in-use 0 Device already opened by another application"));

    // Nothing has slot 0 open here, yet the device is passed over because it was found in use.
    CStreamDuplex* next = Create(kInstrument);
    EXPECT_EQ(next->GetSlotIndex(), CStreamDuplex::kUnbound);
}

TEST_F(StreamFactoryTest, DeviceOpenThroughAnotherStreamIsNotGiven)
{
    auto device = Arrive("K3-1", 0);
    CStreamDuplex* first = Create(kInstrument);
    // No event loop runs between Create and this check: the open is done when CreateStream
    // returns, and only its event comes later.
    ASSERT_TRUE(first->IsOpen());
    CStreamDuplex* second = Create(kInstrument);
    EXPECT_EQ(second->GetSlotIndex(), CStreamDuplex::kUnbound);
}

TEST_F(StreamFactoryTest, FreeMatchingDeviceBehindAFreedSlotIsGiven)
{
    auto first = Arrive("K3-1", 0);
    auto second = Arrive("K3-2", 1);
    first->Unplug();
    ASSERT_TRUE(Seen(dialog, "removed 0"));
    // One device is known, but it sits in slot 1. A search that stopped at the count would look at
    // slot 0 only and miss it.
    EXPECT_EQ(factory->GetManager()->GetKnownDeviceCount(), 1u);
    CStreamDuplex* s = Create(kInstrument);
    EXPECT_EQ(s->GetSlotIndex(), 1);
    EXPECT_TRUE(s->IsOpen());
}

TEST_F(StreamFactoryTest, WaitingStreamTakesOnlyAMatchingArrival)
{
    CStreamDuplex* s = Create(kInstrument);
    CDeviceSpec other;
    other.productId = 12;
    // The stranger takes slot 0, which is why the matching device below is expected in slot 1.
    auto stranger = Arrive("X-1", 0, other); // passed on down the chain
    EXPECT_EQ(s->GetSlotIndex(), CStreamDuplex::kUnbound);

    auto device = PlugDevice("K3-1");
    ASSERT_TRUE(Seen(port, "opened 1"));
    EXPECT_EQ(s->GetSlotIndex(), 1);
    EXPECT_TRUE(s->IsOpen());
    // An event that must not come can only be checked by giving it time to come.
    RunFor(std::chrono::milliseconds(50));
    EXPECT_FALSE(dialog.Has("arrived 1")); // consumed by the stream
}

TEST_F(StreamFactoryTest, NewestWaitingStreamTakesTheArrival)
{
    CStreamDuplex* older = Create(kInstrument);
    CStreamDuplex* newer = Create(kInstrument);
    auto device = PlugDevice("K3-1");
    ASSERT_TRUE(Seen(port, "opened 0"));
    // Each new stream goes to the front of the chain and consumes the arrival it takes, so the
    // older one never gets this event.
    EXPECT_EQ(newer->GetSlotIndex(), 0);
    EXPECT_EQ(older->GetSlotIndex(), CStreamDuplex::kUnbound);
}

TEST_F(StreamFactoryTest, RemovedDeviceUnbindsTheStreamUntilItComesBack)
{
    auto device = Arrive("K3-1", 0);
    CStreamDuplex* s = Create(kInstrument);
    ASSERT_TRUE(s->IsOpen());
    device->Unplug();
    ASSERT_TRUE(Seen(port, "stream-removed 0"));
    // Unlike an arrival it takes, a removal is passed on: the stream tells its port and the dialog
    // still hears of it.
    ASSERT_TRUE(Seen(dialog, "removed 0"));
    EXPECT_FALSE(s->IsOpen());
    EXPECT_EQ(s->GetDeviceInfo(), nullptr);

    // The first binding logged the same "opened 0", which would satisfy the wait below before the
    // device was back.
    port.lines.clear();
    device->Plug();
    ASSERT_TRUE(Seen(port, "opened 0"));
    EXPECT_TRUE(s->IsOpen());
}

TEST_F(StreamFactoryTest, DisabledStreamSwallowsArrivalsAndErrors)
{
    CStreamDuplex* s = Create(kInstrument);
    s->SetEnabled(false);
    s->OnError({ResultPostMessageFailed, 0});
    auto device = PlugDevice("K3-1");
    // The arrival will leave no line in either log, so the manager itself is asked whether it has
    // found the device.
    ASSERT_TRUE(RunUntil([&] { return factory->GetManager()->HasDevice(0); }));
    RunFor(std::chrono::milliseconds(100));
    EXPECT_EQ(s->GetSlotIndex(), CStreamDuplex::kUnbound);
    EXPECT_FALSE(dialog.Has("arrived 0"));
    EXPECT_TRUE(port.lines.empty());

    s->SetEnabled(true);
    s->OnError({ResultPostMessageFailed, 0});
    // An unbound stream has 255 in the slot's place. The arrival swallowed while disabled is not
    // made up for by enabling.
    ASSERT_TRUE(Seen(port, "stream-error 255 14/0"));
}

// The device went before the manager noticed: the open fails (not because another program holds
// the device), and the stream waits for the device to come back.
TEST_F(StreamFactoryTest, StreamWhoseOpenFailedBindsWhenTheDeviceComesBack)
{
    auto device = Arrive("K3-1", 0);
    device->Unplug();
    CStreamDuplex* s = Create(kInstrument);
    ASSERT_TRUE(RunUntil([&] {
        // Matches only the start of the line, slot 0 and result code 1, and leaves the system
        // error open.
        return std::any_of(port.lines.begin(), port.lines.end(),
                           [](const std::string& line) { return line.rfind("stream-error 0 1/", 0) == 0; });
    }));
    // The removal must be handled before the device is plugged again, so that its return counts as
    // a new arrival.
    ASSERT_TRUE(Seen(dialog, "removed 0"));
    EXPECT_FALSE(s->IsOpen());

    port.lines.clear();
    device->Plug();
    ASSERT_TRUE(Seen(port, "opened 0"));
    EXPECT_TRUE(s->IsOpen());
}

// A stream ahead in the chain may go before the factory's events are handled.
TEST_F(StreamFactoryTest, FactoryEventsOutliveTheStreamThatHeadedTheChain)
{
    Create(kInstrument);
    factory->OnDeviceError(3, {ResultOpenFailed, ERROR_FILE_NOT_FOUND});
    // The error is still queued, since the event loop has not run since it was posted. Its
    // delivery must not go through the deleted stream.
    streams.clear();
    ASSERT_TRUE(
        Seen(dialog, "device-error 3 Unable to open device: The system cannot find the file specified."));
}

// The interrupt listener reports while the GUI thread makes and deletes streams.
TEST_F(StreamFactoryTest, ListenerErrorsReachTheDialogWhileStreamsComeAndGo)
{
    constexpr int kErrors = 200;
    std::atomic<bool> done{false};
    std::thread listener([&] {
        for (int i = 0; i < kErrors; ++i)
            factory->OnGeneralError({ResultWaitFailed, ERROR_INVALID_HANDLE});
        done = true;
    });
    // Each round changes the head of the chain on this thread while the other one is posting to
    // it.
    while (!done) {
        Create(kInstrument);
        streams.clear();
    }
    listener.join();
    const std::string line = "device-error 255 WaitForMultiple failed: The handle is invalid.";
    // All 200 must arrive: an event posted while a stream was heading the chain may not be lost
    // with that stream.
    ASSERT_TRUE(RunUntil([&] { return std::count(dialog.lines.begin(), dialog.lines.end(), line) == kErrors; }));
}

TEST_F(StreamFactoryTest, ManagerFailuresBecomeFactoryEvents)
{
    // A general error belongs to no device, so 255 stands where the slot would be; the device
    // error below keeps its slot 3.
    factory->OnGeneralError({ResultWaitFailed, ERROR_INVALID_HANDLE});
    ASSERT_TRUE(Seen(dialog, "device-error 255 WaitForMultiple failed: The handle is invalid."));
    factory->OnDeviceError(3, {ResultOpenFailed, ERROR_FILE_NOT_FOUND});
    ASSERT_TRUE(
        Seen(dialog, "device-error 3 Unable to open device: The system cannot find the file specified."));
}

TEST_F(StreamFactoryTest, DestroyedStreamLeavesTheChainAndClosesItsDevice)
{
    auto device = Arrive("K3-1", 0);
    CStreamDuplex* s = Create(kInstrument);
    ASSERT_TRUE(s->IsOpen());
    streams.clear();
    // Checked without running the event loop: destroying the stream unlinks it and closes the
    // device at once.
    EXPECT_EQ(factory->GetSink(), &dialog);
    EXPECT_FALSE(factory->GetManager()->IsOpen(0));
    EXPECT_TRUE(device->WaitForNoHost(5s));
    CStreamDuplex* again = Create(kInstrument);
    // Closing made the device free again, so a new stream gets the same slot.
    EXPECT_EQ(again->GetSlotIndex(), 0);
}

} // namespace
