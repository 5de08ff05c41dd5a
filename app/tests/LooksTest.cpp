// What users see of the dialog on their screens, read from the screen's pixels: the progress
// bar's fill against its trough. CMakeLists.txt runs this binary in each of the settings users
// have: GTK's light and dark themes.
#include "app/tests/DialogFixture.h"
#include "tests/support/WindowPixels.h"

#include <wx/gauge.h>

using namespace TestSupport;

namespace {

#ifndef _WIN32
const auto* const g_busEnvironment = testing::AddGlobalTestEnvironment(new CBusEnvironment);
#endif

class LooksTest : public DialogTest
{
protected:
    void OpenShown()
    {
        Open();
        ASSERT_TRUE(RunUntil([this] { return m_frame->IsShownOnScreen(); }));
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
