#pragma once

#include <wx/iconbndl.h>

// The program's icon resource "APPICON" (16, 32 and 48 pixels at 4, 8 and 32 bits).
// GUI thread. Empty when the resource is missing or unreadable; never throws.
wxIconBundle LoadAppIcons();
