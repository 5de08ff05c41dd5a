/*
 * Translates a port error's text through the catalogs; text without an entry passes unchanged.
 */
#include "engine/PortErrorText.h"

#include <wx/translation.h>

wxString PortErrorText(const Holt::Port::CProtocolBase& protocol, const Holt::Port::CPortError& error)
{
    return wxGetTranslation(wxString::FromUTF8(protocol.GetErrorText(error)));
}
