#pragma once
// The update dialog in a test: one dialog per test, closed and gone at the end, with the
// controls found by their layout names; with the virtual instrument, an update kept running.
// The test binary (ImageTransferFrameTest.cpp) makes the image's resource lookup fail on
// request (g_resourceFault) and gives the binary one bus folder.
#include "app/ImageTransferFrame.h"
#include "engine/UpdateEngine.h"
#include "image/BinFile.h"
#include "image/CabFile.h"
#include "platform/Windows.h"
#include "tests/support/WxTestSupport.h"
#ifndef _WIN32
#include "tests/support/TempBus.h"
#include "tools/virtual_instrument/VirtualInstrument.h"
#endif

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <wx/app.h>
#include <wx/button.h>
#include <wx/msgdlg.h>
#include <wx/stattext.h>
#include <wx/testing.h>
#include <wx/weakref.h>
#include <wx/xrc/xmlres.h>

// Which step of the update image's lookup fails, for the dialog made next.
enum class EResourceFault
{
    None,
    Find,
    Load,
    Lock
};
inline EResourceFault g_resourceFault = EResourceFault::None;

#ifndef _WIN32
// One bus folder for the whole binary: the platform watches the folder that is named when
// the first window appears. Each test binary adds it once.
class CBusEnvironment : public testing::Environment
{
public:
    void SetUp() override { m_bus = std::make_unique<CTempBus>(); }
    void TearDown() override { m_bus.reset(); }

private:
    std::unique_ptr<CTempBus> m_bus;
};
#endif

inline const wxString kInvitation = "Please connect your Kelo Orbit 3 to the USB port.";

template <typename Control> Control* Find(wxWindow* frame, const char* name)
{
    return wxDynamicCast(frame->FindWindow(XRCID(name)), Control);
}

inline wxString StatusOf(wxWindow* f)
{
    return Find<wxStaticText>(f, "ID_STATIC_TEXT")->GetLabel();
}

// The sleep setting in force, left as it was.
inline EXECUTION_STATE SleepSetting()
{
    const EXECUTION_STATE now = SetThreadExecutionState(ES_CONTINUOUS);
    SetThreadExecutionState(now);
    return now;
}
constexpr EXECUTION_STATE kKeptAwake = ES_CONTINUOUS | ES_SYSTEM_REQUIRED;
constexpr EXECUTION_STATE kMaySleep = ES_CONTINUOUS;

// The version the linked image installs, as the engine shows it.
inline wxString ImageVersion()
{
    HRSRC resource = FindResourceA(nullptr, MAKEINTRESOURCEA(101), "BIN");
    const auto* data = static_cast<const uint8_t*>(LockResource(LoadResource(nullptr, resource)));
    CCabFile cab(data, SizeofResource(nullptr, resource));
    CBinFile bin(data + cab.GetEntryOffset(0), cab.GetEntryLength(0));
    return CUpdateEngine::FormatVersion(bin.GetVersion(), bin.GetBuild());
}

// A dialog per test, closed and gone at the end; the toolkit deletes top-level windows
// when it is idle.
class DialogTest : public testing::Test
{
protected:
    void TearDown() override
    {
        if (m_frame)
            m_frame->Destroy();
        EXPECT_TRUE(WaitGone());
        g_resourceFault = EResourceFault::None;
        SetThreadExecutionState(kMaySleep);
    }

    CImageTransferFrame* Open()
    {
        m_frame = new CImageTransferFrame("Kelo Orbit 3 OS Update", wxDefaultPosition, wxDefaultSize);
        m_frame->Show();
        return m_frame;
    }

    bool WaitGone()
    {
        return TestSupport::RunUntil([this] {
            wxTheApp->ProcessIdle();
            return !m_frame;
        });
    }

    void Click()
    {
        wxCommandEvent click(wxEVT_BUTTON, XRCID("ID_UPDATE_BUTTON"));
        click.SetEventObject(Button());
        Button()->ProcessWindowEvent(click);
    }

    wxButton* Button() { return Find<wxButton>(m_frame, "ID_UPDATE_BUTTON"); }
    wxString Status() { return StatusOf(m_frame); }

    wxWeakRef<CImageTransferFrame> m_frame;
};

// A message box as the dialog shows it, answered with `answer`. `buttons` include the default
// one where it is not the first (wxNO_DEFAULT).
class CExpectBox : public wxExpectModalBase<wxMessageDialog, CExpectBox>
{
public:
    CExpectBox(wxWindow* parent, wxString caption, wxString text, long buttons, long icon, int answer)
        : m_parent(parent), m_caption(std::move(caption)), m_text(std::move(text)), m_buttons(buttons),
          m_icon(icon), m_answer(answer)
    { }

protected:
    int OnInvoked(wxMessageDialog* box) const override
    {
        EXPECT_EQ(box->GetCaption(), m_caption);
        EXPECT_EQ(box->GetMessage(), m_text);
        EXPECT_EQ(box->GetMessageDialogStyle() & (wxOK | wxYES_NO | wxCANCEL | wxNO_DEFAULT | wxCANCEL_DEFAULT),
                  m_buttons);
        EXPECT_EQ(box->GetMessageDialogStyle() & wxICON_MASK, m_icon);
        EXPECT_EQ(box->GetParent(), m_parent);
        return m_answer;
    }

private:
    wxWindow* m_parent;
    wxString m_caption, m_text;
    long m_buttons, m_icon;
    int m_answer;
};

// ---- With an instrument on the bus -------------------------------------------------------------
// The virtual instrument lives on our Linux bus; Windows has no device to offer here.
#ifndef _WIN32

class UpdateRunningTest : public DialogTest
{
protected:
    void SetUp() override
    {
        VirtualOrbit::CInstrumentConfig config;
        config.rebootDelay = std::chrono::seconds(60); // the update stays busy waiting for the instrument's return
        Plug(config);
    }
    void Plug(const VirtualOrbit::CInstrumentConfig& config)
    {
        m_instrument = std::make_unique<VirtualOrbit::CVirtualInstrument>(config);
        std::string error;
        ASSERT_TRUE(m_instrument->Start(&error)) << error;
    }
    void TearDown() override
    {
        DialogTest::TearDown();
        m_instrument.reset();
    }

    // Opens the dialog and presses "Update" once the instrument's OS is shown.
    void StartUpdate()
    {
        Open();
        ASSERT_TRUE(TestSupport::RunUntil([this] { return Button()->IsEnabled(); }));
        EXPECT_EQ(Status(), "Your current OS is v1.30.");
        Click();
        ASSERT_TRUE(TestSupport::RunUntil([this] { return !m_instrument->Status().plugged; }))
            << "the instrument reboots into its update mode";
        EXPECT_EQ(SleepSetting(), kKeptAwake);
    }

    std::unique_ptr<VirtualOrbit::CVirtualInstrument> m_instrument;
};

inline const wxString kQuestion = "Update is in progress. Are you sure you want to quit?";
// A destructive answer is never the default.
constexpr long kQuitButtons = wxYES_NO | wxNO_DEFAULT;

#endif
