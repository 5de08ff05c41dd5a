// The bus driver against a real device on a real bus folder: transfers left in flight, control
// transfers, interrupt records, broken devices and the handle's end.
#include "platform/linux/tests/DriverTestSupport.h"

using namespace DriverTests;

namespace {

// The driver wakes its reader through eventfd_write. A thread that sets t_holdNextWake has its
// next wake held back until the test has closed the handle (or for at most 2 s), and a wake
// that then finds another descriptor under its number is counted.
thread_local bool t_holdNextWake = false;
// Tells the test that the marked thread has reached its wake and is being held there.
std::atomic<bool> g_wakeHeld{false};
// Set by the test once CloseHandle has returned; it lets the held wake go on.
std::atomic<bool> g_handleClosed{false};
// Wakes whose descriptor was closed, or led to another file, by the time they went on.
std::atomic<int> g_strayWakes{0};

} // namespace

// Takes the place of the C library's function for code linked into this test program, and keeps
// its contract: the 8-byte value is written whole and the result is 0, or -1 on failure.
extern "C" int eventfd_write(int fd, eventfd_t value)
{
    // Reading the flag also clears it, so one wake is held and the thread's later ones pass
    // straight through.
    if (std::exchange(t_holdNextWake, false)) {
        struct stat before = {};
        struct stat after = {};
        ::fstat(fd, &before);
        g_wakeHeld = true;
        // The limit keeps the test from locking up if closing the handle waits for this very call.
        const auto end = std::chrono::steady_clock::now() + 2s;
        while (!g_handleClosed && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(1ms);
        // Device and inode identify the file behind the number. A failing fstat means the
        // descriptor has been closed and counts as well.
        if (::fstat(fd, &after) != 0 || after.st_ino != before.st_ino || after.st_dev != before.st_dev)
            ++g_strayWakes;
    }
    return ::write(fd, &value, sizeof value) == ssize_t(sizeof value) ? 0 : -1;
}

// Fetching a write's result by polling must not use up its packet on the completion port: the
// packet still arrives, and just once.
TEST_F(BusDriver, WritePolledToCompletionStillQueuesOnePacket)
{
    device->OnBulkOut([](const Bytes&) { return VUsb::BulkOutReply::Hold(); });
    HANDLE h = OpenTied();
    const Bytes frame(18, 7);
    OVERLAPPED o{};
    DWORD n = 0;
    ASSERT_FALSE(WriteFile(h, frame.data(), DWORD(frame.size()), &n, &o));
    ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
    ASSERT_TRUE(device->WaitBulkOut(10s));
    // Still held by the device, so the poll must report it as incomplete and leave the OVERLAPPED
    // pending.
    EXPECT_FALSE(GetOverlappedResult(h, &o, &n, FALSE));
    EXPECT_EQ(GetLastError(), ERROR_IO_INCOMPLETE);
    EXPECT_FALSE(HasOverlappedIoCompleted(&o));
    device->ReleaseBulkOut();
    BOOL done = FALSE;
    // At most 2000 polls of 10 ms, so about 20 s before the test gives up.
    for (int polls = 0; !done && polls < 2000; ++polls) {
        done = GetOverlappedResult(h, &o, &n, FALSE);
        if (!done) {
            ASSERT_EQ(GetLastError(), ERROR_IO_INCOMPLETE);
            Sleep(10);
        }
    }
    ASSERT_TRUE(done);
    EXPECT_EQ(n, 18u);
    const Completion c = Take(port);
    EXPECT_TRUE(c.ok);
    EXPECT_EQ(c.overlapped, &o);
    EXPECT_EQ(c.bytes, 18u);
    // A second packet would show here; a null OVERLAPPED means the 20 ms passed without one.
    EXPECT_EQ(Take(port, 20).overlapped, nullptr);
}

// An overlapped write has no deadline. It stays pending while the device is silent, does not block
// reads, and ends when the handle is closed.
TEST_F(BusDriver, WriteTheDeviceNeverAnswersStaysInFlight)
{
    device->OnBulkOut([](const Bytes&) { return VUsb::BulkOutReply::Hold(); });
    HANDLE h = OpenTied();
    uint8_t byte = 1;
    OVERLAPPED o{};
    DWORD n;
    ASSERT_FALSE(WriteFile(h, &byte, 1, &n, &o));
    ASSERT_TRUE(device->WaitBulkOut(10s));
    // Nothing may arrive in 100 ms, neither a success nor an error.
    EXPECT_EQ(Take(port, 100).error, WAIT_TIMEOUT);
    EXPECT_FALSE(GetOverlappedResult(h, &o, &n, FALSE));
    EXPECT_EQ(GetLastError(), ERROR_IO_INCOMPLETE);
    // Reading goes on meanwhile.
    ASSERT_TRUE(device->SendBulkIn(Bytes{1}));
    uint8_t buffer[16];
    OVERLAPPED r{};
    // The result is not checked, because the data may be there already or come later. The port
    // gets a packet either way.
    ReadFile(h, buffer, sizeof buffer, &n, &r);
    const Completion c = Take(port);
    EXPECT_TRUE(c.ok);
    EXPECT_EQ(c.overlapped, &r);
    // Closing the handle ends the write (its OVERLAPPED must outlive it, as on Windows).
    Close(h);
    EXPECT_EQ(Take(port).overlapped, &o);
}

// The outcome of a transfer lies in its OVERLAPPED, so it can be fetched after the handle is gone:
// 18 bytes for the finished write, the abort for the read that closing cut off.
TEST_F(BusDriver, CompletedTransfersKeepTheirResultOnceTheHandleIsClosed)
{
    HANDLE h = Open();
    const Bytes frame(18, 3);
    std::vector<uint8_t> buffer(64);
    OVERLAPPED write{}, read{};
    DWORD n = 0;
    ASSERT_FALSE(WriteFile(h, frame.data(), DWORD(frame.size()), &n, &write));
    ASSERT_TRUE(GetOverlappedResult(h, &write, &n, TRUE));
    // The device sends no data, so this read is still waiting when the handle closes.
    ASSERT_FALSE(ReadFile(h, buffer.data(), DWORD(buffer.size()), &n, &read));
    Close(h);

    n = 0;
    EXPECT_TRUE(GetOverlappedResult(h, &write, &n, FALSE));
    EXPECT_EQ(n, 18u);
    // With the transfer over there is nothing to wait for, so both ways of asking must give the
    // same answer.
    for (const BOOL wait : {FALSE, TRUE}) {
        EXPECT_FALSE(GetOverlappedResult(h, &read, &n, wait));
        EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
    }
    // Only a wait for a transfer still in flight needs a live handle.
    OVERLAPPED inFlight{};
    // Made pending by hand, with no transfer behind it. Asking without a wait reads the mark alone
    // and says incomplete; waiting needs the handle and finds it closed.
    inFlight.Internal = STATUS_PENDING;
    EXPECT_FALSE(GetOverlappedResult(h, &inFlight, &n, FALSE));
    EXPECT_EQ(GetLastError(), ERROR_IO_INCOMPLETE);
    EXPECT_FALSE(GetOverlappedResult(h, &inFlight, &n, TRUE));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(BusDriver, BlockingWriteGivesUpAfterFiveSeconds)
{
    // The size picks the reply: the one-byte write is held and the four-byte one is accepted.
    device->OnBulkOut([](const Bytes& t) {
        return t.size() == 1 ? VUsb::BulkOutReply::Hold() : VUsb::BulkOutReply::Accept();
    });
    HANDLE h = Open(0);
    uint8_t bytes[4] = {1, 2, 3, 4};
    DWORD n = 99;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(WriteFile(h, bytes, 1, &n, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_SEM_TIMEOUT);
    // 100 ms below the 5 s limit, to allow for timer rounding.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 4900ms);
    device->ReleaseBulkOut();
    // The first write's late answer must not count for this one, which has to report its own 4
    // bytes.
    EXPECT_TRUE(WriteFile(h, bytes, 4, &n, nullptr));
    EXPECT_EQ(n, 4u);
}

TEST_F(BusDriver, ControlTransfersRoundTripStallAndTimeOut)
{
    std::atomic<bool> hold{false};
    device->OnControl([&](const VUsb::SetupPacket& s) {
        // exchange disarms the delay as it is used, so one request is answered after 5.5 s, past
        // the 5 s limit, and the next one at once.
        if (hold.exchange(false))
            return VUsb::ControlReply::Data({0x11, 0x22}, 5500ms);
        if (s.requestType == 0xC0 && s.request == 4)
            return VUsb::ControlReply::Data({0x86, 0x00, 0xFF, 0xFF}); // more than asked: cut
        if (s.requestType == 0x40)
            return VUsb::ControlReply::Data({});
        return VUsb::ControlReply::Stall();
    });
    HANDLE h = Open(0, GENERIC_READ);
    // The last two bytes are the length, low byte first: this asks for 2 bytes.
    uint8_t version[8] = {0xC0, 4, 0, 0, 0, 0, 2, 0};
    uint8_t out[255] = {};
    DWORD n = 0;
    ASSERT_TRUE(
        DeviceIoControl(h, ::Driver::IOCTL_CONTROL_TRANSFER, version, 8, out, sizeof out, &n, nullptr));
    // The device sent 4 bytes for the 2 requested; the rest must not reach the caller. The two
    // kept bytes, 0x86 and 0x00, make 134.
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(out[0] | (out[1] << 8), 134);

    uint8_t unknown[8] = {0xC0, 9, 0, 0, 0, 0, 2, 0};
    EXPECT_FALSE(
        DeviceIoControl(h, ::Driver::IOCTL_CONTROL_TRANSFER, unknown, 8, out, sizeof out, &n, nullptr));
    // The device stalls requests it does not know, and the caller sees that as a general failure.
    EXPECT_EQ(GetLastError(), ERROR_GEN_FAILURE);

    uint8_t noData[8] = {0x40, 1, 0, 0, 0, 0, 0, 0};
    EXPECT_TRUE(DeviceIoControl(h, ::Driver::IOCTL_CONTROL_TRANSFER, noData, 8, nullptr, 0, &n, nullptr));
    EXPECT_EQ(n, 0u);
    // Request type 0x40 goes to the device, and a length of 2 would need data sent along. That is
    // refused, whereas the same type with length 0 passes above.
    uint8_t outData[8] = {0x40, 1, 0, 0, 0, 0, 2, 0};
    EXPECT_FALSE(
        DeviceIoControl(h, ::Driver::IOCTL_CONTROL_TRANSFER, outData, 8, out, sizeof out, &n, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // A setup packet is 8 bytes, so 7 are refused.
    EXPECT_FALSE(
        DeviceIoControl(h, ::Driver::IOCTL_CONTROL_TRANSFER, version, 7, out, sizeof out, &n, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // An output buffer of 1 byte cannot take the 2 bytes the setup asks for.
    EXPECT_FALSE(DeviceIoControl(h, ::Driver::IOCTL_CONTROL_TRANSFER, version, 8, out, 1, &n, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);

    // An answer that comes too late fails the call; when it does come, it is not taken for
    // the answer to the next request.
    hold = true;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(
        DeviceIoControl(h, ::Driver::IOCTL_CONTROL_TRANSFER, version, 8, out, sizeof out, &n, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_SEM_TIMEOUT);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 4900ms);
    // Sent while the late answer is still about half a second away. That answer, 0x11 0x22, comes
    // first and must be swallowed; seeing 0x86 shows that this request got its own.
    ASSERT_TRUE(
        DeviceIoControl(h, ::Driver::IOCTL_CONTROL_TRANSFER, version, 8, out, sizeof out, &n, nullptr));
    EXPECT_EQ(out[0], 0x86);
}

TEST_F(BusDriver, InterruptRecordsSignalTheRegisteredEvent)
{
    HANDLE h = Open();
    // Auto-reset: one successful wait clears it, and being set twice in between still gives a
    // single wake.
    HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    handles.push_back(event);
    uint8_t record[16];
    DWORD n = 99;
    ASSERT_TRUE(
        DeviceIoControl(h, ::Driver::IOCTL_READ_INTERRUPT, nullptr, 0, record, sizeof record, &n, nullptr));
    // With no record waiting the call succeeds with 0 bytes; it does not block or fail.
    EXPECT_EQ(n, 0u);
    // The handle travels as 4 bytes, or zero-extended to 8 on a 64-bit system.
    const uint64_t value = reinterpret_cast<std::uintptr_t>(event);
    ASSERT_TRUE(DeviceIoControl(h, ::Driver::IOCTL_REGISTER_EVENT, const_cast<uint64_t*>(&value), 8, nullptr,
                                0, &n, nullptr));
    const uint32_t small = uint32_t(value);
    ASSERT_TRUE(DeviceIoControl(h, ::Driver::IOCTL_REGISTER_EVENT, const_cast<uint32_t*>(&small), 4, nullptr,
                                0, &n, nullptr));

    // The marks sit at opposite ends, so the comparison shows both the order and that the full 16
    // bytes arrive.
    std::array<uint8_t, 16> first{}, second{};
    first[0] = 1;
    second[15] = 2;
    ASSERT_TRUE(device->SendInterrupt(first));
    ASSERT_TRUE(device->SendInterrupt(second));
    EXPECT_EQ(WaitForSingleObject(event, kLimit), WAIT_OBJECT_0);
    // Both records wait in order, however often the event was set.
    for (const auto& expected : {first, second}) {
        // The event may be set before the second record is in, so its reading is tried again, up
        // to 2000 times with waits of 10 ms, instead of relying on one wake.
        for (int tries = 0; tries < 2000; ++tries) {
            ASSERT_TRUE(DeviceIoControl(h, ::Driver::IOCTL_READ_INTERRUPT, nullptr, 0, record, sizeof record,
                                        &n, nullptr));
            if (n)
                break;
            WaitForSingleObject(event, 10);
        }
        ASSERT_EQ(n, 16u);
        EXPECT_EQ(0, std::memcmp(record, expected.data(), 16));
    }
    ASSERT_TRUE(
        DeviceIoControl(h, ::Driver::IOCTL_READ_INTERRUPT, nullptr, 0, record, sizeof record, &n, nullptr));
    EXPECT_EQ(n, 0u);
    // One byte less than a record is refused, even though no record is waiting.
    EXPECT_FALSE(DeviceIoControl(h, ::Driver::IOCTL_READ_INTERRUPT, nullptr, 0, record, 15, &n, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);

    ASSERT_TRUE(DeviceIoControl(h, ::Driver::IOCTL_UNREGISTER_EVENT, const_cast<uint32_t*>(&small), 4,
                                nullptr, 0, &n, nullptr));
    // Clears a signal left over from the earlier records; otherwise the wait below could succeed
    // without a new one.
    ResetEvent(event);
    ASSERT_TRUE(device->SendInterrupt(first));
    EXPECT_EQ(WaitForSingleObject(event, 100), WAIT_TIMEOUT);

    // Not the value of an open handle, so registering it must fail at once and not when a record
    // arrives.
    const uint32_t bogus = 0x7FF0;
    EXPECT_FALSE(DeviceIoControl(h, ::Driver::IOCTL_REGISTER_EVENT, const_cast<uint32_t*>(&bogus), 4, nullptr,
                                 0, &n, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

// A packet that breaks the layout ends the whole connection: the waiting read fails as
// disconnected, and the device sees its host leave.
TEST_F(BusDriver, MalformedPacketClosesTheConnection)
{
    HANDLE h = OpenTied();
    uint8_t buffer[64];
    OVERLAPPED o{};
    DWORD n;
    ASSERT_FALSE(ReadFile(h, buffer, sizeof buffer, &n, &o));
    // An interrupt packet with 3 bytes where a record has 16.
    const uint8_t shortInterrupt[] = {0x84, 1, 2, 3};
    ASSERT_TRUE(device->SendRaw(shortInterrupt));
    const Completion c = Take(port);
    EXPECT_FALSE(c.ok);
    EXPECT_EQ(c.error, ERROR_DEVICE_NOT_CONNECTED);
    EXPECT_TRUE(device->WaitForNoHost(10s));
}

// The device is paused and sends no greeting, so the open must give up by itself after its 5 s
// limit.
TEST_F(BusDriver, DeviceThatNeverGreetsTimesTheOpenOut)
{
    device->Pause();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Open(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_SEM_TIMEOUT);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 4900ms);
}

// A frozen device: its node listens, takes no connections, and its backlog is full.
TEST(DriverOpen, DeviceWhoseBacklogIsFullTimesTheOpenOut)
{
    CTempBus bus;
    const std::string name = kControlClass + "#K3-FROZEN";
    const int node = VUsb::ListenNode(bus.Folder(), name);
    ASSERT_GE(node, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = bus.Folder() + "/" + name;
    // The added 1 copies the closing zero.
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    std::vector<int> waiting;
    for (int tries = 0; tries < 1000; ++tries) {
        // Non-blocking, so that a full backlog shows as EAGAIN instead of stopping the test here.
        // The sockets that got in are kept open to keep it full.
        const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK, 0);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ASSERT_EQ(errno, EAGAIN);
            ::close(fd);
            break;
        }
        waiting.push_back(fd);
    }

    std::promise<std::pair<HANDLE, DWORD>> result;
    auto opened = result.get_future();
    // Opened on another thread, so an open that never returns fails the test instead of hanging
    // it.
    std::thread opener([&] {
        HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                               FILE_FLAG_OVERLAPPED, nullptr);
        // The last error belongs to the thread, so it has to be read here and handed over with the
        // handle.
        result.set_value({h, GetLastError()});
    });
    const auto start = std::chrono::steady_clock::now();
    const bool came = opened.wait_for(std::chrono::milliseconds(kLimit)) == std::future_status::ready;
    const auto took = std::chrono::steady_clock::now() - start;
    ::close(node); // lets an open that still waits go
    // Joined before the assertions below: a failing ASSERT leaves the function, and destroying a
    // thread still joinable would end the program.
    opener.join();
    for (const int fd : waiting)
        ::close(fd);
    ASSERT_TRUE(came) << "the open waited for the device";
    EXPECT_EQ(opened.get(), std::make_pair(INVALID_HANDLE_VALUE, ERROR_SEM_TIMEOUT));
    EXPECT_GE(took, 4900ms);
}

// Two endings in turn: closing the handle sends the read's abort to the port, then closing the
// port releases a thread waiting on it, with no OVERLAPPED to report.
TEST_F(BusDriver, ClosingTheHandleAbortsItsTransfersAndClosingThePortWakesItsWaiter)
{
    HANDLE h = OpenTied();
    uint8_t buffer[64];
    OVERLAPPED o{};
    DWORD n;
    ASSERT_FALSE(ReadFile(h, buffer, sizeof buffer, &n, &o));
    Close(h);
    Completion c = Take(port);
    EXPECT_EQ(c.error, ERROR_OPERATION_ABORTED);
    EXPECT_EQ(c.overlapped, &o);

    std::thread waiter([&, p = port] { c = Take(p, INFINITE); });
    // Gives the waiter time to be inside its wait before the port closes.
    Sleep(50);
    Close(port);
    waiter.join();
    // c is written by the waiter and read here after the join, so the two do not overlap.
    EXPECT_EQ(c.error, ERROR_ABANDONED_WAIT_0);
    EXPECT_EQ(c.overlapped, nullptr);
}

// A call that wakes the reader while its handle is being closed: the wake is held back until
// the close is over, and must then still reach the handle's own descriptor (a closed one may
// already belong to another device).
TEST_F(BusDriver, WakeOfTheReaderNeverOutlivesTheHandlesDescriptors)
{
    g_wakeHeld = false;
    g_handleClosed = false;
    g_strayWakes = 0;
    // The request is never answered, so it is still in flight when the handle closes and the close
    // has to complete it.
    device->OnControl([](const VUsb::SetupPacket&) { return VUsb::ControlReply::Hold(); });
    HANDLE h = Open();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // This test closes the handle itself, so the fixture must not keep it for closing.
    std::erase(handles, h);
    OVERLAPPED o{}; // outlives the transfer: closing the handle completes it
    std::thread caller([&] {
        // The flag is per thread, so wakes sent by the closing thread are not held.
        t_holdNextWake = true;
        uint8_t setup[8] = {0xC0, 4, 0, 0, 0, 0, 2, 0};
        uint8_t out[2];
        DWORD n;
        EXPECT_FALSE(DeviceIoControl(h, ::Driver::IOCTL_CONTROL_TRANSFER, setup, 8, out, 2, &n, &o));
    });
    // From here on the call is known to stand inside its wake, so the close below really overlaps
    // it.
    ASSERT_TRUE(WaitUntil([] { return g_wakeHeld.load(); }));
    CloseHandle(h);
    g_handleClosed = true;
    caller.join();
    EXPECT_EQ(g_strayWakes, 0);
    EXPECT_TRUE(HasOverlappedIoCompleted(&o));
}

// A Unix socket address holds 108 bytes of path. The folder's 60 characters and the instance's 64
// exceed that by themselves, so both plugging the device and opening it must manage with a longer
// path.
TEST(DriverPaths, NodesBeyondTheSocketAddressLimitWork)
{
    CTempBus bus;
    const std::string folder = bus.Folder() + "/" + std::string(60, 'f');
    const std::string instance(64, 'i');
    VUsb::CVirtualDevice device(kControlClass, instance, {}, folder);
    ASSERT_TRUE(device.Plug());
    ASSERT_GT(device.Path().size(), 108u);
    HANDLE h = CreateFileA(device.Path().c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    CloseHandle(h);
    // Same class, instance and folder, hence the same node. Plugging it must fail and say why
    // while the first device is still there.
    VUsb::CVirtualDevice twin(kControlClass, instance, {}, folder);
    std::string why;
    EXPECT_FALSE(twin.Plug(&why)) << "a live node is not taken over";
    EXPECT_FALSE(why.empty());
}
