// What users see of the dialog on their screens, read from the screen's pixels: the progress
// bar's fill against its trough, the logo drawn at the screen's density, the window grown with
// it and nothing cut off. CMakeLists.txt runs this binary in each of the settings users have:
// GTK's light and dark themes and its scale 2, Windows at 96 and 192 DPI.
#include "app/tests/DialogFixture.h"
#include "tests/support/WindowPixels.h"

#include <cmath>
#include <cstdlib>
#include <wx/gauge.h>
#include <wx/panel.h>
#include <wx/statbmp.h>

using namespace TestSupport;

namespace {

#ifndef _WIN32
const auto* const g_busEnvironment = testing::AddGlobalTestEnvironment(new CBusEnvironment);
#endif

const wxSize kPanelSize(400, 300); // the layout's, in its pixels
const wxSize kLogoSize(499, 111);

class LooksTest : public DialogTest
{
protected:
    void OpenShown()
    {
        Open();
        ASSERT_TRUE(RunUntil([this] { return m_frame->IsShownOnScreen(); }));
    }
    // The screen's pixels to one of the layout's.
    double Density() const { return m_frame->GetDPIScaleFactor(); }
    wxSize OnScreen(wxSize layout) const
    {
        return wxSize(int(std::lround(layout.x * Density())), int(std::lround(layout.y * Density())));
    }
};

} // namespace

#ifdef __WXGTK__
// Windows draws its native bar, which ignores the layout's colours under visual styles.
TEST_F(LooksTest, ProgressFillStandsOutFromItsTrough)
{
    OpenShown();
    m_frame->SetProgress(60);
    const wxImage bar = CaptureSettled(Find<wxGauge>(m_frame, "ID_PROGRESS_BAR"));
    ASSERT_TRUE(bar.IsOk());
    const int middle = bar.GetHeight() / 2;
    const wxColour fill = PixelAt(bar, bar.GetWidth() * 30 / 100, middle);
    const wxColour trough = PixelAt(bar, bar.GetWidth() * 80 / 100, middle);
    EXPECT_GE(ContrastRatio(fill, trough), 3.0)
        << "fill " << fill.GetAsString(wxC2S_HTML_SYNTAX) << ", trough " << trough.GetAsString(wxC2S_HTML_SYNTAX);
    // The fill reaches the value: its end is where the trough's colour starts.
    int end = bar.GetWidth() * 30 / 100;
    while (end < bar.GetWidth() && PixelAt(bar, end, middle) != trough)
        ++end;
    EXPECT_NEAR(double(end) / bar.GetWidth(), 0.6, 0.03);
}
#endif

TEST_F(LooksTest, LogoIsDrawnAtTheScreensDensity)
{
    OpenShown();
    auto* logo = Find<wxStaticBitmap>(m_frame, "ID_LOGO");
    EXPECT_EQ(logo->GetBitmap().GetSize(), OnScreen(kLogoSize)) << "the bitmap the toolkit chose";
    const wxImage shown = CaptureSettled(logo);
    ASSERT_TRUE(shown.IsOk());
    if (Density() < 2)
        return;
    // A picture enlarged from the layout's density repeats each of its pixels in a square of
    // two by two; one drawn for this density has edges finer than that.
    int finer = 0;
    for (int y = 0; y + 1 < shown.GetHeight(); y += 2)
        for (int x = 0; x + 1 < shown.GetWidth(); x += 2) {
            const wxColour p = PixelAt(shown, x, y);
            if (PixelAt(shown, x + 1, y) != p || PixelAt(shown, x, y + 1) != p || PixelAt(shown, x + 1, y + 1) != p)
                ++finer;
        }
    EXPECT_GT(finer, 100) << "the logo shows stair-stepped";
}

TEST_F(LooksTest, WindowGrowsWithTheScreensDensityAndCutsNothingOff)
{
    OpenShown();
    const wxSize client = m_frame->GetClientSize();
    const double device = m_frame->GetContentScaleFactor(); // the screen's pixels to a window's
    EXPECT_EQ(wxSize(int(std::lround(client.x * device)), int(std::lround(client.y * device))), OnScreen(kPanelSize));

    auto* panel = Find<wxPanel>(m_frame, "ID_PANEL");
    for (wxWindow* control : panel->GetChildren()) {
        // The logo is wider than the panel on purpose: its outer columns are plain red.
        if (control->GetName() == "ID_LOGO" || control->GetId() == XRCID("ID_LOGO"))
            continue;
        SCOPED_TRACE(control->GetClassInfo()->GetClassName());
        EXPECT_TRUE(wxRect(panel->GetClientSize()).Contains(control->GetRect())) << "inside the panel";
        // Texts show whole: a label its words, the button its words and frame.
        const wxSize size = control->GetSize();
        wxSize needed;
        if (control->IsKindOf(wxCLASSINFO(wxStaticText)))
            needed = control->GetTextExtent(control->GetLabel());
        else if (control->IsKindOf(wxCLASSINFO(wxButton)))
            needed = control->GetBestSize();
        EXPECT_GE(size.x, needed.x) << control->GetLabel();
        EXPECT_GE(size.y, needed.y) << control->GetLabel();
    }
}

// The settings this binary runs again in reach the toolkit, or the cases above would prove
// nothing there: GTK's scale (GDK_SCALE), Windows' screen density (ORBIT_SCREEN_DPI, which
// scripts/lib/wine-at-dpi.sh sets beside the Wine prefix's).
TEST_F(LooksTest, ScreenHasTheDensityTheRunAskedFor)
{
    OpenShown();
    double expected = 1;
    if (const char* scale = std::getenv("GDK_SCALE"))
        expected = std::atof(scale);
    if (const char* dpi = std::getenv("ORBIT_SCREEN_DPI"))
        expected = std::atof(dpi) / 96;
    EXPECT_DOUBLE_EQ(Density(), expected);
}
