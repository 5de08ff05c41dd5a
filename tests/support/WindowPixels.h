#pragma once
// A shown window's pixels as the screen holds them, at the screen's density: at GTK's scale 2 or
// at 192 DPI on Windows one pixel of the layout is two of these. For tests of what users see.
// GUI thread; the window must be shown on screen.

#include <wx/image.h>

class wxWindow;

namespace TestSupport {

// The window's client area (the part of it inside its top-level window), once its drawing has
// settled (two captures a moment apart agree);
// an empty image when it did not settle within the bound.
wxImage CaptureSettled(wxWindow* window);

// How far apart two colours are in lightness, as contrast ratios go: 1 (the same) to 21 (black
// and white).
double ContrastRatio(const wxColour& a, const wxColour& b);

// The pixel's colour.
wxColour PixelAt(const wxImage& image, int x, int y);

} // namespace TestSupport
