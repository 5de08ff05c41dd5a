#include "app/ProgressBarLook.h"

#include <wx/gauge.h>

#ifdef __WXGTK__
#include <gtk/gtk.h>
#endif

void ShowProgressInColours(wxGauge* bar, const wxColour& fill)
{
#ifdef __WXGTK__
    // The theme draws a thin line in the middle of the bar's height: the trough and its fill
    // take the whole height instead, inside a frame of the fill's colour that shows the bar's
    // extent before it fills.
    constexpr int kFrame = 1;
    const int inner = bar->GetMinSize().GetHeight() - 2 * kFrame;
    const wxString ink = fill.GetAsString(wxC2S_HTML_SYNTAX);
    const wxString trough = bar->GetBackgroundColour().GetAsString(wxC2S_HTML_SYNTAX);
    const wxString css = wxString::Format(
        "progressbar trough { min-height: %dpx; border: %dpx solid %s; border-radius: 0; background: %s; }\n"
        "progressbar progress { min-height: %dpx; border: none; border-radius: 0; background: %s; }\n",
        inner, kFrame, ink, trough, inner, ink);
    GtkCssProvider* provider = gtk_css_provider_new();
    gtk_css_provider_load_from_data(provider, css.utf8_str(), -1, nullptr);
    // Above the toolkit's own colours for the control, below a user's style sheet.
    gtk_style_context_add_provider(gtk_widget_get_style_context(bar->GetHandle()), GTK_STYLE_PROVIDER(provider),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION + 1);
    g_object_unref(provider);
#else
    (void)bar;
    (void)fill;
#endif
}
