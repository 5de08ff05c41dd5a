// The baseline of scripts/measure.sh: a whole update of the instrument on the bus, sent
// stop-and-wait over the bare driver by a host that waits on each transfer itself, with the
// same requests and blocks as the program. It connects and reads the versions first, as the
// program does before "Update" can be pressed; the timed part runs from the version query that
// "Update" sends to the verification of the restarted instrument.
//
//   bare_update CONTAINER [--settle MS]
//
// --settle: the host learns of the instrument's return MS after it (250 is what the bus
// promises a host, and what the program's refresh waits); 0 looks every 2 ms.
// Prints one line: whole_ms transfer_ms cpu_ms max_rss_kb bytes erased blocks. cpu_ms leaves
// out the looks for the instrument while it is away, which grow with its absence.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <sys/resource.h>
#include <thread>

#include "holt/protocol/ctrl/CtrlMessages.h"
#include "holt/protocol/ctrl/ImageKind.h"
#include "image/BinFile.h"
#include "image/CabFile.h"
#include "platform/linux/BusFolder.h"
#include "tools/virtual_instrument/tests/HostHarness.h"

namespace {

namespace Ctrl = Holt::Protocol::Ctrl;
using Clock = std::chrono::steady_clock;
using HostHarness::Bytes;
using HostHarness::CHostHarness;

constexpr uint32_t kDisplayProtocol = 6;
constexpr uint32_t kImageTransferProtocol = 2;

double Since(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double CpuMilliseconds()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    auto ms = [](const timeval& t) { return double(t.tv_sec) * 1e3 + double(t.tv_usec) / 1e3; };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

long MaxResidentKilobytes()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

[[noreturn]] void Fail(const std::string& why)
{
    std::fprintf(stderr, "bare_update: %s\n", why.c_str());
    std::exit(1);
}

// The instrument on the bus as the program's discovery and open find it.
struct CConnection
{
    std::string path;
    HostHarness::CCapabilities caps;
    std::unique_ptr<CHostHarness> host;
};

CConnection Connect(const std::string& path)
{
    CConnection c{path, HostHarness::QueryCapabilities(path), nullptr};
    if (c.caps.status != 0)
        Fail("capability query of " + path + " failed");
    DWORD error = 0;
    c.host = CHostHarness::Open(path, &error);
    if (!c.host)
        Fail("open failed with error " + std::to_string(error));
    return c;
}

double g_waitingCpuMs = 0; // spent looking for the instrument while it was away

// Sends the reboot request, waits until the node has gone and an instrument is back, and
// then `settle` more, as a host that learns of changes only that long after them.
CConnection Reboot(CConnection& c, uint8_t mode, std::chrono::milliseconds settle)
{
    Ctrl::CReqReboot reboot(c.host->Ctrl());
    reboot.mode = mode;
    if (c.host->Send(reboot) != 0)
        Fail("reboot request not taken");
    const double cpuBefore = CpuMilliseconds();
    if (!HostHarness::WaitForGone(c.path))
        Fail("the instrument did not leave after the reboot request");
    c.host.reset();
    const auto back = HostHarness::WaitForDevice(VUsb::BusFolder());
    if (!back)
        Fail("the instrument did not come back");
    std::this_thread::sleep_for(settle);
    g_waitingCpuMs += CpuMilliseconds() - cpuBefore;
    return Connect(*back);
}

uint32_t RunningKind(CHostHarness& host)
{
    Ctrl::CQryVersion query(host.Ctrl());
    const auto reply = host.Ask<Ctrl::CRpyVersion>(query);
    if (!reply)
        Fail("no version reply");
    return reply->imageKind;
}

void AskVersionSpec(CHostHarness& host, uint8_t kind)
{
    Ctrl::CQryVersionSpec query(host.Ctrl());
    query.kind = kind;
    if (!host.Ask<Ctrl::CRpyVersionSpec>(query))
        Fail("no RpyVersionSpec");
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2 && !(argc == 4 && std::string(argv[2]) == "--settle"))
        Fail("usage: bare_update CONTAINER [--settle MS]");
    const std::chrono::milliseconds settle(argc == 4 ? std::atoi(argv[3]) : 0);
    std::ifstream file(argv[1], std::ios::binary);
    const Bytes container{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    const CCabFile cab(container.data(), uint32_t(container.size()));
    if (!cab.IsValid() || cab.GetEntryOffset(0) == 0)
        Fail(std::string("not an update container: ") + argv[1]);
    const CBinFile image(container.data() + cab.GetEntryOffset(0), cab.GetEntryLength(0));
    if (!image.Validate())
        Fail("the container's OS image does not validate");

    const auto first = HostHarness::WaitForDevice(VUsb::BusFolder());
    if (!first)
        Fail("no instrument on the bus " + VUsb::BusFolder());
    CConnection c = Connect(*first);
    AskVersionSpec(*c.host, Ctrl::IMAGE_KIND_OS);
    AskVersionSpec(*c.host, Ctrl::IMAGE_KIND_UPDATE);

    const double cpuBefore = CpuMilliseconds();
    const auto start = Clock::now();
    if (RunningKind(*c.host) != Ctrl::IMAGE_KIND_UPDATE) {
        c = Reboot(c, Ctrl::IMAGE_KIND_UPDATE, settle);
        if (RunningKind(*c.host) != Ctrl::IMAGE_KIND_UPDATE)
            Fail("not in update mode after the reboot");
    }
    Ctrl::CQryProtocol protocols(c.host->Ctrl());
    const auto list = c.host->Ask<Ctrl::CRpyProtocol>(protocols);
    if (!list || !list->IsSupported(kImageTransferProtocol))
        Fail("no image-transfer protocol");
    const bool display = list->IsSupported(kDisplayProtocol) && list->GetVersion(kDisplayProtocol) == 1;

    const auto transferStart = Clock::now();
    const auto outcome = HostHarness::RunTransfer(*c.host, container, c.caps.vendorValue8, display);
    if (!outcome.ok)
        Fail("transfer failed at " + outcome.failure);
    const double transferMs = Since(transferStart);

    c = Reboot(c, Ctrl::IMAGE_KIND_OS, settle);
    if (c.caps.osVersion != image.GetVersion() || c.caps.osBuild != image.GetBuild())
        Fail("the restarted instrument runs another version");
    const double wholeMs = Since(start);

    std::printf("whole_ms=%.3f transfer_ms=%.3f cpu_ms=%.3f max_rss_kb=%ld bytes=%zu erased=%u blocks=%u\n",
                wholeMs, transferMs, CpuMilliseconds() - cpuBefore - g_waitingCpuMs, MaxResidentKilobytes(),
                container.size(), outcome.blocksErased, outcome.dataBlocks);
    return 0;
}
