/*
 * Walks a small table of layout names and, on GTK, writes each entry's texts into the ATK object
 * of the control found under that name; on other toolkits the loop changes nothing.
 */
#include "app/AccessibleTexts.h"

#include "engine/Product.h"

#include <vector>
#include <wx/intl.h>
#include <wx/window.h>
#include <wx/xrc/xmlres.h>

#ifdef __WXGTK__
#include <gtk/gtk.h>
#endif

namespace {

struct CAccessibleText
{
    const char* control; // its name in the layout
    wxString name;        // empty: the control's own
    wxString description; // empty: none
};

// The texts, in one place for translation.
std::vector<CAccessibleText> Texts()
{
    // Built at each call rather than as a static, so _() looks the words up in the catalogs active
    // by then.
    return {
        {"ID_LOGO", kProductName, ""},
        {"ID_OS_STATIC_TEXT", "", _("Version of the OS this program installs")},
        {"ID_PROGRESS_BAR", _("Update progress"), ""},
    };
}

} // namespace

void DescribeForAssistiveTechnology(wxWindow* panel)
{
    for (const CAccessibleText& text : Texts()) {
        wxWindow* control = panel->FindWindow(XRCID(text.control));
        if (!control)
            continue;
#ifdef __WXGTK__
        // Only non-empty texts are written: ID_LOGO gets just a name, ID_OS_STATIC_TEXT just a
        // description.
        AtkObject* accessible = gtk_widget_get_accessible(control->GetHandle());
        if (!text.name.empty())
            atk_object_set_name(accessible, text.name.utf8_str());
        if (!text.description.empty())
            atk_object_set_description(accessible, text.description.utf8_str());
#endif
    }
}
