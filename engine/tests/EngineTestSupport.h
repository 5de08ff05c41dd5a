#pragma once

#include <memory>
#include <string>
#include <vector>

#include "engine/Progress.h"
#include "engine/UpdateEngine.h"
#include "engine/tests/ScriptedInstrument.h"
#include "tests/support/LoopbackPort.h"
#include "tests/support/WxTestSupport.h"
#include "tools/image_maker/ImageBuilder.h"

namespace EngineTest {

// Keeps every IProgress call as one line: "progress 30", "message ...",
// "status ...", "version ...", "enable 1", and "done" for UpdateDone.
class CRecordingProgress : public IProgress, public IUpdateDone
{
public:
    void SetProgress(int value) override { calls.push_back("progress " + std::to_string(value)); }
    void Message(const wxString& text) override { calls.push_back("message " + text.ToStdString()); }
    void SetStatus(const wxString& text) override { calls.push_back("status " + text.ToStdString()); }
    void SetVersionText(const wxString& text) override { calls.push_back("version " + text.ToStdString()); }
    void EnableUpdate(bool enable) override { calls.push_back(enable ? "enable 1" : "enable 0"); }
    void UpdateDone() override
    {
        ++done;
        calls.push_back("done");
    }

    std::vector<int> Progress() const
    {
        std::vector<int> out;
        for (const auto& c : calls)
            if (c.rfind("progress ", 0) == 0)
                out.push_back(std::stoi(c.substr(9)));
        return out;
    }
    // Everything but progress values.
    std::vector<std::string> Texts() const
    {
        std::vector<std::string> out;
        for (const auto& c : calls)
            if (c.rfind("progress ", 0) != 0)
                out.push_back(c);
        return out;
    }
    std::string Last() const { return calls.empty() ? std::string() : calls.back(); }
    void Clear() { calls.clear(); }

    std::vector<std::string> calls;
    int done = 0;
};

// A valid container of 9,856 bytes: an OS image v1.35 build 7 of 9,824 bytes.
// A script whose instrument is already in its update mode.
inline CInstrumentScript
InUpdateMode(CInstrumentScript::EDisplay display = CInstrumentScript::EDisplay::WithText)
{
    CInstrumentScript s;
    s.runningKind = Holt::Protocol::Ctrl::IMAGE_KIND_UPDATE;
    s.display = display;
    return s;
}

inline std::vector<uint8_t> SmallContainer()
{
    ImageMaker::OsImageSpec spec;
    spec.version = 135;
    spec.build = 7;
    spec.seed = 5;
    spec.sections = {
        {"SRAM", 1000, 0x80000000u, 0}, {"CODE", 20000, 0xC0000000u, 8000}, {"ARM0", 100, 0xFFFF0020u, 0}};
    return ImageMaker::BuildContainer({ImageMaker::BuildOsImage(spec)});
}

// A loopback link, a scripted instrument on its far side and an engine on the
// near side, with the container checked.
struct CRig
{
    explicit CRig(CInstrumentScript script = {}, uint32_t bufferSize = 4118,
                  std::vector<uint8_t> container = SmallContainer())
        : link(bufferSize), instrument(link, std::move(script), bufferSize), image(std::move(container))
    {
        engine = std::make_unique<CUpdateEngine>(&progress, &link.Host(), &progress);
        checked = engine->CheckImage(image.data(), unsigned(image.size()));
        progress.Clear();
    }

    // Runs the event loop until nothing is queued on the link.
    bool Settle()
    {
        return TestSupport::RunUntil([&] { return link.Pending() == 0; });
    }

    void Connect()
    {
        instrument.PlugIn();
        Settle();
    }
    bool Update()
    {
        const bool started = engine->StartUpdate(image.data(), unsigned(image.size()));
        Settle();
        return started;
    }

    TestSupport::CLoopbackLink link;
    CScriptedInstrument instrument;
    CRecordingProgress progress;
    std::vector<uint8_t> image;
    std::unique_ptr<CUpdateEngine> engine;
    bool checked = false;
};

} // namespace EngineTest
