#pragma once

class wxColour;
class wxGauge;

// Draws the bar's fill in `fill`, over a trough of the bar's own background colour, filling the
// bar's height. On GTK the toolkit paints the layout's colours into the fill and the trough
// alike, so progress does not show (in a dark theme not at all); there the fill is drawn in the
// texts' colour instead. Windows draws its native bar as the layout says. GUI thread, once the
// bar exists.
void ShowProgressInColours(wxGauge* bar, const wxColour& fill);
