#pragma once
// A fresh bus folder and one virtual instrument on it, with reboots that take no time.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tests/support/TempBus.h"
#include "tools/image_maker/ImageBuilder.h"
#include "tools/virtual_instrument/VirtualInstrument.h"
#include "tools/virtual_instrument/tests/HostHarness.h"

namespace VirtualOrbit {
inline void PrintTo(const CDisplayState& d, std::ostream* os)
{
    *os << (d.open ? "open " : "closed ") << '"' << d.text << "\" " << d.percent << '%';
}
} // namespace VirtualOrbit

namespace VirtualOrbitTest {

namespace Ctrl = Holt::Protocol::Ctrl;
namespace IT = Holt::Protocol::IT;
namespace UI = Holt::Protocol::UI;
using namespace std::chrono_literals;
using HostHarness::Bytes;
using HostHarness::CHostHarness;
using HostHarness::kLimit;

class InstrumentFixture : public ::testing::Test
{
protected:
    VirtualOrbit::CInstrumentConfig Config() const
    {
        VirtualOrbit::CInstrumentConfig config;
        config.busFolder = bus.Folder();
        config.rebootDelay = 0ms;
        return config;
    }

    // Starts the instrument and waits for its node.
    void Start(const VirtualOrbit::CInstrumentConfig& config)
    {
        instrument = std::make_unique<VirtualOrbit::CVirtualInstrument>(config);
        std::string error;
        ASSERT_TRUE(instrument->Start(&error)) << error;
        ASSERT_TRUE(HostHarness::WaitForDevice(bus.Folder()));
    }
    void StartInUpdateMode()
    {
        auto config = Config();
        config.startInUpdateMode = true;
        Start(config);
    }

    std::unique_ptr<CHostHarness> Connect()
    {
        DWORD error = 0;
        auto host = CHostHarness::Open(instrument->DevicePath(), &error);
        EXPECT_TRUE(host) << "open failed: " << error;
        return host;
    }

    // Sends the reboot request and waits until the instrument has left and come back as a
    // new node; the new node's path.
    std::string Reboot(CHostHarness& host, uint8_t mode)
    {
        const std::string before = instrument->DevicePath();
        Ctrl::CReqReboot reboot(host.Ctrl());
        reboot.mode = mode;
        EXPECT_EQ(host.Send(reboot), 0u);
        EXPECT_TRUE(HostHarness::WaitForGone(before));
        const auto after = HostHarness::WaitForDevice(bus.Folder(), kLimit, before);
        EXPECT_TRUE(after);
        return after.value_or(std::string());
    }

    // The image kind that the instrument's version reply names.
    uint32_t RunningKind(CHostHarness& host)
    {
        Ctrl::CQryVersion query(host.Ctrl());
        const auto reply = host.Ask<Ctrl::CRpyVersion>(query);
        EXPECT_TRUE(reply);
        return reply ? reply->imageKind : 0xFF;
    }

    // The instrument's answer about its firmware of image kind `kind`.
    static std::optional<Ctrl::CRpyVersionSpec> VersionSpec(CHostHarness& host, uint8_t kind)
    {
        Ctrl::CQryVersionSpec query(host.Ctrl());
        query.kind = kind;
        return host.Ask<Ctrl::CRpyVersionSpec>(query);
    }

    // The frame of `msg`, as a host would write it.
    static Bytes Encode(Holt::Port::CMsgBase& msg)
    {
        Bytes frame(0xC000);
        CBitBuffer bits(frame.data(), uint32_t(frame.size() * 8));
        frame.resize(msg.Encode(bits));
        return frame;
    }

    // A small valid container: one OS image with a CODE section.
    static Bytes SmallContainer(uint16_t version = 140, uint16_t build = 12)
    {
        ImageMaker::OsImageSpec spec;
        spec.version = version;
        spec.build = build;
        spec.sections = {{"CODE", 3000, 0xC0000000, 0}};
        return ImageMaker::BuildContainer({ImageMaker::BuildOsImage(spec)});
    }

    CTempBus bus;
    std::unique_ptr<VirtualOrbit::CVirtualInstrument> instrument;
};

} // namespace VirtualOrbitTest
