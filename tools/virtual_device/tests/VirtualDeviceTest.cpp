// The device side of the bus against hosts that misbehave.
#include "tools/virtual_device/VirtualDevice.h"
#include "tests/support/TempBus.h"
#include "tests/support/UnsafeBusFolder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

namespace {

constexpr auto kLimit = 20s; // bounds a broken test; never a speed check

template <class Condition> bool WaitUntil(Condition done)
{
    const auto end = std::chrono::steady_clock::now() + kLimit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Whether a thread of this process sleeps in a call.
bool Asleep(pid_t thread)
{
    std::ifstream file("/proc/self/task/" + std::to_string(thread) + "/stat");
    std::string stat;
    std::getline(file, stat);
    const auto name = stat.rfind(')');
    return name != std::string::npos && name + 2 < stat.size() && stat[name + 2] == 'S';
}

} // namespace

// A host that takes nothing more: a send waits for room, whether another thread sends or the
// device answers, and closing the connection ends that wait instead of waiting for it.
TEST(VirtualDevice, ClosingTheConnectionEndsSendsThatWaitForTheHost)
{
    using Device = std::unique_ptr<VUsb::CVirtualDevice>;
    struct Closer
    {
        const char* what;
        std::function<void(Device&)> close;
    };
    const Closer closers[] = {
        {"Unplug", [](Device& d) { d->Unplug(); }},
        {"Replug", [](Device& d) { d->Replug(600ms); }},
        {"DropHost", [](Device& d) { d->DropHost(); }},
        {"destructor", [](Device& d) { d.reset(); }},
    };
    for (const bool answers : {false, true}) {
        for (const Closer& c : closers) {
            SCOPED_TRACE(std::string(answers ? "the device's answers, " : "a bulk-in transfer, ") + c.what);
            std::atomic<pid_t> waiting{0};
            std::atomic<int> attempts{0}, done{0};
            CTempBus bus;
            auto device = std::make_unique<VUsb::CVirtualDevice>(kControlClass, "K3-000001", VUsb::Hello{},
                                                                 bus.Folder());
            device->OnControl([&](const VUsb::SetupPacket&) {
                waiting = ::gettid();
                ++attempts;
                return VUsb::ControlReply::Data(Bytes(0xFFFF, 1));
            });
            ASSERT_TRUE(device->Plug());
            const int host = VUsb::ConnectNode(device->Path()); // never reads
            ASSERT_GE(host, 0);
            ASSERT_TRUE(device->WaitForHost(kLimit));

            std::thread sender;
            if (answers) {
                // More of the largest answers than the device's send buffer holds: it is sized
                // as the host's (the system default, or room for two of the largest packets).
                int buffer = 0;
                socklen_t size = sizeof buffer;
                ASSERT_EQ(::getsockopt(host, SOL_SOCKET, SO_SNDBUF, &buffer, &size), 0);
                const int requests = buffer / 0xFFFF + 8;
                uint8_t request[1 + VUsb::kSetupSize] = {VUsb::kControl};
                VUsb::EncodeSetup({0xC0, 1, 0, 0, 0xFFFF}, request + 1);
                for (int i = 0; i < requests; ++i)
                    ASSERT_EQ(::send(host, request, sizeof request, 0), ssize_t(sizeof request));
                // The device thread sleeps with requests still unread: it waits to answer.
                ASSERT_TRUE(WaitUntil([&] { return waiting && attempts < requests && Asleep(waiting); }));
            } else {
                sender = std::thread([&, raw = device.get()] {
                    waiting = ::gettid();
                    const Bytes transfer(VUsb::kMaxTransfer, 0x5A);
                    for (;;) {
                        ++attempts;
                        if (!raw->SendBulkIn(transfer))
                            return;
                        ++done;
                    }
                });
                ASSERT_TRUE(WaitUntil([&] { return waiting && attempts == done + 1 && Asleep(waiting); }));
            }

            std::promise<void> closed;
            auto over = closed.get_future();
            std::thread closer([&] {
                c.close(device);
                closed.set_value();
            });
            const bool came = over.wait_for(kLimit) == std::future_status::ready;
            ::close(host); // lets a close that still waits go
            closer.join();
            if (sender.joinable())
                sender.join();
            ASSERT_TRUE(came) << "closing waited for the host to read";
        }
    }
}

// What the bulk-out handler answers reaches the host after the transfer's acknowledgement, so
// the host's write has completed before its answer arrives.
TEST(VirtualDevice, AnswersATransferOnlyAfterAcknowledgingIt)
{
    CTempBus bus;
    VUsb::CVirtualDevice device(kControlClass, "K3-000001", VUsb::Hello{}, bus.Folder());
    device.OnBulkOut([&](const Bytes& transfer) {
        EXPECT_TRUE(device.SendBulkIn(transfer));
        return VUsb::BulkOutReply::Accept();
    });
    ASSERT_TRUE(device.Plug());
    const int host = VUsb::ConnectNode(device.Path());
    ASSERT_GE(host, 0);
    uint8_t packet[64];
    ASSERT_GT(::recv(host, packet, sizeof packet, 0), 0); // the greeting
    ASSERT_EQ(packet[0], VUsb::kHello);

    const uint8_t transfer[] = {VUsb::kBulkOut, 1, 2, 3};
    ASSERT_EQ(::send(host, transfer, sizeof transfer, 0), ssize_t(sizeof transfer));
    ASSERT_GT(::recv(host, packet, sizeof packet, 0), 0);
    EXPECT_EQ(packet[0], VUsb::kBulkOutDone);
    const ssize_t n = ::recv(host, packet, sizeof packet, 0);
    ASSERT_EQ(n, 4);
    EXPECT_EQ(Bytes(packet, packet + n), (Bytes{VUsb::kBulkIn, 1, 2, 3}));
    ::close(host);
}

// An observer hears of each connection granted or turned away busy, and of each host that
// hangs up; the device's own closing is no host leaving.
TEST(VirtualDevice, TellsOfHostsGrantedTurnedAwayAndLeaving)
{
    CTempBus bus;
    VUsb::CVirtualDevice device(kControlClass, "K3-000001", VUsb::Hello{}, bus.Folder());
    std::mutex mu;
    std::vector<VUsb::HostEvent> events;
    device.OnHostEvent([&](VUsb::HostEvent e) {
        std::lock_guard lock(mu);
        events.push_back(e);
    });
    auto seen = [&] {
        std::lock_guard lock(mu);
        return events;
    };
    using E = VUsb::HostEvent;
    // Named, not built inside the waits: GCC's -Wfree-nonheap-object misreads those under TSan.
    const std::vector<E> granted{E::Granted};
    const std::vector<E> turnedAway{E::Granted, E::Busy};
    const std::vector<E> left{E::Granted, E::Busy, E::Left};
    ASSERT_TRUE(device.Plug());
    const int first = VUsb::ConnectNode(device.Path());
    ASSERT_GE(first, 0);
    ASSERT_TRUE(WaitUntil([&] { return seen() == granted; }));
    const int second = VUsb::ConnectNode(device.Path());
    ASSERT_GE(second, 0);
    ASSERT_TRUE(WaitUntil([&] { return seen() == turnedAway; }));
    ::close(second);
    ::close(first);
    ASSERT_TRUE(WaitUntil([&] { return seen() == left; }));

    const int third = VUsb::ConnectNode(device.Path());
    ASSERT_GE(third, 0);
    ASSERT_TRUE(WaitUntil([&] { return seen().size() == 4; }));
    device.Unplug();
    ::close(third);
    EXPECT_EQ(seen(), (std::vector<E>{E::Granted, E::Busy, E::Left, E::Granted}));
}

class DeviceOnUnsafeBus : public testing::TestWithParam<CUnsafeCase>
{ };

TEST_P(DeviceOnUnsafeBus, StaysUnpluggedAndSaysWhy)
{
    CUnsafeBusFolder folder(GetParam());
    if (!folder.Made()) {
        GTEST_SKIP() << folder.Why();
    }
    VUsb::CVirtualDevice device(kControlClass, "K3-000001", VUsb::Hello{}, folder.Path());
    std::string error;
    EXPECT_FALSE(device.Plug(&error));
    EXPECT_EQ(error, folder.Words());
    EXPECT_FALSE(device.IsPlugged());
    if (folder.HoldsNodes()) {
        EXPECT_TRUE(std::filesystem::is_empty(folder.Path()));
    }
}

INSTANTIATE_TEST_SUITE_P(VirtualDevice, DeviceOnUnsafeBus, testing::ValuesIn(kUnsafeBusFolders),
                         UnsafeCaseName);
