// The driver on real usbfs, emulated: the Win32 calls on a USB interface that libusb reaches
// through umockdev's preload, answered by the virtual instrument's own logic or, where a row
// needs a device that misbehaves on cue, by an emulated device with handlers of the test's.
#include "platform/linux/LibusbContext.h"
#include "platform/linux/tests/UsbDriverTestSupport.h"
#include "tools/virtual_instrument/VirtualInstrument.h"

#include <linux/capability.h>
#include <sys/syscall.h>

namespace {

using namespace DriverTests;
using namespace UsbDriverTests;

// The pointer is never read: initialising it registers the environment with googletest during
// static initialisation, so its SetUp runs before the first test. googletest owns and deletes the
// object.
const auto* const g_testbed = ::testing::AddGlobalTestEnvironment(new CTestbedFirst);

// ---- the instrument's own logic behind the URBs ------------------------------------------

class UsbDriverOnInstrument : public HandleTest
{
protected:
    // Each test gets a freshly started instrument on the emulated USB link. A failed ASSERT here
    // makes googletest skip the test body, so tests may take `path` as listed and ready to open.
    // The 20 ms interrupt period keeps the record test short: three records take about 60 ms.
    void SetUp() override
    {
        VirtualOrbit::CInstrumentConfig config;
        config.link = VirtualOrbit::ELink::EmulatedUsb;
        config.interruptPeriod = 20ms;
        instrument = std::make_unique<VirtualOrbit::CVirtualInstrument>(config);
        std::string error;
        ASSERT_TRUE(instrument->Start(&error)) << error;
        path = instrument->DevicePath();
        // Start gives the path, but the tests open it at once, so wait until the driver's own
        // listing shows it.
        ASSERT_TRUE(WaitUntil([&] { return Listed(path); })) << path;
    }
    // The base class is torn down while the instrument still exists, and only then is the
    // instrument destroyed. The final wait matters to the next test: the device comes back under
    // the same path, so an entry left over from this one would satisfy the wait in SetUp too
    // early.
    void TearDown() override
    {
        HandleTest::TearDown();
        instrument.reset();
        EXPECT_TRUE(WaitUntil([&] { return !Listed(path); }));
    }

    std::unique_ptr<VirtualOrbit::CVirtualInstrument> instrument;
    std::string path;
};

TEST_F(UsbDriverOnInstrument, ListsTheInterfaceUnderItsClassBySysfsName)
{
    // Sysfs names an interface bus-port:configuration.interface, so 1-2:1.0 is bus 1, port 2,
    // configuration 1, interface 0. The driver puts "usb:" in front.
    EXPECT_EQ(path, "usb:1-2:1.0");
    const auto trace = Paths(Driver::kGuidGenericTrace);
    EXPECT_EQ(std::count(trace.begin(), trace.end(), path), 0) << "subclass 0 is the generic class";
}

TEST_F(UsbDriverOnInstrument, AnswersEachRowOfTheCallTable)
{
    // Read access alone is enough for every row below, the control transfers included. With 0 for
    // the flags the handle is synchronous, so the calls can pass no OVERLAPPED.
    HANDLE h = OpenPath(path, 0, GENERIC_READ);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    const std::string product = "Kelo Orbit 3";
    // A USB string descriptor is its total length in bytes, the type 3, then UTF-16LE text. The 12
    // characters here give 2 + 2 * 12 = 26, and each ASCII character is followed by a zero byte.
    Bytes productString = {uint8_t(2 + 2 * product.size()), 3};
    for (char c : product)
        productString.insert(productString.end(), {uint8_t(c), 0});
    // One row is one call. An empty `in` is passed as a null pointer, `outSize` is the room
    // offered rather than the length expected, and `error` 0 means success. `answer` is compared
    // only when the call succeeds, so failing rows leave it empty.
    struct Case
    {
        const char* what;
        DWORD code;
        std::vector<uint8_t> in;
        DWORD outSize;
        DWORD error;
        Bytes answer;
    };
    // The value 0x0302 asks for descriptor type 3 (string) at index 2, the index that the iProduct
    // row returns. It allows 255 bytes but gets 26, so the row also shows that a short answer is a
    // success.
    const auto productRequest = SetupPacket(kStandardIn, kGetDescriptor, 0x0302, 255);
    const auto imageKind = SetupPacket(kVendorIn, kImageKindRequest, 0, 2);
    const auto unserved = SetupPacket(kVendorIn, kUnservedRequest, 0, 2);
    const Case cases[] = {
        {"identification", Driver::IOCTL_GET_IDENTIFICATION, {}, 255, 0, Bytes{'Q', 'U', 'E', 'L', 'T', 'U', 'S', 'B'}},
        {"iManufacturer", Driver::IOCTL_GET_MANUFACTURER_INDEX, {}, 1, 0, Bytes{1}},
        {"iProduct", Driver::IOCTL_GET_PRODUCT_INDEX, {}, 1, 0, Bytes{2}},
        {"iSerialNumber", Driver::IOCTL_GET_THIRD_STRING_INDEX, {}, 1, 0, Bytes{3}},
        {"iInterface", Driver::IOCTL_GET_KIND_INDEX, {}, 1, 0, Bytes{4}},
        {"bInterfaceNumber, little-endian", Driver::IOCTL_GET_INTERFACE_NUMBER, {}, 2, 0, Bytes{0, 0}},
        {"a string descriptor", Driver::IOCTL_CONTROL_TRANSFER, {productRequest.begin(), productRequest.end()}, 255, 0,
         productString},
        {"a vendor request", Driver::IOCTL_CONTROL_TRANSFER, {imageKind.begin(), imageKind.end()}, 2, 0, Bytes{0, 0}},
        {"a stall", Driver::IOCTL_CONTROL_TRANSFER, {unserved.begin(), unserved.end()}, 2, ERROR_GEN_FAILURE, {}},
        {"an unknown code", 0x222FFC, {}, 4, ERROR_INVALID_FUNCTION, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes out(c.outSize);
        DWORD returned = 0;
        // The cast is needed because DeviceIoControl takes its input through a non-const pointer.
        const BOOL ok = DeviceIoControl(h, c.code, c.in.empty() ? nullptr : const_cast<uint8_t*>(c.in.data()),
                                        DWORD(c.in.size()), out.data(), DWORD(out.size()), &returned, nullptr);
        EXPECT_EQ(ok ? 0 : GetLastError(), c.error);
        if (ok) {
            // Cutting the buffer to the returned count lets one comparison check both the length
            // and the bytes.
            out.resize(returned);
            EXPECT_EQ(out, c.answer);
        }
    }
}

TEST_F(UsbDriverOnInstrument, KeepsInterruptRecordsInOrderAndSignalsTheirEvent)
{
    HANDLE h = OpenPath(path, 0);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    // Auto-reset and initially unset: each successful wait consumes the signal, so the next wait
    // needs a new record.
    HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    handles.push_back(event);
    // The driver takes the event as a 64-bit integer holding the handle's value, and the same
    // value is passed again to unregister it.
    uint64_t value = reinterpret_cast<std::uintptr_t>(event);
    ASSERT_TRUE(DeviceIoControl(h, Driver::IOCTL_REGISTER_EVENT, &value, sizeof value, nullptr, 0, nullptr, nullptr));
    // -1 means no record seen yet. The first one may carry any number, and only later ones are
    // compared with their predecessor.
    int sequence = -1;
    for (int records = 0; records < 3;) {
        ASSERT_EQ(WaitForSingleObject(event, kLimit), WAIT_OBJECT_0);
        std::array<uint8_t, Driver::kInterruptRecordSize> record{};
        DWORD got = 0;
        // Two records that arrive before a wait leave an auto-reset event set just once, so every
        // wake-up reads until no whole record is left. Reading one per wake-up could leave records
        // behind. The total may therefore pass three.
        while (DeviceIoControl(h, Driver::IOCTL_READ_INTERRUPT, nullptr, 0, record.data(), DWORD(record.size()), &got,
                               nullptr) &&
               got == record.size()) {
            EXPECT_EQ(record[0], 1) << "a status record";
            // The sequence number is big-endian in bytes 2 and 3: 0x01, 0x2C gives 256 + 44 = 300.
            const int next = (record[2] << 8) | record[3];
            if (sequence >= 0) {
                EXPECT_EQ(next, sequence + 1) << "records in order, none lost";
            }
            sequence = next;
            ++records;
        }
    }
    EXPECT_TRUE(DeviceIoControl(h, Driver::IOCTL_UNREGISTER_EVENT, &value, sizeof value, nullptr, 0, nullptr, nullptr));
}

TEST_F(UsbDriverOnInstrument, AnotherHolderOfTheInterfaceMakesOpensFailWithAccessDenied)
{
    HANDLE first = OpenPath(path);
    ASSERT_NE(first, INVALID_HANDLE_VALUE);
    // The claim is exclusive whatever access is asked for: a read-only open is refused just like a
    // read-write one.
    for (DWORD access : {DWORD(GENERIC_READ | GENERIC_WRITE), DWORD(GENERIC_READ)}) {
        EXPECT_EQ(OpenPath(path, 0, access), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED) << "the capability query's open too";
    }
    Close(first);
    EXPECT_NE(OpenPath(path), INVALID_HANDLE_VALUE) << "closing released the claim";
}

// Unlike the test before, no handle of this process holds the interface; the instrument's fault
// makes it busy. The caller must see the same error in both cases.
TEST_F(UsbDriverOnInstrument, AnInterfaceHeldElsewhereAnswersAccessDenied)
{
    VirtualOrbit::CFaults faults;
    faults.heldBusy = true;
    instrument->SetFaults(faults);
    EXPECT_EQ(OpenPath(path), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

TEST_F(UsbDriverOnInstrument, ComesBackUnderTheSamePathAfterAnUnplug)
{
    HANDLE h = OpenPath(path);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    instrument->Unplug();
    // Wait for the removal to show before plugging in again. Otherwise the wait for the arrival
    // could be met by the old entry, since the path is the same.
    ASSERT_TRUE(WaitUntil([&] { return !Listed(path); }));
    std::string error;
    ASSERT_TRUE(instrument->Plug(&error)) << error;
    ASSERT_TRUE(WaitUntil([&] { return Listed(path); }));
    uint8_t kind[2];
    DWORD returned = 0;
    auto request = SetupPacket(kVendorIn, kImageKindRequest, 0, 2);
    EXPECT_FALSE(DeviceIoControl(h, Driver::IOCTL_CONTROL_TRANSFER, request.data(), 8, kind, 2, &returned, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_DEVICE_NOT_CONNECTED) << "the old handle stays cut off";
    HANDLE again = OpenPath(path);
    ASSERT_NE(again, INVALID_HANDLE_VALUE) << GetLastError();
    // The same request succeeds on the new handle, which shows that the failure above belonged to
    // the old handle and not to the device or the request.
    EXPECT_TRUE(DeviceIoControl(again, Driver::IOCTL_CONTROL_TRANSFER, request.data(), 8, kind, 2, &returned, nullptr));
}

TEST_F(UsbDriverOnInstrument, ArrivalsAndRemovalsReachTheChangeListener)
{
    // Atomic because the listener may run on another thread while this one polls the count.
    std::atomic<int> changes{0};
    Platform::Usb::SetUsbChangeListener([&] { ++changes; });
    instrument->Unplug();
    EXPECT_TRUE(WaitUntil([&] { return changes >= 1; })) << "the removal";
    std::string error;
    ASSERT_TRUE(instrument->Plug(&error)) << error;
    EXPECT_TRUE(WaitUntil([&] { return changes >= 2; })) << "the arrival";
    // The listener captures `changes` by reference, so it has to be removed before that local goes
    // out of scope.
    Platform::Usb::SetUsbChangeListener({});
    EXPECT_TRUE(WaitUntil([&] { return Listed(path); }));
}

// ---- a device that misbehaves on cue ----------------------------------------------------

TEST_F(UsbDriverOnDevice, EachReadTakesOneBulkInTransferInOrder)
{
    HANDLE h = OpenPath(path, 0);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // The sizes cover one byte, exactly one full packet, the largest transfer and a short one
    // after it. The full packet is the delicate case: its length alone does not end a bulk
    // transfer, so a driver that missed the end would join it with the next.
    const std::size_t sizes[] = {1, VUsb::kHighSpeedPacket, Driver::kMaxTransferSize, 3};
    // All four are sent before the first read, so the order has to survive queueing. Transfer i is
    // filled with the byte i, which identifies it below.
    for (std::size_t i = 0; i < std::size(sizes); ++i)
        ASSERT_TRUE(device.SendBulkIn(Bytes(sizes[i], uint8_t(i))));
    for (std::size_t i = 0; i < std::size(sizes); ++i) {
        Bytes in(Driver::kMaxTransferSize);
        DWORD got = 0;
        ASSERT_TRUE(ReadFile(h, in.data(), DWORD(in.size()), &got, nullptr)) << GetLastError();
        EXPECT_EQ(got, sizes[i]) << "transfer " << i;
        EXPECT_EQ(in[0], uint8_t(i));
    }
}

TEST_F(UsbDriverOnDevice, ATransferLongerThanTheReadReportsMoreData)
{
    HANDLE h = OpenPath(path, 0);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(device.SendBulkIn(Bytes{1, 2, 3, 4, 5}));
    // Five bytes arrive for a read of two. The call fails, yet it still delivers the first two
    // bytes and counts them.
    uint8_t in[2] = {};
    DWORD got = 0;
    EXPECT_FALSE(ReadFile(h, in, sizeof in, &got, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
    EXPECT_EQ(got, 2u);
    EXPECT_EQ(in[1], 2);
}

TEST_F(UsbDriverOnDevice, AWriteOfWholePacketsEndsWithAZeroLengthPacket)
{
    HANDLE h = OpenPath(path, 0);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // A bulk transfer ends at a packet shorter than the maximum. With 512-byte packets, 1024 bytes
    // fill two exactly and need an empty packet to mark the end, or the device would see 1024 +
    // 1000 joined as 2024. The 1000 bytes end by themselves in a packet of 488.
    const Bytes whole(2 * VUsb::kHighSpeedPacket, 0xAA);
    const Bytes shorter(1000, 0xBB);
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(h, whole.data(), DWORD(whole.size()), &written, nullptr));
    EXPECT_EQ(written, whole.size());
    ASSERT_TRUE(WriteFile(h, shorter.data(), DWORD(shorter.size()), &written, nullptr));
    EXPECT_EQ(device.WaitBulkOut(std::chrono::milliseconds(kLimit)), whole) << "ended where it ended, not joined";
    EXPECT_EQ(device.WaitBulkOut(std::chrono::milliseconds(kLimit)), shorter);
    // Two writes must still be two URBs: the empty packet is asked for by a flag on the first, not
    // sent as a URB of its own.
    const auto urbs = device.BulkOutUrbs();
    ASSERT_EQ(urbs.size(), 2u);
    EXPECT_TRUE(urbs[0].zeroPacket);
    EXPECT_FALSE(urbs[1].zeroPacket) << "a short packet ends it already";
}

TEST_F(UsbDriverOnDevice, AControlRequestWithoutAnswerTimesOut)
{
    // The device neither answers nor stalls, so only the driver's own time limit can end the call.
    // The test lasts as long as that limit.
    device.OnControl([](const VUsb::SetupPacket&) { return VUsb::ControlReply::Hold(); });
    HANDLE h = OpenPath(path, 0);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    auto request = SetupPacket(kVendorIn, kImageKindRequest, 0, 2);
    uint8_t answer[2];
    DWORD returned = 0;
    EXPECT_FALSE(DeviceIoControl(h, Driver::IOCTL_CONTROL_TRANSFER, request.data(), 8, answer, 2, &returned, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_SEM_TIMEOUT);
}

TEST_F(UsbDriverOnDevice, UnplugFailsEveryTransferInFlightAndEveryLaterCall)
{
    HANDLE h = OpenTiedPath(path);
    CInFlight f;
    StartUnanswered(h, f);
    device.Unplug();
    ExpectEnded(h, f, ERROR_DEVICE_NOT_CONNECTED);
    for (int packets = 0; packets < 3; ++packets)
        EXPECT_EQ(Take(port).error, ERROR_DEVICE_NOT_CONNECTED) << "one packet each";
    uint8_t in[4];
    // A read started after the unplug has to fail at once; ERROR_IO_PENDING here would mean it was
    // queued for a device that is gone.
    OVERLAPPED later{};
    EXPECT_FALSE(ReadFile(h, in, sizeof in, nullptr, &later));
    EXPECT_EQ(GetLastError(), ERROR_DEVICE_NOT_CONNECTED);
}

TEST_F(UsbDriverOnDevice, CancelEndsTheCallersTransfersAndTheNextReadGetsTheData)
{
    HANDLE h = OpenTiedPath(path);
    CInFlight f;
    StartUnanswered(h, f);
    EXPECT_TRUE(CancelIo(h));
    ExpectEnded(h, f, ERROR_OPERATION_ABORTED);
    // Data sent while a cancelled URB is still out could land in that URB instead of the new read,
    // so wait until none is left.
    ASSERT_TRUE(device.WaitForNoUrbs(std::chrono::milliseconds(kLimit))) << "every URB taken back";
    ASSERT_TRUE(device.SendBulkIn(Bytes{7, 8}));
    uint8_t in[8];
    OVERLAPPED read{};
    // The data may already be there, so the read may finish at once or be pending. Both are right,
    // and GetOverlappedResult below waits in either case.
    if (!ReadFile(h, in, sizeof in, nullptr, &read)) {
        EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
    }
    DWORD got = 0;
    EXPECT_TRUE(GetOverlappedResult(h, &read, &got, TRUE));
    EXPECT_EQ(got, 2u);
}

TEST_F(UsbDriverOnDevice, CloseEndsTransfersInFlightAndReleasesTheInterface)
{
    HANDLE h = OpenPath(path);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    CInFlight f;
    StartUnanswered(h, f);
    Close(h);
    // The handle is closed by now; what is checked is that closing completed each transfer instead
    // of leaving its OVERLAPPED pending.
    ExpectEnded(h, f, ERROR_OPERATION_ABORTED);
    EXPECT_TRUE(device.WaitForNoUrbs(std::chrono::milliseconds(kLimit)));
    EXPECT_FALSE(device.HasHost());
    EXPECT_NE(OpenPath(path), INVALID_HANDLE_VALUE) << "the interface is free again";
}

// Permission is checked on the node as the kernel checks it: without the rule's access (mode
// 0 here) and without the privilege that overrides it (dropped for this thread alone).
class CNoAccess
{
public:
    // Mode 0 alone would not stop root, whose CAP_DAC_OVERRIDE skips the mode check. The raw
    // capset call changes the calling thread only, so the open under test must be made on the
    // thread that constructs this object.
    explicit CNoAccess(const std::string& node) : m_node(node)
    {
        ::chmod(m_node.c_str(), 0);
        // The 0 is the thread id and means the caller. Version 3 capability sets are 64 bits wide
        // and passed as two 32-bit halves, hence the arrays of two.
        m_header = {_LINUX_CAPABILITY_VERSION_3, 0};
        ::syscall(SYS_capget, &m_header, m_saved);
        __user_cap_data_struct dropped[2] = {m_saved[0], m_saved[1]};
        // The capabilities are numbers 1 and 2, so the mask clears bits 0x6 in the first half.
        // Only the effective set is reduced; they stay permitted, which is what lets the
        // destructor raise them again.
        dropped[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
        ::syscall(SYS_capset, &m_header, dropped);
    }
    // Privileges come back first, then the node's mode. The mode is set to 0666 and not to
    // whatever it was before.
    ~CNoAccess()
    {
        ::syscall(SYS_capset, &m_header, m_saved);
        ::chmod(m_node.c_str(), 0666);
    }

private:
    std::string m_node;
    __user_cap_header_struct m_header{};
    __user_cap_data_struct m_saved[2]{};
};

TEST_F(UsbDriverOnDevice, NoPermissionIsNotInUseAndItsWordsNameTheRule)
{
    DWORD error = 0;
    {
        // The inner scope confines the loss of access to the open. The error is fetched inside it,
        // before the destructor makes its own system calls.
        CNoAccess noAccess(device.NodeFile());
        EXPECT_EQ(OpenPath(path), INVALID_HANDLE_VALUE);
        error = GetLastError();
    }
    // ERROR_ACCESS_DENIED is what an interface in use answers, so missing permission needs a code
    // of its own for the user to be told the right remedy.
    EXPECT_NE(error, ERROR_ACCESS_DENIED);
    EXPECT_EQ(error, ERROR_PRIVILEGE_NOT_HELD);
    LPSTR text = nullptr;
    ASSERT_GT(FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, error, 0, reinterpret_cast<LPSTR>(&text), 0, nullptr),
              0u);
    // FormatMessageA allocated the buffer, so the text is copied and the buffer released with
    // LocalFree before the checks.
    const std::string words = text;
    LocalFree(text);
    EXPECT_NE(words.find("Access to the USB device is missing"), std::string::npos) << words;
    EXPECT_NE(words.find("/etc/udev/rules.d/70-orbit-update.rules"), std::string::npos) << words;
    EXPECT_EQ(device.GrantedCount(), 0);
}

} // namespace
