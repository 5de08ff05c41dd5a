#pragma once

#include <wx/panel.h>

// The class the layout gives the dialog's panel; the layout loader creates it by name,
// so it must stay linked in (the program and its tests take it as an object file).
class myXRCPanel : public wxPanel
{
    wxDECLARE_DYNAMIC_CLASS(myXRCPanel);
};
