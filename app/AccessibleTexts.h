#pragma once

class wxWindow;

// What assistive technology (a screen reader) reads for the dialog's controls that show no
// words of their own, or whose words need saying what they are: names for the logo and the
// progress bar, a description for the version label. Their texts stand together in
// AccessibleTexts.cpp. GUI thread, once the layout's panel is loaded; controls the layout lacks
// are skipped.
//
// On GTK they reach AT-SPI through the controls' ATK objects. The Windows toolkit is built
// without its accessibility layer, so there the controls keep what the system gives them.
void DescribeForAssistiveTechnology(wxWindow* panel);
