// The bus driver against a real device on a real bus folder: opening, reading, writing.
#include "platform/linux/tests/DriverTestSupport.h"

using namespace DriverTests;

TEST_F(BusDriver, OpeningAnAbsentNodeFailsWithFileNotFound)
{
    // The device keeps its path after Unplug, so this open uses the right name for a node that has
    // gone.
    device->Unplug();
    EXPECT_EQ(Open(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    // A name that never had a node must give the same error as one whose device was unplugged.
    EXPECT_EQ(
        CreateFileA((bus.Folder() + "/nothing").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
        INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(BusDriver, DeviceHeldByAnotherHandleAnswersAccessDenied)
{
    HANDLE first = Open();
    ASSERT_NE(first, INVALID_HANDLE_VALUE);
    // The second open asks for the same access while first is still held, so it is refused rather
    // than left to wait.
    EXPECT_EQ(Open(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    // One open has been refused so far, so the device's own count shows that it was asked and
    // answered busy.
    EXPECT_EQ(device->BusyCount(), 1);
    // Closing the holder frees the device at once, whether or not it has noticed yet.
    Close(first);
    EXPECT_NE(Open(), INVALID_HANDLE_VALUE);

    device->SetHoldBusy(true);
    // DropHost ends the connection of the handle opened just above. With hold-busy set, the next
    // open is still refused with the error a real holder would cause.
    device->DropHost();
    EXPECT_EQ(Open(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

// The device has not yet read the hang-up of its held connection when the next host comes.
TEST_F(BusDriver, StaleConnectionThatHungUpDoesNotHoldTheDevice)
{
    HANDLE first = Open();
    ASSERT_NE(first, INVALID_HANDLE_VALUE);
    // Pause has to come before Close. A running device could read the hang-up first, and the stale
    // connection this test needs would not exist.
    device->Pause();
    Close(first);
    std::atomic<HANDLE> second{nullptr};
    // The open may wait for the paused device, so it runs on its own thread and leaves this one
    // free to call Resume. Open also appends to the fixture's unguarded handle list, so nothing
    // here may touch that list before the join.
    std::thread opener([&] { second = Open(); });
    std::this_thread::sleep_for(50ms); // let the open reach the device's backlog
    device->Resume();
    opener.join();
    EXPECT_NE(second.load(), INVALID_HANDLE_VALUE);
    // A count of 0 shows that the second open was not refused on the way. The two grants are first
    // and second.
    EXPECT_EQ(device->BusyCount(), 0);
    EXPECT_EQ(device->GrantedCount(), 2);
}

TEST_F(BusDriver, CapabilityQueryHandleAnswersTheHelloFields)
{
    // The handle asks for read access only, which is what the refused WriteFile further down
    // depends on.
    HANDLE h = Open(0, GENERIC_READ);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    char text[255];
    DWORD n = 0;
    ASSERT_TRUE(
        DeviceIoControl(h, ::Driver::IOCTL_GET_IDENTIFICATION, nullptr, 0, text, sizeof text, &n, nullptr));
    // The text is built from n, so the count must leave out a terminator: QUELTUSB has to give 8,
    // and a counted zero byte would make the strings differ.
    EXPECT_EQ(std::string(text, n), "QUELTUSB");
    struct Case
    {
        DWORD code;
        DWORD size;
        uint16_t expected;
    };
    // The expected numbers are those SetUp puts in the hello: manufacturer 1, product 2, kind 4,
    // interface 3. The third string index is not set there and must read as 0.
    for (const Case c :
         {Case{::Driver::IOCTL_GET_MANUFACTURER_INDEX, 1, 1}, Case{::Driver::IOCTL_GET_PRODUCT_INDEX, 1, 2},
          Case{::Driver::IOCTL_GET_THIRD_STRING_INDEX, 1, 0}, Case{::Driver::IOCTL_GET_KIND_INDEX, 1, 4},
          Case{::Driver::IOCTL_GET_INTERFACE_NUMBER, 2, 3}}) {
        // The filler tells an answer of 0 from a byte that was not written. The buffer has room
        // for 2 bytes in each case, so n must come from the field's size and not from the
        // buffer's.
        uint8_t out[2] = {0xEE, 0xEE};
        ASSERT_TRUE(DeviceIoControl(h, c.code, nullptr, 0, out, sizeof out, &n, nullptr))
            << std::hex << c.code;
        EXPECT_EQ(n, c.size);
        // Two-byte answers have the low byte first: interface 3 arrives as 03 00, and 3 | (0 << 8)
        // is 3.
        EXPECT_EQ(c.size == 1 ? out[0] : out[0] | (out[1] << 8), c.expected) << std::hex << c.code;
    }
    EXPECT_FALSE(DeviceIoControl(h, 0x222FF0, nullptr, 0, text, sizeof text, &n, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
    // A read-only handle writes nothing.
    EXPECT_FALSE(WriteFile(h, text, 1, &n, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    Close(h);

    // The first handle had to be closed before this point, since a held device refuses a second
    // open. The new hello is set before the next open, whose handle must answer with the new text.
    VUsb::Hello other;
    other.identification = "OTHERDRV";
    device->SetHello(other);
    h = Open(0, GENERIC_READ);
    ASSERT_TRUE(
        DeviceIoControl(h, ::Driver::IOCTL_GET_IDENTIFICATION, nullptr, 0, text, sizeof text, &n, nullptr));
    EXPECT_EQ(std::string(text, n), "OTHERDRV");
}

TEST_F(BusDriver, EachReadTakesOneBulkInTransferInOrder)
{
    HANDLE h = OpenTied();
    ASSERT_TRUE(device->WaitForHost(10s));
    ASSERT_TRUE(device->SendBulkIn(Bytes{1, 2, 3}));
    // This transfer fills the read buffer exactly. The 3-byte one before it leaves room for 49149
    // bytes more, so a driver that joined transfers would report a wrong count for the first read.
    ASSERT_TRUE(device->SendBulkIn(Bytes(0xC000, 0x5A)));

    std::vector<uint8_t> buffer(0xC000);
    OVERLAPPED o{};
    DWORD n = 0;
    // Data that came before the read: the read may complete at once, and still queues a packet.
    for (const std::size_t expected : {std::size_t(3), std::size_t(0xC000)}) {
        // The same OVERLAPPED may be cleared and used again only because Take has already returned
        // the packet of the read before.
        o = {};
        const BOOL at_once = ReadFile(h, buffer.data(), DWORD(buffer.size()), &n, &o);
        ASSERT_TRUE(at_once || GetLastError() == ERROR_IO_PENDING);
        const Completion c = Take(port);
        ASSERT_TRUE(c.ok) << c.error;
        EXPECT_EQ(c.overlapped, &o);
        EXPECT_EQ(c.key, 5u);
        EXPECT_EQ(c.bytes, expected);
    }
    EXPECT_EQ(buffer[0], 0x5A);
    // A read waiting for data.
    o = {};
    ASSERT_FALSE(ReadFile(h, buffer.data(), DWORD(buffer.size()), &n, &o));
    ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
    // Asked without waiting, a read still in flight reports that it is incomplete. Asked again
    // after the packet was taken, the same OVERLAPPED still holds the result.
    EXPECT_FALSE(GetOverlappedResult(h, &o, &n, FALSE));
    EXPECT_EQ(GetLastError(), ERROR_IO_INCOMPLETE);
    ASSERT_TRUE(device->SendBulkIn(Bytes{9, 8}));
    const Completion c = Take(port);
    ASSERT_TRUE(c.ok);
    EXPECT_EQ(c.bytes, 2u);
    EXPECT_TRUE(GetOverlappedResult(h, &o, &n, TRUE));
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(buffer[0], 9);
    // Exactly one packet per transfer.
    EXPECT_FALSE(Take(port, 20).overlapped);
}

// However much bulk-in waits unread, answers, interrupt records and the hang-up come through.
// The backlog keeps the first transfers in order and drops those that come past its bound.
TEST_F(BusDriver, UnreadBulkInHoldsUpNoOtherPipe)
{
    // The held reply keeps the write unanswered until ReleaseBulkOut, so its answer is sent behind
    // the whole flood of bulk-in data.
    device->OnBulkOut([](const Bytes&) { return VUsb::BulkOutReply::Hold(); });
    device->OnControl([](const VUsb::SetupPacket&) { return VUsb::ControlReply::Data({0x86, 0x00}); });
    HANDLE h = OpenTied();
    HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    handles.push_back(event);
    // The register call takes the event as a 4-byte number, so the handle value is narrowed before
    // its address is passed.
    const uint32_t eventValue = uint32_t(reinterpret_cast<std::uintptr_t>(event));
    DWORD n;
    ASSERT_TRUE(DeviceIoControl(h, ::Driver::IOCTL_REGISTER_EVENT, const_cast<uint32_t*>(&eventValue), 4,
                                nullptr, 0, &n, nullptr));
    const Bytes frame(18, 0x42);
    OVERLAPPED write{};
    ASSERT_FALSE(WriteFile(h, frame.data(), DWORD(frame.size()), &n, &write));
    ASSERT_TRUE(device->WaitBulkOut(10s));

    // More whole transfers than the backlog holds, then the write's answer and a record.
    constexpr int kTransfers = 300;
    const std::array<uint8_t, 16> record{7};
    // Sends can wait for the host, so they run beside the test. Each transfer is filled with its
    // index modulo 256, so number 257 carries 1, and the reads below check the order by that byte.
    std::thread flood([&] {
        for (int i = 0; i < kTransfers; ++i)
            if (!device->SendBulkIn(Bytes(VUsb::kMaxTransfer, uint8_t(i))))
                return;
        device->SendInterrupt(record);
        device->ReleaseBulkOut();
    });
    const Completion written = Take(port);
    // The thread must be joined before FAIL returns, because destroying a joinable std::thread
    // ends the program. Dropping the host first lets a waiting send return, so that the join can
    // finish.
    if (written.overlapped != &write) {
        device->DropHost(); // ends the sends that wait for the host
        flood.join();
        FAIL() << "the write's answer never came";
    }
    flood.join();
    EXPECT_TRUE(written.ok);
    EXPECT_EQ(written.bytes, 18u);
    ASSERT_EQ(WaitForSingleObject(event, kLimit), WAIT_OBJECT_0);
    uint8_t got[16];
    ASSERT_TRUE(DeviceIoControl(h, ::Driver::IOCTL_READ_INTERRUPT, nullptr, 0, got, sizeof got, &n, nullptr));
    EXPECT_EQ(n, 16u);
    EXPECT_EQ(got[0], 7);
    // The last two bytes are the length, low byte first: 2, the size of version. The bulk-in data
    // is still unread here, so this request has to pass it.
    uint8_t setup[8] = {0xC0, 4, 0, 0, 0, 0, 2, 0};
    uint8_t version[2] = {};
    ASSERT_TRUE(
        DeviceIoControl(h, ::Driver::IOCTL_CONTROL_TRANSFER, setup, 8, version, sizeof version, &n, nullptr));
    EXPECT_EQ(version[0], 0x86);

    std::vector<uint8_t> buffer(VUsb::kMaxTransfer);
    OVERLAPPED read{};
    int kept = 0;
    // A read that succeeds at once takes one kept transfer, and its packet is still collected from
    // the port. The first read that has to wait shows that the backlog is empty. With 250 kept,
    // reads 0 to 249 succeed, read 250 waits, and kept is 250.
    for (;; ++kept) {
        read = {};
        if (!ReadFile(h, buffer.data(), DWORD(buffer.size()), &n, &read)) {
            ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
            break;
        }
        ASSERT_EQ(Take(port).overlapped, &read);
        ASSERT_EQ(buffer[0], uint8_t(kept)) << "transfers are kept in order";
    }
    // The bound is checked only as a range: at least 200 transfers are kept, and fewer than the
    // 300 sent, so some were dropped.
    EXPECT_GE(kept, 200);
    EXPECT_LT(kept, kTransfers);
    Close(h); // ends the read that waits, while its OVERLAPPED lives
    EXPECT_EQ(Take(port).overlapped, &read);
}

TEST_F(BusDriver, UnplugReachesTransfersWhateverTheUnreadBulkIn)
{
    device->OnBulkOut([](const Bytes&) { return VUsb::BulkOutReply::Hold(); });
    HANDLE h = OpenTied();
    const Bytes frame(18, 0x42);
    OVERLAPPED write{};
    DWORD n;
    ASSERT_FALSE(WriteFile(h, frame.data(), DWORD(frame.size()), &n, &write));
    ASSERT_TRUE(device->WaitBulkOut(10s));
    std::promise<void> sent;
    auto flooded = sent.get_future();
    std::thread flood([&] {
        for (int i = 0; i < 300; ++i)
            if (!device->SendBulkIn(Bytes(VUsb::kMaxTransfer, uint8_t(i))))
                break;
        sent.set_value();
    });
    // The result is ignored on purpose: whether the flood has finished or is stuck in a send, the
    // unplug follows. The limit only keeps a stuck flood from blocking the test before Unplug can
    // free it.
    flooded.wait_for(std::chrono::milliseconds(kLimit));
    device->Unplug(); // also ends sends that wait for the host
    flood.join();
    const Completion c = Take(port);
    // The write is the only transfer this test started, so the one packet must be its own, failed
    // by the removal.
    EXPECT_EQ(c.overlapped, &write);
    EXPECT_EQ(c.error, ERROR_DEVICE_NOT_CONNECTED);
}

TEST_F(BusDriver, TransferLongerThanTheReadBufferReportsMoreData)
{
    HANDLE h = Open(0);
    ASSERT_TRUE(device->WaitForHost(10s));
    ASSERT_TRUE(device->SendBulkIn(Bytes{1, 2, 3, 4, 5}));
    uint8_t buffer[3];
    DWORD n = 0;
    // The handle is not overlapped, so the call itself waits and reports. Of the 5 bytes sent, 3
    // fit: the read fails with more data, yet n still counts the 3.
    EXPECT_FALSE(ReadFile(h, buffer, sizeof buffer, &n, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
    EXPECT_EQ(n, 3u);
}

TEST_F(BusDriver, WriteCompletesWhenTheDeviceAnswers)
{
    std::atomic<int> call{0};
    device->OnBulkOut([&](const Bytes& transfer) {
        // The replies go by the order of the writes and must stay in step with the table below: 18
        // bytes taken, then 18 / 2 = 9, then a failure that reports 1. A part taken still counts
        // as success.
        switch (call++) {
        case 0:
            return VUsb::BulkOutReply::Accept();
        case 1:
            return VUsb::BulkOutReply::AcceptPart(uint32_t(transfer.size() / 2));
        default:
            return VUsb::BulkOutReply::Fail(2, 1);
        }
    });
    HANDLE h = OpenTied();
    const Bytes frame(18, 0x42);
    struct Case
    {
        BOOL ok;
        DWORD error;
        DWORD bytes;
    };
    for (const Case expected : {Case{TRUE, 0, 18}, Case{TRUE, 0, 9}, Case{FALSE, ERROR_GEN_FAILURE, 1}}) {
        OVERLAPPED o{};
        DWORD n = 0;
        ASSERT_FALSE(WriteFile(h, frame.data(), DWORD(frame.size()), &n, &o));
        // The write is pending even when the device replies at once, since its result is the
        // device's answer.
        ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
        const Completion c = Take(port);
        EXPECT_EQ(c.ok, expected.ok);
        EXPECT_EQ(c.error, expected.error);
        EXPECT_EQ(c.bytes, expected.bytes);
        EXPECT_EQ(c.overlapped, &o);
        EXPECT_EQ(GetOverlappedResult(h, &o, &n, TRUE), expected.ok);
        EXPECT_EQ(n, expected.bytes);
    }
    EXPECT_EQ(device->WaitBulkOut(10s), frame);

    OVERLAPPED o{};
    DWORD n = 0;
    // The length is one byte over 0xC000 while frame holds only 18 bytes, so the refusal must come
    // before the data is read.
    EXPECT_FALSE(WriteFile(h, frame.data(), 0xC001, &n, &o));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(WriteFile(h, frame.data(), 1, &n, nullptr)) << "an overlapped handle needs an OVERLAPPED";
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(BusDriver, RemovalFailsTransfersInFlightAndAfterwards)
{
    device->OnBulkOut([](const Bytes&) { return VUsb::BulkOutReply::Hold(); });
    HANDLE h = OpenTied();
    std::vector<uint8_t> buffer(0xC000);
    OVERLAPPED read{}, write{};
    DWORD n;
    ASSERT_FALSE(ReadFile(h, buffer.data(), DWORD(buffer.size()), &n, &read));
    ASSERT_FALSE(WriteFile(h, buffer.data(), 100, &n, &write));
    // Once the device has the write, both transfers are in flight when it is unplugged.
    ASSERT_TRUE(device->WaitBulkOut(10s));
    device->Unplug();

    std::vector<OVERLAPPED*> failed;
    for (int i = 0; i < 2; ++i) {
        const Completion c = Take(port);
        EXPECT_FALSE(c.ok);
        EXPECT_EQ(c.error, ERROR_DEVICE_NOT_CONNECTED);
        failed.push_back(c.overlapped);
    }
    // The removal may fail the two transfers in either order, but each must yield its own packet,
    // once.
    EXPECT_TRUE((failed == std::vector<OVERLAPPED*>{&read, &write}) ||
                (failed == std::vector<OVERLAPPED*>{&write, &read}));
    EXPECT_FALSE(GetOverlappedResult(h, &read, &n, TRUE));
    EXPECT_EQ(GetLastError(), ERROR_DEVICE_NOT_CONNECTED);

    // Later transfers fail at once and queue nothing, until the handle is closed.
    OVERLAPPED later{};
    EXPECT_FALSE(ReadFile(h, buffer.data(), DWORD(buffer.size()), &n, &later));
    EXPECT_EQ(GetLastError(), ERROR_DEVICE_NOT_CONNECTED);
    EXPECT_FALSE(WriteFile(h, buffer.data(), 1, &n, &later));
    EXPECT_EQ(GetLastError(), ERROR_DEVICE_NOT_CONNECTED);
    uint8_t setup[8] = {0xC0, 4, 0, 0, 0, 0, 2, 0};
    EXPECT_FALSE(
        DeviceIoControl(h, ::Driver::IOCTL_CONTROL_TRANSFER, setup, 8, buffer.data(), 2, &n, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_DEVICE_NOT_CONNECTED);
    // A null OVERLAPPED with a timeout means that no packet came. A failed transfer would have
    // brought its own pointer.
    const Completion none = Take(port, 20);
    EXPECT_EQ(none.overlapped, nullptr);
    EXPECT_EQ(none.error, WAIT_TIMEOUT);
}

TEST_F(BusDriver, CancelEndsTheCallersTransfersAndTheLateAnswerIsAbsorbed)
{
    // The size picks the reply: the 1-byte write is held so that it can be cancelled, and the
    // 18-byte write is accepted.
    device->OnBulkOut([](const Bytes& t) {
        return t.size() == 1 ? VUsb::BulkOutReply::Hold() : VUsb::BulkOutReply::Accept();
    });
    HANDLE h = OpenTied();
    std::vector<uint8_t> buffer(0xC000);
    OVERLAPPED read{}, write{};
    DWORD n;
    ASSERT_FALSE(ReadFile(h, buffer.data(), DWORD(buffer.size()), &n, &read));
    ASSERT_FALSE(WriteFile(h, buffer.data(), 1, &n, &write));
    ASSERT_TRUE(device->WaitBulkOut(10s));

    // Another thread's CancelIo leaves this thread's transfers alone.
    std::thread([&] { EXPECT_TRUE(CancelIo(h)); }).join();
    EXPECT_EQ(Take(port, 20).overlapped, nullptr);

    // Both transfers were started on this thread, so its own CancelIo ends them.
    ASSERT_TRUE(CancelIo(h));
    for (int i = 0; i < 2; ++i) {
        const Completion c = Take(port);
        EXPECT_FALSE(c.ok);
        EXPECT_EQ(c.error, ERROR_OPERATION_ABORTED);
        EXPECT_TRUE(c.overlapped == &read || c.overlapped == &write);
    }
    // The device answers the cancelled write after all; the next write gets its own answer.
    device->ReleaseBulkOut(VUsb::BulkOutReply::Fail());
    OVERLAPPED next{};
    ASSERT_FALSE(WriteFile(h, buffer.data(), 18, &n, &next));
    const Completion c = Take(port);
    EXPECT_TRUE(c.ok);
    EXPECT_EQ(c.overlapped, &next);
    EXPECT_EQ(c.bytes, 18u);
}

// How the transport writes synchronously: an overlapped write polled without waiting.
