// The whole road of one update: the engine and the image transfer over the USB port,
// factory, manager and driver, against the virtual instrument program on a private bus,
// from its first arrival to the verified restart.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "engine/UpdateEngine.h"
#include "engine/tests/EngineTestSupport.h"
#include "tests/support/InstrumentProcess.h"
#include "tests/support/TempBus.h"
#include "tests/support/WxTestSupport.h"
#include "tools/image_maker/ImageBuilder.h"
#include "vask/port/PortUSB.h"
#include "vask/usb/Factory.h"

namespace {

using namespace std::chrono_literals;
using EngineTest::CRecordingProgress;
using TestSupport::RunUntil;

// The dialog's filter: the instrument, on its main processor.
const CDeviceFilter kInstrument = {{37}, 0};

// Generous: they bound a broken run, never measure one.
constexpr auto kConnectLimit = 30s;
constexpr auto kUpdateLimit = 120s;

// How long the instrument stays away when it reboots: from 500 ms on it comes back under the
// same name; below, under a new one, so that the host sees it go.
struct RebootCase
{
    const char* what;
    const char* delayMs;
};

void PrintTo(const RebootCase& c, std::ostream* out)
{
    *out << c.what;
}

class UpdateOverUSBTest : public testing::TestWithParam<RebootCase>
{
protected:
    void SetUp() override
    {
        container = ImageMaker::BuildStandInContainer();
        factory = std::make_unique<Vask::USB::CFactory>(&dialog, -1);
        port = std::make_unique<Vask::Port::CPortUSB>(factory.get(), kInstrument, &dialog);
        engine = std::make_unique<CUpdateEngine>(&progress, port.get(), &progress);
        ASSERT_TRUE(engine->CheckImage(container.data(), unsigned(container.size())));
        progress.Clear();
    }
    void TearDown() override
    {
        engine.reset();
        port.reset();
        factory.reset();
        instrument.reset();
    }

    void StartInstrument(std::vector<std::string> options)
    {
        options.insert(options.begin(), {"--bus", bus.Folder()});
        instrument = std::make_unique<CInstrumentProcess>(ORBIT_VIRTUAL_INSTRUMENT, options, LogPath());
        ASSERT_TRUE(instrument->Running());
    }
    // In the bus folder, where it is no device and goes with the folder.
    std::string LogPath() const { return bus.Folder() + "/instrument.log"; }
    std::string InstrumentLog() const
    {
        std::ifstream in(LogPath());
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    bool Said(const std::string& text) const
    {
        const auto& calls = progress.calls;
        return std::find(calls.begin(), calls.end(), text) != calls.end();
    }

    CTempBus bus;
    CRecordingProgress progress;
    wxEvtHandler dialog;
    std::vector<uint8_t> container;
    std::unique_ptr<Vask::USB::CFactory> factory;
    std::unique_ptr<Vask::Port::CPortUSB> port;
    std::unique_ptr<CUpdateEngine> engine;
    std::unique_ptr<CInstrumentProcess> instrument;
};

TEST_P(UpdateOverUSBTest, UpdatesTheInstrumentFromArrivalToVerifiedRestart)
{
    StartInstrument({"--reboot-delay", GetParam().delayMs});
    ASSERT_TRUE(RunUntil([&] { return Said("enable 1"); }, kConnectLimit)) << InstrumentLog();
    EXPECT_TRUE(Said("status Your current OS is v1.30.")) << testing::PrintToString(progress.calls);
    EXPECT_EQ(port->GetBufferSize(), 0xC000u);

    ASSERT_TRUE(engine->StartUpdate(container.data(), unsigned(container.size())));
    ASSERT_TRUE(RunUntil([&] { return progress.done == 1 || engine->GetState() == CUpdateEngine::Stopped; },
                         kUpdateLimit))
        << testing::PrintToString(progress.calls) << InstrumentLog();
    EXPECT_EQ(progress.done, 1) << testing::PrintToString(progress.calls) << InstrumentLog();

    const auto texts = progress.Texts();
    const std::vector<std::string> road = {"message Rebooting to update mode...", "message Restarting...",
                                           "message Waiting for reboot to complete...",
                                           "message Update completed successfully.", "done"};
    auto at = texts.begin();
    for (const auto& step : road) {
        at = std::find(at, texts.end(), step);
        ASSERT_NE(at, texts.end()) << step << " in " << testing::PrintToString(texts);
    }
    const auto values = progress.Progress();
    ASSERT_FALSE(values.empty());
    EXPECT_EQ(values.back(), 100);
    EXPECT_EQ(engine->GetState(), CUpdateEngine::Idle);
    EXPECT_TRUE(port->IsOpen());
    EXPECT_EQ(port->GetDeviceInfo()->osVersion, 134);
    EXPECT_EQ(port->GetDeviceInfo()->osBuild, 358);
}

INSTANTIATE_TEST_SUITE_P(Reboots, UpdateOverUSBTest,
                         testing::Values(RebootCase{"SameName", "600"}, RebootCase{"NewName", "100"}),
                         [](const testing::TestParamInfo<RebootCase>& info) { return info.param.what; });

} // namespace
