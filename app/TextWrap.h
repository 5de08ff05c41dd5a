#pragma once

#include <vector>
#include <wx/string.h>

class wxWindow;

// The lines a text takes at a width in the window's font, as a label wraps it: at spaces, and
// in Chinese and Japanese text also between two characters, but neither before closing nor
// after opening punctuation. A word wider than the width keeps a line of its own; a line break
// in the text starts a new line. GUI thread.
std::vector<wxString> WrapText(const wxWindow& window, const wxString& text, int width);
