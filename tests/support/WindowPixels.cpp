/*
 * Reads a window's pixels back from the screen and offers colour measures on them. CaptureSettled
 * repeats the platform's Capture, running the event loop in between, until Same finds two captures
 * in a row equal. ContrastRatio builds on Luminance, which weighs channels made linear by Linear.
 */
#include "tests/support/WindowPixels.h"

#include "tests/support/WxTestSupport.h"

#include <algorithm>
#include <cmath>
#include <wx/window.h>

#ifdef __WXGTK__
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#else
#include <wx/dcclient.h>
#include <wx/dcmemory.h>
#endif

using namespace std::chrono_literals;

namespace TestSupport {

namespace {

#ifdef __WXGTK__

// The X server's pixels of the widget, read from its top-level window in device pixels.
wxImage Capture(wxWindow* window)
{
    GtkWidget* widget = window->GetHandle();
    GtkWidget* top = gtk_widget_get_toplevel(widget);
    GdkWindow* topWindow = gtk_widget_get_window(top);
    // An unrealized top-level window has no GdkWindow, so there is nothing to read.
    if (!topWindow)
        return {};
    int x = 0, y = 0;
    if (widget != top && !gtk_widget_translate_coordinates(widget, top, 0, 0, &x, &y))
        return {};
    // Only what lies inside the top-level window is on the screen.
    const int right = std::min(x + gtk_widget_get_allocated_width(widget), gdk_window_get_width(topWindow));
    const int bottom = std::min(y + gtk_widget_get_allocated_height(widget), gdk_window_get_height(topWindow));
    x = std::max(x, 0);
    y = std::max(y, 0);
    const int scale = gdk_window_get_scale_factor(topWindow);
    // Clipping is done in layout units and scaled last: a widget at x = -10, 50 wide, in a window
    // 100 wide, keeps 0 to 40, which is 80 pixels at scale 2.
    const int width = (right - x) * scale;
    const int height = (bottom - y) * scale;
    if (width <= 0 || height <= 0)
        return {};
    Display* display = GDK_DISPLAY_XDISPLAY(gdk_window_get_display(topWindow));
    XImage* pixels = XGetImage(display, GDK_WINDOW_XID(topWindow), x * scale, y * scale, unsigned(width),
                               unsigned(height), AllPlanes, ZPixmap);
    if (!pixels)
        return {};
    wxImage image(width, height, false);
    for (int row = 0; row < height; ++row)
        for (int column = 0; column < width; ++column) {
            const unsigned long p = XGetPixel(pixels, column, row);
            // The shifts fit a visual with red in bits 16 to 23, green in 8 to 15 and blue in 0 to
            // 7: 0x336699 gives 0x33, 0x66, 0x99.
            image.SetRGB(column, row, (p & pixels->red_mask) >> 16, (p & pixels->green_mask) >> 8,
                         p & pixels->blue_mask);
        }
    XDestroyImage(pixels);
    return image;
}

#else

wxImage Capture(wxWindow* window)
{
    const wxSize size = window->GetClientSize();
    if (size.x <= 0 || size.y <= 0)
        return {};
    wxClientDC screen(window);
    wxBitmap bitmap(size);
    wxMemoryDC copy(bitmap);
    copy.Blit(0, 0, size.x, size.y, &screen, 0, 0);
    // The bitmap must be deselected from the DC before it is converted.
    copy.SelectObject(wxNullBitmap);
    return bitmap.ConvertToImage();
}

#endif

// Two empty images do not count as the same, so failed captures never look settled. Compares three
// bytes per pixel, without alpha.
bool Same(const wxImage& a, const wxImage& b)
{
    return a.IsOk() && b.IsOk() && a.GetSize() == b.GetSize() &&
           std::equal(a.GetData(), a.GetData() + a.GetWidth() * a.GetHeight() * 3, b.GetData());
}

// Undoes the sRGB curve: 0 gives 0.0 and 255 gives 1.0.
double Linear(unsigned char channel)
{
    const double c = channel / 255.0;
    return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

double Luminance(const wxColour& c)
{
    return 0.2126 * Linear(c.Red()) + 0.7152 * Linear(c.Green()) + 0.0722 * Linear(c.Blue());
}

} // namespace

wxImage CaptureSettled(wxWindow* window)
{
    wxImage last;
    wxImage now;
    // `last` is empty on the first pass, so at least two captures are made.
    const bool settled = RunUntil([&] {
        window->Update();
        last = now;
        now = Capture(window);
        RunFor(50ms);
        return Same(last, now);
    });
    return settled ? now : wxImage();
}

double ContrastRatio(const wxColour& a, const wxColour& b)
{
    const double la = Luminance(a), lb = Luminance(b);
    // The 0.05 keeps the divisor above zero: black and white give 1.05 / 0.05 = 21.
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

wxColour PixelAt(const wxImage& image, int x, int y)
{
    return wxColour(image.GetRed(x, y), image.GetGreen(x, y), image.GetBlue(x, y));
}

} // namespace TestSupport
