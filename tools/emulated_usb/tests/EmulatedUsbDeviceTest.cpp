// The emulated device as a plain libusb host meets it: the test bed is made before libusb
// starts, as libusb reads sysfs once.
#include "tools/emulated_usb/EmulatedUsbDevice.h"
#include "tools/emulated_usb/UsbTestbed.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <libusb.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

constexpr uint16_t kVendor = 0xF0A7;
constexpr unsigned kLimitMs = 10000; // generous: never a speed check
// Shape() leaves the endpoint addresses at their defaults, so these must agree with what CUsbShape
// gives. Bit 0x80 marks an in endpoint.
constexpr uint8_t kBulkIn = 0x81, kBulkOut = 0x02, kInterruptIn = 0x83;

// Looks at the condition before the clock, so one that already holds costs no wait. It gives up
// after 10 seconds and returns false, which the caller has to check.
template <class Condition> bool WaitUntil(Condition done)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLimitMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// The product id is written out again wherever a test opens the device, so the two must change
// together.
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
    // The order matters: the test bed exists and the device is plugged in before libusb starts and
    // reads sysfs. Each test then begins with the interface claimed, which already counts as one
    // granted claim.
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
        // A test that closes the handle itself sets it to null, so that it is not closed a second
        // time here. It is null as well when SetUp failed before opening it.
        if (handle) {
            libusb_release_interface(handle, 0);
            libusb_close(handle);
        }
        libusb_exit(context);
    }

    // One transfer on an endpoint of the shape: its libusb result.
    int Transfer(uint8_t endpoint)
    {
        // Three bytes make a short packet, so a bulk-out transfer ends with this one URB.
        uint8_t bytes[64] = {1, 2, 3};
        int done = 0;
        if (endpoint == kBulkOut)
            return libusb_bulk_transfer(handle, endpoint, bytes, 3, &done, kLimitMs);
        // The data is queued before the read starts, so a read on an endpoint that is not halted
        // has something to end it.
        if (endpoint == kBulkIn)
            device.SendBulkIn(std::vector<uint8_t>{4});
        else
            device.SendInterrupt({});
        return endpoint == kInterruptIn ? libusb_interrupt_transfer(handle, endpoint, bytes, 16, &done, kLimitMs)
                                        : libusb_bulk_transfer(handle, endpoint, bytes, sizeof bytes, &done, kLimitMs);
    }

    // A member of the fixture, so it is destroyed after TearDown has closed the handle and ended
    // libusb.
    VUsb::CEmulatedUsbDevice device{Shape()};
    libusb_context* context = nullptr;
    libusb_device_handle* handle = nullptr;
};

TEST_F(EmulatedUsbDeviceTest, CarriesBulkTransfersBothWays)
{
    // Sends each transfer back reversed. The handler calls into the device while its own transfer
    // is being answered, which works because handlers run without the device's lock.
    device.OnBulkOut([&](const std::vector<uint8_t>& transfer) {
        device.SendBulkIn(std::vector<uint8_t>(transfer.rbegin(), transfer.rend()));
        return VUsb::BulkOutReply::Accept();
    });
    uint8_t out[] = {1, 2, 3};
    int done = 0;
    ASSERT_EQ(libusb_bulk_transfer(handle, 0x02, out, sizeof out, &done, kLimitMs), 0);
    EXPECT_EQ(done, 3);
    // Far more room than the reply needs: the read ends because the device's transfer is complete,
    // not because the buffer is full.
    uint8_t in[0xC000];
    ASSERT_EQ(libusb_bulk_transfer(handle, 0x81, in, sizeof in, &done, kLimitMs), 0);
    ASSERT_EQ(done, 3);
    // 1, 2, 3 comes back as 3, 2, 1.
    EXPECT_EQ(in[0], 3);
    EXPECT_EQ(in[2], 1);
}

TEST_F(EmulatedUsbDeviceTest, EndsATransferOfWholePacketsOnlyAtItsZeroLengthPacket)
{
    std::vector<uint8_t> full(VUsb::kHighSpeedPacket * 2, 7);
    int done = 0;
    ASSERT_EQ(libusb_bulk_transfer(handle, 0x02, full.data(), int(full.size()), &done, kLimitMs), 0);
    // The host's own transfer has ended, but the device has seen two full packets and no end, so
    // it has nothing whole to give. Waiting 0 ms only asks what is there now.
    EXPECT_FALSE(device.WaitBulkOut(0ms)) << "no short packet: the transfer goes on";
    uint8_t tail[] = {9};
    ASSERT_EQ(libusb_bulk_transfer(handle, 0x02, tail, 1, &done, kLimitMs), 0);
    const auto joined = device.WaitBulkOut(std::chrono::milliseconds(kLimitMs));
    ASSERT_TRUE(joined) << device.BulkOutUrbs().size() << " URBs seen";
    // The full packets and the one-byte tail arrive as a single transfer.
    EXPECT_EQ(joined->size(), full.size() + 1);
}

TEST_F(EmulatedUsbDeviceTest, AnswersControlRequestsAndStallsWhatItRefuses)
{
    device.OnControl([](const VUsb::SetupPacket& setup) {
        return setup.request == 4 ? VUsb::ControlReply::Data({0x86, 0}) : VUsb::ControlReply::Stall();
    });
    uint8_t data[2] = {};
    // 0xC0 is a vendor request to the device that reads data. The result is the number of bytes
    // received, so 2 means the whole reply.
    EXPECT_EQ(libusb_control_transfer(handle, 0xC0, 4, 0, 0, data, 2, kLimitMs), 2);
    EXPECT_EQ(data[0], 0x86);
    // The handler refuses request 5, and libusb reports the stall as a pipe error.
    EXPECT_EQ(libusb_control_transfer(handle, 0xC0, 5, 0, 0, data, 2, kLimitMs), LIBUSB_ERROR_PIPE);
}

TEST_F(EmulatedUsbDeviceTest, RefusesASecondClaimWhileTheFirstHoldsTheInterface)
{
    // A second open of the node is a client of its own, so its claim competes with the one made in
    // SetUp.
    libusb_device_handle* second = libusb_open_device_with_vid_pid(context, kVendor, 0x0025);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(libusb_claim_interface(second, 0), LIBUSB_ERROR_BUSY);
    libusb_release_interface(handle, 0);
    EXPECT_EQ(libusb_claim_interface(second, 0), 0);
    libusb_release_interface(second, 0);
    libusb_close(second);
    // SetUp's claim and the second handle's later one make two granted; the attempt in between is
    // the one refused.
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
    // Joined before the handle is closed, so the unplug is over by then.
    unplug.join();
    libusb_close(handle);
    handle = nullptr;
}

// On USB a STALL handshake sets the endpoint's halt: the device answers every later transfer
// on it with a stall until CLEAR_FEATURE(ENDPOINT_HALT), across the host's closing and
// reopening; firmware that is wedged stalls again after the clear.
TEST_F(EmulatedUsbDeviceTest, KeepsAStalledEndpointHaltedUntilTheHostClearsIt)
{
    // The wedged case has to come last: it leaves bulk out halted for good, and a later case on
    // that endpoint could not recover.
    struct Case
    {
        const char* what;
        VUsb::EEndpoint endpoint;
        uint8_t address;
        bool sticks;
    } const cases[] = {
        {"bulk in", VUsb::EEndpoint::BulkIn, kBulkIn, false},
        {"bulk out", VUsb::EEndpoint::BulkOut, kBulkOut, false},
        {"interrupt in", VUsb::EEndpoint::InterruptIn, kInterruptIn, false},
        {"bulk out, wedged", VUsb::EEndpoint::BulkOut, kBulkOut, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        device.Halt(c.endpoint, c.sticks);
        EXPECT_EQ(Transfer(c.address), LIBUSB_ERROR_PIPE);
        // The host lets go and opens the node afresh, which makes it a new client. The halt
        // belongs to the device and must outlast that.
        libusb_release_interface(handle, 0);
        libusb_close(handle);
        handle = libusb_open_device_with_vid_pid(context, kVendor, 0x0025);
        ASSERT_NE(handle, nullptr);
        ASSERT_EQ(libusb_claim_interface(handle, 0), 0);
        EXPECT_EQ(Transfer(c.address), LIBUSB_ERROR_PIPE) << "still halted after the host reopened it";
        EXPECT_EQ(libusb_clear_halt(handle, c.address), 0);
        // The clear itself succeeds in each case. Only the next transfer shows whether the
        // firmware was wedged.
        EXPECT_EQ(Transfer(c.address), c.sticks ? LIBUSB_ERROR_PIPE : 0);
        EXPECT_EQ(device.Halted(c.endpoint), c.sticks);
    }
    // One clear for each case, counting the wedged one that did not help.
    EXPECT_EQ(device.ClearedHalts(), int(std::size(cases)));
}

// usbfs's poll on a disconnected device's node reports POLLERR and POLLHUP; libusb takes
// POLLERR as the disconnect, reaps what is left and stops polling the node.
TEST_F(EmulatedUsbDeviceTest, TheNodePollsAsUsbfsDoesIdlePluggedAndUnplugged)
{
    // Opened directly, past libusb, to see the bare poll result. O_NOCTTY is needed because the
    // node is a terminal, which could otherwise become the process's controlling one.
    const int fd = ::open(device.NodeFile().c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    ASSERT_GE(fd, 0) << device.NodeFile() << ": " << std::strerror(errno);
    pollfd plugged{fd, POLLOUT, 0};
    // With a timeout of 0, poll returns 0 when no event is set: the terminal's output is stopped,
    // so POLLOUT is off.
    EXPECT_EQ(::poll(&plugged, 1, 0), 0) << "nothing to reap: the node sleeps";
    device.Unplug();
    pollfd gone{fd, POLLOUT, 0};
    EXPECT_EQ(::poll(&gone, 1, 0), 1);
    // Both bits must be set, so the masked value is compared with the pair and not just tested for
    // being non-zero.
    EXPECT_EQ(gone.revents & (POLLERR | POLLHUP), POLLERR | POLLHUP) << "revents 0x" << std::hex << gone.revents;
    ::close(fd);
    libusb_close(handle);
    handle = nullptr;
}

// The kernel releases a client's claim and kills its URBs when it closes the node; the device
// itself never hears of claims.
TEST_F(EmulatedUsbDeviceTest, AClosedHostLosesItsClaimAtOnceAndTheDeviceNeverKnew)
{
    int told = 0;
    device.OnHostEvent([&](VUsb::HostEvent) { ++told; });
    std::vector<std::string> notes;
    // The notes may arrive on another thread than the test's, so the list is guarded on both
    // sides.
    std::mutex notesMu;
    device.OnKernelNote([&](const std::string& note) {
        std::lock_guard lock(notesMu);
        notes.push_back(note);
    });
    uint8_t in[64];
    libusb_transfer* read = libusb_alloc_transfer(0);
    // The callback does nothing, as the test looks at the device's side and not at how the read
    // ends.
    libusb_fill_bulk_transfer(read, handle, kBulkIn, in, sizeof in, [](libusb_transfer*) {}, nullptr, 0);
    ASSERT_EQ(libusb_submit_transfer(read), 0);
    ASSERT_TRUE(device.HasHost());
    libusb_close(handle); // without releasing, the read still in flight
    handle = nullptr;
    EXPECT_TRUE(WaitUntil([&] { return !device.HasHost(); })) << "the claim went with the client";
    EXPECT_TRUE(device.WaitForNoUrbs(std::chrono::milliseconds(kLimitMs))) << "and its URBs";
    libusb_free_transfer(read);
    EXPECT_EQ(told, 0);
    std::lock_guard lock(notesMu);
    // Exactly one note: the claim from SetUp came before the callback was set, and no release was
    // asked for, so only the closing is told.
    EXPECT_EQ(notes, std::vector<std::string>{"a host closed the node: its claim is released"});
}

// Pairs the status a URB ends with in the kernel with what libusb should make of it.
struct CReadEnd
{
    int status;
    libusb_transfer_status seen;
};

// A cancelled URB gives back what it had received of an unfinished transfer, and the next
// URB takes the rest: one device transfer split across two reads, as a real kernel may.
TEST_F(EmulatedUsbDeviceTest, ACancelledUrbKeepsWhatItReceivedAndTheNextTakesTheRest)
{
    // The callback sets `done` last, so whoever sees it true can read the status and length.
    struct CRead
    {
        std::atomic<bool> done{false};
        libusb_transfer_status status{};
        int length = 0;
    };
    // Both reads use this buffer one after the other. The test checks their lengths and statuses,
    // not the bytes.
    uint8_t buffer[0xC000];
    auto read = [&](CRead& r) {
        libusb_transfer* t = libusb_alloc_transfer(0);
        libusb_fill_bulk_transfer(
            t, handle, kBulkIn, buffer, sizeof buffer,
            [](libusb_transfer* done) {
                auto* r = static_cast<CRead*>(done->user_data);
                r->status = done->status;
                r->length = done->actual_length;
                r->done = true;
            },
            &r, 0);
        EXPECT_EQ(libusb_submit_transfer(t), 0);
        return t;
    };
    // The callback runs inside libusb's event handling, so this thread has to drive it for the
    // read to finish.
    auto until = [&](CRead& r) {
        while (!r.done)
            libusb_handle_events_completed(context, nullptr);
    };
    CRead first, second;
    libusb_transfer* t1 = read(first);
    // One full packet, marked as not the last part: the waiting URB takes it and stays unanswered.
    ASSERT_TRUE(device.SendBulkInPart(std::vector<uint8_t>(VUsb::kHighSpeedPacket, 7), false));
    EXPECT_FALSE(device.SendBulkInPart(std::vector<uint8_t>(3, 7), false)) << "a short packet ends a transfer";
    ASSERT_EQ(libusb_cancel_transfer(t1), 0);
    until(first);
    EXPECT_EQ(first.status, LIBUSB_TRANSFER_CANCELLED);
    // The cancelled read still reports the packet it had taken.
    EXPECT_EQ(first.length, int(VUsb::kHighSpeedPacket));
    libusb_transfer* t2 = read(second);
    ASSERT_TRUE(device.SendBulkInPart(std::vector<uint8_t>(3, 8), true));
    until(second);
    EXPECT_EQ(second.status, LIBUSB_TRANSFER_COMPLETED);
    // Only the last 3 bytes: the packet given to the first read is not sent again.
    EXPECT_EQ(second.length, 3);
    libusb_free_transfer(t1);
    libusb_free_transfer(t2);
}

// Host controllers end the transfers in flight at an unplug in their own ways.
TEST_F(EmulatedUsbDeviceTest, EndsTheUrbsInFlightAtAnUnplugAsTheHostControllerSays)
{
    const CReadEnd cases[] = {{-ESHUTDOWN, LIBUSB_TRANSFER_NO_DEVICE},
                              {-EPROTO, LIBUSB_TRANSFER_ERROR},
                              {-ETIME, LIBUSB_TRANSFER_ERROR}};
    for (const CReadEnd& c : cases) {
        SCOPED_TRACE(c.status);
        // The first round uses the handle from SetUp. Each round ends with the device unplugged
        // and the handle null, so the later ones plug it in and claim it again.
        if (!handle) {
            ASSERT_TRUE(device.Plug());
            // libusb may notice the new device a little after Plug returns, so the open is tried
            // until it works.
            ASSERT_TRUE(WaitUntil([&] {
                handle = libusb_open_device_with_vid_pid(context, kVendor, 0x0025);
                return handle != nullptr;
            }));
            ASSERT_EQ(libusb_claim_interface(handle, 0), 0);
        }
        // -1 stands for no result yet, as libusb's transfer statuses start at 0.
        std::atomic<int> seen{-1};
        uint8_t in[64];
        libusb_transfer* t = libusb_alloc_transfer(0);
        libusb_fill_bulk_transfer(
            t, handle, kBulkIn, in, sizeof in,
            [](libusb_transfer* done) { static_cast<std::atomic<int>*>(done->user_data)->store(done->status); }, &seen,
            0);
        ASSERT_EQ(libusb_submit_transfer(t), 0);
        // Waits until the device holds the URB. Otherwise the unplug could come first and there
        // would be nothing in flight to end.
        ASSERT_TRUE(WaitUntil([&] { return !device.WaitForNoUrbs(0ms); }));
        // Set before the unplug, which is when the status is used.
        device.EndUrbsAtUnplugWith(c.status);
        device.Unplug();
        while (seen < 0)
            libusb_handle_events_completed(context, nullptr);
        EXPECT_EQ(seen, c.seen);
        // Freed only after its callback has run, when libusb is done with it.
        libusb_free_transfer(t);
        libusb_close(handle);
        handle = nullptr;
    }
}

// A device that goes while its old clients still call: they are answered "no device", and
// nothing runs on the device that went (AddressSanitizer watches).
TEST_F(EmulatedUsbDeviceTest, ADeviceThatWentAnswersItsOldClientsNoDevice)
{
    libusb_close(handle);
    handle = nullptr;
    // Held by pointer so that it can be destroyed in the middle of the test. The 3 is the port by
    // which it is found below.
    auto other = std::make_unique<VUsb::CEmulatedUsbDevice>(Shape(), 3);
    ASSERT_TRUE(other->Plug());
    libusb_device_handle* h = nullptr;
    // Both devices have the same vendor and product ids, so the port number tells them apart.
    ASSERT_TRUE(WaitUntil([&] {
        libusb_device** list = nullptr;
        const ssize_t n = libusb_get_device_list(context, &list);
        for (ssize_t i = 0; i < n && !h; ++i)
            if (libusb_get_port_number(list[i]) == 3)
                libusb_open(list[i], &h);
        // Also drops the list's references to the devices; the opened handle keeps its own.
        libusb_free_device_list(list, 1);
        return h != nullptr;
    }));
    std::atomic<bool> stop{false};
    std::atomic<int> answered{0};
    std::thread caller([&] {
        uint8_t data[2];
        while (!stop) {
            // Any result but "no device" counts as an answer, a stall included.
            const int rc = libusb_control_transfer(h, 0xC0, 4, 0, 0, data, 2, 200);
            if (rc == LIBUSB_ERROR_NO_DEVICE)
                break;
            ++answered;
        }
    });
    // More than five answers show that requests are flowing before the device is destroyed, so the
    // destruction falls among them.
    ASSERT_TRUE(WaitUntil([&] { return answered > 5; }));
    other.reset(); // while the caller's requests keep coming
    stop = true;
    caller.join();
    uint8_t data[2];
    // One more call after the device object is gone: the old client must still get an answer, and
    // the same one.
    EXPECT_EQ(libusb_control_transfer(h, 0xC0, 4, 0, 0, data, 2, 200), LIBUSB_ERROR_NO_DEVICE);
    libusb_close(h);
}

// The test bed's folder goes when the process that made it ends.
TEST(UsbTestbed, LeavesNoFolderBehindWhenItsProcessEnds)
{
    // The test plays two parts. With this variable set it is the child: it writes its test bed's
    // folder to the named file and returns, so that the process ends normally and the static
    // holder is destroyed.
    if (const char* child = std::getenv("ORBIT_TESTBED_CHILD")) {
        std::FILE* out = std::fopen(child, "w");
        std::fprintf(out, "%s\n", VUsb::UsbTestbedRoot().c_str());
        std::fclose(out);
        return;
    }
    const std::string rootFile = ::testing::TempDir() + "testbed-root";
    // The same test in a process of its own, which makes a test bed and ends.
    std::string self = std::filesystem::read_symlink("/proc/self/exe");
    // Keeps the child to this one test.
    std::string filter = "--gtest_filter=UsbTestbed.LeavesNoFolderBehindWhenItsProcessEnds";
    std::string child = "ORBIT_TESTBED_CHILD=" + rootFile;
    // Built before the fork, so that the child has nothing to do but exec. The array holds bare
    // pointers into `environ` and `child` and must end with a null.
    std::vector<char*> env;
    for (char** e = environ; *e; ++e)
        env.push_back(*e);
    env.push_back(child.data());
    env.push_back(nullptr);
    char* argv[] = {self.data(), filter.data(), nullptr};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execve(self.c_str(), argv, env.data());
        ::_exit(127);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // An exec that failed shows up here as exit code 127.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::string root;
    std::ifstream(rootFile) >> root;
    // Removed before the checks, so the file does not stay behind when one of them fails.
    std::filesystem::remove(rootFile);
    // Without this, a child that wrote no path would pass the next check, since an empty path does
    // not exist either.
    ASSERT_FALSE(root.empty());
    EXPECT_FALSE(std::filesystem::exists(root)) << root << " was left behind";
}

} // namespace
