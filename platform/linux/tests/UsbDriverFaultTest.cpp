// The driver against what only real USB does: endpoints that stall and stay halted, transaction
// errors, babble, a cable pulled while transfers are in flight (ended as each kind of host
// controller ends them), a close that races a call, and an event loop with nothing to do.
#include "platform/linux/LibusbDevice.h"
#include "platform/linux/tests/UsbDriverTestSupport.h"

#include <cerrno>
#include <functional>
#include <sys/resource.h>

namespace {

using namespace DriverTests;
using namespace UsbDriverTests;
using VUsb::EEndpoint;

const auto* const g_testbed = ::testing::AddGlobalTestEnvironment(new CTestbedFirst);

// How long a record or a URB may take to come: generous, never a speed check.
constexpr DWORD kArrivalMs = 5000;
constexpr auto kUrbLimit = std::chrono::milliseconds(5000);

// The tables' rows are named by their `name`.
template <class Row> std::string RowName(const ::testing::TestParamInfo<Row>& info)
{
    return info.param.name;
}

BOOL EventControl(HANDLE h, DWORD code, HANDLE event)
{
    uint64_t value = reinterpret_cast<std::uintptr_t>(event);
    DWORD returned = 0;
    return DeviceIoControl(h, code, &value, sizeof value, nullptr, 0, &returned, nullptr);
}

double ProcessorSeconds()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The processor time this process spends in one second of waiting: about 0 when every thread
// sleeps. The bound is a fifth of a core, far above an idle process and far below a spin.
constexpr double kIdleBound = 0.2;
double ProcessorSecondsInOneIdleSecond()
{
    std::this_thread::sleep_for(200ms); // what was under way settles
    const double before = ProcessorSeconds();
    std::this_thread::sleep_for(1s);
    return ProcessorSeconds() - before;
}

class UsbDriverFaults : public UsbDriverOnDevice
{
protected:
    HANDLE NewEvent()
    {
        HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        handles.push_back(event);
        return event;
    }
    // The device sends one record: whether it reaches the handle whole and sets the event.
    bool RecordArrives(HANDLE h, HANDLE event, uint8_t mark)
    {
        std::array<uint8_t, VUsb::kInterruptSize> record{};
        record[0] = mark;
        if (!device.SendInterrupt(record) || WaitForSingleObject(event, kArrivalMs) != WAIT_OBJECT_0)
            return false;
        std::array<uint8_t, Driver::kInterruptRecordSize> got{};
        DWORD n = 0;
        return DeviceIoControl(h, Driver::IOCTL_READ_INTERRUPT, nullptr, 0, got.data(), DWORD(got.size()), &n,
                               nullptr) &&
               n == got.size() && got[0] == mark;
    }
    // The driver has learnt of the departure: a call that needs no device fails as after an unplug.
    static bool KnownGone(HANDLE h)
    {
        uint8_t number[2];
        DWORD n = 0;
        return !DeviceIoControl(h, Driver::IOCTL_GET_INTERFACE_NUMBER, nullptr, 0, number, 2, &n, nullptr) &&
               GetLastError() == ERROR_DEVICE_NOT_CONNECTED;
    }
    static DWORD Ended(HANDLE h, OVERLAPPED& o, DWORD* bytes = nullptr)
    {
        DWORD n = 0;
        const BOOL ok = GetOverlappedResult(h, &o, &n, TRUE);
        if (bytes)
            *bytes = n;
        return ok ? 0 : GetLastError();
    }
    void StartRead(HANDLE h, OVERLAPPED& o, Bytes& buffer)
    {
        buffer.assign(Driver::kMaxTransferSize, 0);
        EXPECT_FALSE(ReadFile(h, buffer.data(), DWORD(buffer.size()), nullptr, &o));
        EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
    }

public:
    // Public: the tables' rows act on it.
    using UsbDriverOnDevice::device;
};

// ---- the interrupt endpoint is read while an event is registered -------------------------

struct CDisturbance
{
    const char* name;
    std::function<void(UsbDriverFaults&, HANDLE h, HANDLE event)> disturb;
};
void PrintTo(const CDisturbance& row, std::ostream* out)
{
    *out << row.name;
}

class InterruptReading : public UsbDriverFaults, public ::testing::WithParamInterface<CDisturbance>
{
};

TEST_P(InterruptReading, RecordsKeepComingWhileAnEventIsRegistered)
{
    HANDLE h = OpenPath(path);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    HANDLE event = NewEvent();
    ASSERT_TRUE(EventControl(h, Driver::IOCTL_REGISTER_EVENT, event));
    ASSERT_TRUE(RecordArrives(h, event, 1)) << "read before the disturbance";
    GetParam().disturb(*this, h, event);
    EXPECT_TRUE(RecordArrives(h, event, 2)) << "after: " << GetParam().name;
    EXPECT_FALSE(device.Halted(EEndpoint::InterruptIn));
    EXPECT_TRUE(EventControl(h, Driver::IOCTL_UNREGISTER_EVENT, event));
}

INSTANTIATE_TEST_SUITE_P(
    Disturbances, InterruptReading,
    ::testing::Values(
        CDisturbance{"Nothing", [](UsbDriverFaults&, HANDLE, HANDLE) {}},
        // Dropped and registered again once the cancel has come back.
        CDisturbance{"ReRegisteredOnceTheCancelCameBack",
                     [](UsbDriverFaults& t, HANDLE h, HANDLE event) {
                         ASSERT_TRUE(EventControl(h, Driver::IOCTL_UNREGISTER_EVENT, event));
                         ASSERT_TRUE(t.device.WaitForNoUrbs(kUrbLimit));
                         ASSERT_TRUE(EventControl(h, Driver::IOCTL_REGISTER_EVENT, event));
                     }},
        // Registered again while the cancel is still on its way back.
        CDisturbance{"ReRegisteredAtOnce",
                     [](UsbDriverFaults&, HANDLE h, HANDLE event) {
                         ASSERT_TRUE(EventControl(h, Driver::IOCTL_UNREGISTER_EVENT, event));
                         ASSERT_TRUE(EventControl(h, Driver::IOCTL_REGISTER_EVENT, event));
                     }},
        // Transaction errors on a device that stays: electrical noise, a hub's hiccup.
        CDisturbance{"TransactionErrors",
                     [](UsbDriverFaults& t, HANDLE, HANDLE) {
                         for (int status : {-EPROTO, -EILSEQ, -ETIME})
                             t.device.EndNextUrb(EEndpoint::InterruptIn, status);
                     }},
        CDisturbance{"Babble",
                     [](UsbDriverFaults& t, HANDLE, HANDLE) {
                         t.device.EndNextUrb(EEndpoint::InterruptIn, -EOVERFLOW);
                     }},
        // A stall: the host clears the halt and goes on reading.
        CDisturbance{"AStall", [](UsbDriverFaults& t, HANDLE, HANDLE) { t.device.Halt(EEndpoint::InterruptIn); }}),
    RowName<CDisturbance>);

TEST_F(UsbDriverFaults, AnInterruptEndpointThatKeepsStallingIsGivenUpInWords)
{
    HANDLE h = OpenPath(path);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    HANDLE event = NewEvent();
    ::testing::internal::CaptureStderr();
    device.Halt(EEndpoint::InterruptIn, true);
    ASSERT_TRUE(EventControl(h, Driver::IOCTL_REGISTER_EVENT, event));
    // Each try clears the halt first; the wedged endpoint stalls again at once.
    const bool gaveUp = WaitUntil([&] { return device.ClearedHalts() >= 20 && device.WaitForNoUrbs(0ms); });
    const std::string said = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(gaveUp) << device.ClearedHalts() << " halts cleared";
    EXPECT_NE(said.find("interrupt endpoint failed 20 times in a row (LIBUSB_ERROR_PIPE)"), std::string::npos) << said;
    const int cleared = device.ClearedHalts();
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(device.ClearedHalts(), cleared) << "it stopped trying";
    EXPECT_TRUE(EventControl(h, Driver::IOCTL_UNREGISTER_EVENT, event));
}

// ---- a stall halts a bulk endpoint until the host clears it -------------------------------

struct CStall
{
    const char* name;
    EEndpoint endpoint;
    bool sticks; // the device's firmware stays wedged: clearing does not help
};
void PrintTo(const CStall& row, std::ostream* out)
{
    *out << row.name;
}

class BulkStall : public UsbDriverFaults, public ::testing::WithParamInterface<CStall>
{
protected:
    // One transfer on the endpoint: its error, 0 when it went through.
    DWORD Transfer(HANDLE h)
    {
        DWORD n = 0;
        if (GetParam().endpoint == EEndpoint::BulkOut) {
            const Bytes frame(18, 0xAB);
            return WriteFile(h, frame.data(), DWORD(frame.size()), &n, nullptr) ? 0 : GetLastError();
        }
        EXPECT_TRUE(device.SendBulkIn(Bytes{1, 2, 3}));
        Bytes in(Driver::kMaxTransferSize);
        return ReadFile(h, in.data(), DWORD(in.size()), &n, nullptr) ? 0 : GetLastError();
    }
};

TEST_P(BulkStall, FailsTheTransferAndIsClearedBeforeThePipeIsUsedAgain)
{
    const CStall& stall = GetParam();
    HANDLE h = OpenPath(path, 0);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    std::atomic<int> writes{0}; // lives as long as the handler
    if (stall.endpoint == EEndpoint::BulkOut) {
        device.OnBulkOut([&](const Bytes&) {
            return ++writes == 1 ? VUsb::BulkOutReply::Fail() : VUsb::BulkOutReply::Accept();
        });
        EXPECT_EQ(Transfer(h), DWORD(ERROR_GEN_FAILURE)) << "the stall";
        // Wedged firmware stalls again after every clear; the driver may have cleared the first
        // halt already, so the wedge is the device's state, not a reply that races the clear.
        if (stall.sticks)
            device.Halt(EEndpoint::BulkOut, true);
    } else {
        // The read waits on the wire when the device stalls the endpoint.
        Bytes in(Driver::kMaxTransferSize);
        auto reader = std::async(std::launch::async, [&] {
            DWORD n = 0;
            return ReadFile(h, in.data(), DWORD(in.size()), &n, nullptr) ? DWORD(0) : GetLastError();
        });
        ASSERT_TRUE(WaitUntil([&] { return !device.WaitForNoUrbs(0ms); }));
        device.Halt(EEndpoint::BulkIn, stall.sticks);
        EXPECT_EQ(reader.get(), DWORD(ERROR_GEN_FAILURE)) << "the stall";
    }
    // On real hardware every later transfer stalls until the halt is cleared.
    for (int again = 0; again < 2; ++again) {
        EXPECT_EQ(Transfer(h), stall.sticks ? DWORD(ERROR_GEN_FAILURE) : 0u) << "transfer " << again + 2;
    }
    EXPECT_GE(device.ClearedHalts(), 1);
    EXPECT_EQ(device.Halted(stall.endpoint), stall.sticks);
}

INSTANTIATE_TEST_SUITE_P(Endpoints, BulkStall,
                         ::testing::Values(CStall{"BulkOut", EEndpoint::BulkOut, false},
                                           CStall{"BulkIn", EEndpoint::BulkIn, false},
                                           CStall{"BulkOutWedged", EEndpoint::BulkOut, true},
                                           CStall{"BulkInWedged", EEndpoint::BulkIn, true}),
                         RowName<CStall>);

// ---- transaction errors and babble on the bulk-in pipe ---------------------------------------

struct CReadError
{
    const char* name;
    int status;
};
void PrintTo(const CReadError& row, std::ostream* out)
{
    *out << row.name;
}

class ReadError : public UsbDriverFaults, public ::testing::WithParamInterface<CReadError>
{
};

TEST_P(ReadError, OnADeviceThatStaysFailsThatReadAloneWithGenFailure)
{
    HANDLE h = OpenPath(path);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    OVERLAPPED read{};
    Bytes in;
    StartRead(h, read, in);
    device.EndNextUrb(EEndpoint::BulkIn, GetParam().status);
    EXPECT_EQ(Ended(h, read), DWORD(ERROR_GEN_FAILURE));
    EXPECT_FALSE(KnownGone(h));
    OVERLAPPED next{};
    StartRead(h, next, in);
    ASSERT_TRUE(device.SendBulkIn(Bytes{4, 5}));
    DWORD bytes = 0;
    EXPECT_EQ(Ended(h, next, &bytes), 0u);
    EXPECT_EQ(bytes, 2u);
}

INSTANTIATE_TEST_SUITE_P(Statuses, ReadError,
                         ::testing::Values(CReadError{"EPROTO", -EPROTO}, CReadError{"ETIME", -ETIME},
                                           CReadError{"EILSEQ", -EILSEQ}, CReadError{"EOVERFLOW", -EOVERFLOW}),
                         RowName<CReadError>);

// ---- unplug: every transfer in flight fails with ERROR_DEVICE_NOT_CONNECTED ---------------

struct CHostController
{
    const char* name;
    int status; // how it ends the transfers in flight when the cable goes
};
void PrintTo(const CHostController& row, std::ostream* out)
{
    *out << row.name;
}

class UnplugInFlight : public UsbDriverFaults, public ::testing::WithParamInterface<CHostController>
{
};

TEST_P(UnplugInFlight, EndsEveryTransferNotConnected)
{
    HANDLE h = OpenTiedPath(path);
    CInFlight f;
    StartUnanswered(h, f);
    HANDLE event = NewEvent();
    ASSERT_TRUE(EventControl(h, Driver::IOCTL_REGISTER_EVENT, event));
    device.EndUrbsAtUnplugWith(GetParam().status);
    device.Unplug();
    ExpectEnded(h, f, ERROR_DEVICE_NOT_CONNECTED);
    EXPECT_TRUE(WaitUntil([&] { return KnownGone(h); }));
}

INSTANTIATE_TEST_SUITE_P(
    HostControllers, UnplugInFlight,
    ::testing::Values(CHostController{"EndpointFlushedAtTheDisconnect", -ESHUTDOWN},
                      CHostController{"TransactionErrorFirst", -EPROTO},
                      CHostController{"NoResponseFirst", -ETIME}),
    RowName<CHostController>);

// ---- cancelling and closing ---------------------------------------------------------------

TEST_F(UsbDriverFaults, ACancelledReadGivesWhatItHadReceivedAndTheNextReadTheRest)
{
    HANDLE h = OpenPath(path);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    const Bytes first(VUsb::kHighSpeedPacket, 0x11), rest{0x22, 0x33};
    OVERLAPPED read{};
    Bytes in;
    StartRead(h, read, in);
    ASSERT_TRUE(device.SendBulkInPart(first, false)) << "one packet; the transfer goes on";
    ASSERT_TRUE(CancelIo(h));
    DWORD bytes = 0;
    EXPECT_EQ(Ended(h, read, &bytes), DWORD(ERROR_OPERATION_ABORTED));
    ASSERT_EQ(bytes, first.size());
    EXPECT_EQ(Bytes(in.begin(), in.begin() + bytes), first);
    ASSERT_TRUE(device.WaitForNoUrbs(kUrbLimit));
    OVERLAPPED next{};
    StartRead(h, next, in);
    ASSERT_TRUE(device.SendBulkInPart(rest, true));
    EXPECT_EQ(Ended(h, next, &bytes), 0u);
    EXPECT_EQ(Bytes(in.begin(), in.begin() + bytes), rest);
}

// DeviceIoControl looks the handle up and then calls its object; a CloseHandle on another
// thread may come between the two. Dropping an event can always be done, so the call reaches
// a handle whose transfers the close has freed.
TEST_F(UsbDriverFaults, AnEventDroppedAfterTheCloseTouchesNoFreedTransfer)
{
    auto handle = Platform::Usb::CLibusbDevice::Open(path, GENERIC_READ | GENERIC_WRITE, true);
    ASSERT_TRUE(handle) << GetLastError();
    HANDLE event = NewEvent();
    uint64_t value = reinterpret_cast<std::uintptr_t>(event);
    DWORD returned = 0;
    ASSERT_TRUE(handle->Control(Driver::IOCTL_REGISTER_EVENT, &value, sizeof value, nullptr, 0, &returned, nullptr));
    handle->OnHandleClosed(); // CloseHandle's part, while the other thread holds the object
    EXPECT_TRUE(handle->Control(Driver::IOCTL_UNREGISTER_EVENT, &value, sizeof value, nullptr, 0, &returned, nullptr));
    EXPECT_FALSE(handle->Control(Driver::IOCTL_REGISTER_EVENT, &value, sizeof value, nullptr, 0, &returned, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

// ---- nothing to do is no work -----------------------------------------------------------

struct CIdle
{
    const char* name;
    bool unplugged;
};
void PrintTo(const CIdle& row, std::ostream* out)
{
    *out << row.name;
}

class Idle : public UsbDriverFaults, public ::testing::WithParamInterface<CIdle>
{
};

TEST_P(Idle, AnOpenHandleWithNothingToDoCostsNoProcessorTime)
{
    HANDLE h = OpenPath(path);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    OVERLAPPED read{};
    Bytes in;
    StartRead(h, read, in);
    HANDLE event = NewEvent();
    ASSERT_TRUE(EventControl(h, Driver::IOCTL_REGISTER_EVENT, event));
    if (GetParam().unplugged) {
        device.Unplug();
        ASSERT_TRUE(WaitUntil([&] { return KnownGone(h); }));
        EXPECT_EQ(Ended(h, read), DWORD(ERROR_DEVICE_NOT_CONNECTED));
    }
    EXPECT_LT(ProcessorSecondsInOneIdleSecond(), kIdleBound) << GetParam().name;
    Close(h); // ends the read while its OVERLAPPED still exists
}

INSTANTIATE_TEST_SUITE_P(States, Idle,
                         ::testing::Values(CIdle{"PluggedWithAReadInFlight", false},
                                           CIdle{"UnpluggedWithTheHandleStillOpen", true}),
                         RowName<CIdle>);

// libusb's event handling that fails every time (here: every reap) pauses instead of spinning,
// and the transfer goes through once the trouble passes.
TEST_F(UsbDriverFaults, AnEventLoopThatKeepsFailingDoesNotSpin)
{
    HANDLE h = OpenPath(path);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    OVERLAPPED read{};
    Bytes in;
    StartRead(h, read, in);
    ::testing::internal::CaptureStderr();
    device.FailReaps(EIO);
    ASSERT_TRUE(device.SendBulkIn(Bytes{9}));
    const double spent = ProcessorSecondsInOneIdleSecond();
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_LT(spent, kIdleBound);
    EXPECT_NE(said.find("USB events keep failing (LIBUSB_ERROR_IO)"), std::string::npos) << said;
    device.FailReaps(0);
    DWORD bytes = 0;
    EXPECT_EQ(Ended(h, read, &bytes), 0u);
    EXPECT_EQ(bytes, 1u);
}

} // namespace
