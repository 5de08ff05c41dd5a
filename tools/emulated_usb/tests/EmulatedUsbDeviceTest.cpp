// The emulated device as a plain libusb host meets it: the test bed is made before libusb
// starts, as libusb reads sysfs once.
#include "tools/emulated_usb/EmulatedUsbDevice.h"
#include "tools/emulated_usb/UsbTestbed.h"

#include <gtest/gtest.h>
#include <libusb.h>

namespace {

using namespace std::chrono_literals;

constexpr uint16_t kVendor = 0xF0A7;
constexpr unsigned kLimitMs = 10000; // generous: never a speed check

VUsb::CUsbShape Shape()
{
    VUsb::CUsbShape shape;
    shape.vendorId = kVendor;
    shape.productId = 0x0025;
    shape.manufacturerIndex = 1;
    shape.productIndex = 2;
    shape.serialIndex = 3;
    shape.interfaceIndex = 4;
    return shape;
}

class EmulatedUsbDeviceTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        VUsb::UsbTestbed();
        std::string error;
        ASSERT_TRUE(device.Plug(&error)) << error;
        ASSERT_EQ(libusb_init(&context), 0);
        handle = libusb_open_device_with_vid_pid(context, kVendor, 0x0025);
        ASSERT_NE(handle, nullptr);
        ASSERT_EQ(libusb_claim_interface(handle, 0), 0);
    }
    void TearDown() override
    {
        if (handle) {
            libusb_release_interface(handle, 0);
            libusb_close(handle);
        }
        libusb_exit(context);
    }

    VUsb::CEmulatedUsbDevice device{Shape()};
    libusb_context* context = nullptr;
    libusb_device_handle* handle = nullptr;
};

TEST_F(EmulatedUsbDeviceTest, CarriesBulkTransfersBothWays)
{
    device.OnBulkOut([&](const std::vector<uint8_t>& transfer) {
        device.SendBulkIn(std::vector<uint8_t>(transfer.rbegin(), transfer.rend()));
        return VUsb::BulkOutReply::Accept();
    });
    uint8_t out[] = {1, 2, 3};
    int done = 0;
    ASSERT_EQ(libusb_bulk_transfer(handle, 0x02, out, sizeof out, &done, kLimitMs), 0);
    EXPECT_EQ(done, 3);
    uint8_t in[0xC000];
    ASSERT_EQ(libusb_bulk_transfer(handle, 0x81, in, sizeof in, &done, kLimitMs), 0);
    ASSERT_EQ(done, 3);
    EXPECT_EQ(in[0], 3);
    EXPECT_EQ(in[2], 1);
}

TEST_F(EmulatedUsbDeviceTest, EndsATransferOfWholePacketsOnlyAtItsZeroLengthPacket)
{
    std::vector<uint8_t> full(VUsb::kHighSpeedPacket * 2, 7);
    int done = 0;
    ASSERT_EQ(libusb_bulk_transfer(handle, 0x02, full.data(), int(full.size()), &done, kLimitMs), 0);
    EXPECT_FALSE(device.WaitBulkOut(0ms)) << "no short packet: the transfer goes on";
    uint8_t tail[] = {9};
    ASSERT_EQ(libusb_bulk_transfer(handle, 0x02, tail, 1, &done, kLimitMs), 0);
    const auto joined = device.WaitBulkOut(std::chrono::milliseconds(kLimitMs));
    ASSERT_TRUE(joined) << device.BulkOutUrbs().size() << " URBs seen";
    EXPECT_EQ(joined->size(), full.size() + 1);
}

TEST_F(EmulatedUsbDeviceTest, AnswersControlRequestsAndStallsWhatItRefuses)
{
    device.OnControl([](const VUsb::SetupPacket& setup) {
        return setup.request == 4 ? VUsb::ControlReply::Data({0x86, 0}) : VUsb::ControlReply::Stall();
    });
    uint8_t data[2] = {};
    EXPECT_EQ(libusb_control_transfer(handle, 0xC0, 4, 0, 0, data, 2, kLimitMs), 2);
    EXPECT_EQ(data[0], 0x86);
    EXPECT_EQ(libusb_control_transfer(handle, 0xC0, 5, 0, 0, data, 2, kLimitMs), LIBUSB_ERROR_PIPE);
}

TEST_F(EmulatedUsbDeviceTest, RefusesASecondClaimWhileTheFirstHoldsTheInterface)
{
    libusb_device_handle* second = libusb_open_device_with_vid_pid(context, kVendor, 0x0025);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(libusb_claim_interface(second, 0), LIBUSB_ERROR_BUSY);
    libusb_release_interface(handle, 0);
    EXPECT_EQ(libusb_claim_interface(second, 0), 0);
    libusb_release_interface(second, 0);
    libusb_close(second);
    EXPECT_EQ(device.GrantedCount(), 2);
    EXPECT_EQ(device.BusyCount(), 1);
}

TEST_F(EmulatedUsbDeviceTest, UnplugEndsATransferInFlightAsNoDevice)
{
    uint8_t in[64];
    int done = 0;
    std::thread unplug([&] {
        // The read is in flight or about to be: either way it ends for want of the device.
        device.Unplug();
    });
    EXPECT_EQ(libusb_bulk_transfer(handle, 0x81, in, sizeof in, &done, kLimitMs), LIBUSB_ERROR_NO_DEVICE);
    unplug.join();
    libusb_close(handle);
    handle = nullptr;
}

} // namespace
