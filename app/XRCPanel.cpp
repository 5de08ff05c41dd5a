/*
 * Gives myXRCPanel the run-time class information that creation by name needs.
 */
#include "app/XRCPanel.h"

wxIMPLEMENT_DYNAMIC_CLASS(myXRCPanel, wxPanel);
