// One 49,152-byte bulk-out and one 64-byte bulk-in through the bus driver and a completion
// port, beside the same exchange on a bare SOCK_SEQPACKET pair. The device end is the same
// plain loop in both, so the difference is what the driver adds on the host side.
#include "platform/Windows.h"
#include "platform/linux/BusProtocol.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr std::size_t kOut = 0xC000;
constexpr std::size_t kIn = 64;

// The device: answers every bulk-out with its acknowledgement and one bulk-in transfer.
void Peer(int fd)
{
    std::vector<uint8_t> buffer(VUsb::kMaxPacket + 1);
    uint8_t done[6] = {VUsb::kBulkOutDone, 0};
    std::vector<uint8_t> reply(1 + kIn, 0x11);
    reply[0] = VUsb::kBulkIn;
    for (;;) {
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n <= 0)
            break;
        VUsb::Put32(done + 2, uint32_t(n - 1));
        ::send(fd, done, sizeof done, MSG_NOSIGNAL);
        ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
    }
    ::close(fd);
}

void BareSocketPair(benchmark::State& state)
{
    int fds[2];
    ::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds);
    std::thread device(Peer, fds[1]);
    std::vector<uint8_t> out(1 + kOut, 0x22), in(VUsb::kMaxPacket + 1);
    out[0] = VUsb::kBulkOut;
    for (auto _ : state) {
        ::send(fds[0], out.data(), out.size(), 0);
        ::recv(fds[0], in.data(), in.size(), 0);
        ::recv(fds[0], in.data(), in.size(), 0);
    }
    ::shutdown(fds[0], SHUT_RDWR);
    device.join();
    ::close(fds[0]);
}

void DriverAndCompletionPort(benchmark::State& state)
{
    char pattern[] = "/tmp/orbit-bench-XXXXXX";
    const std::string folder = ::mkdtemp(pattern);
    const std::string name = "{5E1F0A27-93C4-4B6D-8E21-7A3C9D5B0F14}#BENCH";
    const int listener = VUsb::ListenNode(folder, name);
    std::thread device([listener] {
        const int fd = ::accept(listener, nullptr, nullptr);
        const auto hello = VUsb::EncodeHelloGranted({});
        ::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL);
        Peer(fd);
    });
    HANDLE h = CreateFileA((folder + "/" + name).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                           OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    HANDLE port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
    CreateIoCompletionPort(h, port, 1, 0);
    std::vector<uint8_t> out(kOut, 0x22), in(0xC000);
    OVERLAPPED readO{}, writeO{};
    for (auto _ : state) {
        DWORD n;
        readO = {};
        writeO = {};
        ReadFile(h, in.data(), DWORD(in.size()), &n, &readO);
        WriteFile(h, out.data(), DWORD(out.size()), &n, &writeO);
        for (int i = 0; i < 2; ++i) {
            ULONG_PTR key;
            OVERLAPPED* o;
            if (!GetQueuedCompletionStatus(port, &n, &key, &o, 20000))
                state.SkipWithError("transfer failed");
        }
    }
    CloseHandle(h);
    CloseHandle(port);
    device.join();
    ::close(listener);
    std::filesystem::remove_all(folder);
}

} // namespace

BENCHMARK(BareSocketPair)->UseRealTime();
BENCHMARK(DriverAndCompletionPort)->UseRealTime();
BENCHMARK_MAIN();
