#pragma once

// Marks a text for the catalogs without translating it, where no toolkit is at hand (holt,
// the platform layer): the template takes every N_("...") as it takes every _("..."), and the
// layer that shows the text translates it.
#define N_(text) text
