#pragma once

#include <wx/string.h>

#include "holt/port/PortTypes.h"
#include "holt/port/ProtocolBase.h"

// The words of the port's error as the user reads them: the port gives its own codes' texts in
// English (holt has no toolkit) and the transport's already translated, both in UTF-8.
wxString PortErrorText(const Holt::Port::CProtocolBase& protocol, const Holt::Port::CPortError& error);
