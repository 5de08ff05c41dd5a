#include "app/AppIcon.h"

#include "platform/Windows.h"

#include <wx/image.h>
#include <wx/mstream.h>

wxIconBundle LoadAppIcons()
{
#ifdef __WXMSW__
    return wxIconBundle("APPICON", nullptr);
#else
    // The toolkit reads icon resources only on Windows; here the resource is the .ico file's
    // bytes, which its ICO reader takes from memory.
    HRSRC resource = FindResourceA(nullptr, "APPICON", "ICO");
    const void* bytes = resource ? LockResource(LoadResource(nullptr, resource)) : nullptr;
    if (!bytes)
        return {};
    if (!wxImage::FindHandler(wxBITMAP_TYPE_ICO))
        wxImage::AddHandler(new wxICOHandler);
    wxMemoryInputStream stream(bytes, SizeofResource(nullptr, resource));
    return wxIconBundle(stream, wxBITMAP_TYPE_ICO);
#endif
}
