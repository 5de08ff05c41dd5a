#pragma once
// The USB driver's tests on an emulated usbfs (umockdev's preload): the test bed made before
// libusb starts, and a device that misbehaves on cue behind a path the driver lists.
#include "platform/linux/tests/DriverTestSupport.h"
#include "tools/emulated_usb/EmulatedUsbDevice.h"
#include "tools/emulated_usb/UsbTestbed.h"
#include "tools/virtual_instrument/UsbIdentity.h"

namespace UsbDriverTests {

using namespace DriverTests;

inline constexpr uint8_t kVendorIn = 0xC0;        // vendor request, device to host
inline constexpr uint8_t kStandardIn = 0x80;      // standard request, device to host
inline constexpr uint8_t kGetDescriptor = 6;
inline constexpr uint8_t kImageKindRequest = 2;   // the instrument's vendor request for its image kind
inline constexpr uint8_t kUnservedRequest = 0x7E; // a vendor request the instrument does not serve

// libusb reads the emulated sysfs once, when the driver's context starts: the test bed comes
// first, before any test.
class CTestbedFirst : public ::testing::Environment
{
public:
    void SetUp() override { VUsb::UsbTestbed(); }
};
// Each test program registers it once, as a global environment.

inline bool Listed(const std::string& path)
{
    const auto paths = Paths(Driver::kGuidGenericControl);
    return std::count(paths.begin(), paths.end(), path) == 1;
}

inline std::array<uint8_t, 8> SetupPacket(uint8_t type, uint8_t request, uint16_t value, uint16_t length)
{
    return {type, request, uint8_t(value), uint8_t(value >> 8), 0, 0, uint8_t(length), uint8_t(length >> 8)};
}

class UsbDriverOnDevice : public HandleTest
{
protected:
    void SetUp() override
    {
        std::string error;
        ASSERT_TRUE(device.Plug(&error)) << error;
        path = device.Path();
        ASSERT_TRUE(WaitUntil([&] { return Listed(path); })) << path;
    }
    void TearDown() override
    {
        HandleTest::TearDown();
        device.Unplug();
        EXPECT_TRUE(WaitUntil([&] { return !Listed(path); }));
    }

    // Starts an overlapped read, write and control request that the device leaves unanswered.
    struct CInFlight
    {
        OVERLAPPED read{}, write{}, control{};
        uint8_t in[64] = {};
        uint8_t out[4] = {1, 2, 3, 4};
        std::array<uint8_t, 8> setup = SetupPacket(kVendorIn, kImageKindRequest, 0, 2);
        uint8_t answer[2] = {};
    };
    void StartUnanswered(HANDLE h, CInFlight& f)
    {
        device.OnBulkOut([](const Bytes&) { return VUsb::BulkOutReply::Hold(); });
        device.OnControl([](const VUsb::SetupPacket&) { return VUsb::ControlReply::Hold(); });
        EXPECT_FALSE(ReadFile(h, f.in, sizeof f.in, nullptr, &f.read));
        EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
        EXPECT_FALSE(WriteFile(h, f.out, sizeof f.out, nullptr, &f.write));
        EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
        EXPECT_FALSE(DeviceIoControl(h, Driver::IOCTL_CONTROL_TRANSFER, f.setup.data(), 8, f.answer, 2, nullptr,
                                     &f.control));
        EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
        ASSERT_TRUE(device.WaitBulkOut(std::chrono::milliseconds(kLimit))) << "the write reached the device";
    }
    void ExpectEnded(HANDLE h, CInFlight& f, DWORD error)
    {
        for (OVERLAPPED* o : {&f.read, &f.write, &f.control}) {
            DWORD bytes = 0;
            EXPECT_FALSE(GetOverlappedResult(h, o, &bytes, TRUE));
            EXPECT_EQ(GetLastError(), error);
        }
    }

    VUsb::CEmulatedUsbDevice device{VirtualOrbit::IdentityShape()};
    std::string path;
};

} // namespace UsbDriverTests
