#include "vask/usb/USBResult.h"

#include "platform/Windows.h"

#include <vector>
#include <wx/translation.h>

namespace {

// The languages the system's messages are asked in: the user's when the program's own texts are
// in it (it loads translations only then), else English like them, and the user's where the
// system has no English messages.
std::vector<DWORD> MessageLanguages()
{
    const DWORD user = MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT);
    if (wxTranslations::Get())
        return {user};
    return {MAKELANGID(LANG_ENGLISH, SUBLANG_DEFAULT), user};
}

// The system's message for an error number; empty when it has none. Where the messages are the
// program's own (the Linux platform's), the catalogs translate them. The system ends its
// messages with a line break, which would break the status line in two: it is left out.
wxString SystemText(uint32_t error)
{
    LPSTR text = nullptr;
    DWORD length = 0;
    for (DWORD language : MessageLanguages()) {
        length = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                    FORMAT_MESSAGE_IGNORE_INSERTS,
                                nullptr, error, language, reinterpret_cast<LPSTR>(&text), 0, nullptr);
        if (length > 0)
            break;
    }
    wxString out;
    if (length > 0 && text)
        out = wxString(text, wxConvLibc, length);
    if (text)
        LocalFree(text);
    out.Trim(true);
    return out.empty() ? out : wxGetTranslation(out);
}

wxString WithSystemText(const wxString& format, const CUSBResult& result)
{
    return wxString::Format(format, SystemText(result.systemError));
}

} // namespace

wxString ResultText(const CUSBResult& result)
{
    switch (result.code) {
    case ResultSuccess:
        return _("Success");
    case ResultOpenFailed:
        return WithSystemText(_("Unable to open device: %s"), result);
    case ResultDeviceInUse:
        return _("Device already opened by another application");
    case ResultBulkReadCancelled:
        return _("Bulk pipe read cancelled");
    case ResultBulkWriteCancelled:
        return _("Bulk pipe write cancelled");
    case ResultReadPending:
        return _("Unable to start an async bulk read: A read already sent out");
    case ResultInterruptReadCancelled:
        return _("Interrupt pipe read cancelled");
    case ResultBulkReadFailed:
        return WithSystemText(_("Bulk pipe read failed: %s"), result);
    case ResultBulkWriteFailed:
        return WithSystemText(_("Bulk pipe write failed: %s"), result);
    case ResultInterruptReadFailed:
        return WithSystemText(_("Interrupt pipe read failed: %s"), result);
    case ResultInternalError:
        return _("Unknown internal error");
    case ResultNoMatchingOverlapped:
        return _("No matching overlapped structure");
    case ResultUndefinedProductType:
        return _("Undefined product type");
    case ResultDeviceNotSupported:
        return _("Device not supported");
    case ResultPostMessageFailed:
        return WithSystemText(_("PostMessage failed: %s"), result);
    case ResultWaitFailed:
        return WithSystemText(_("WaitForMultiple failed: %s"), result);
    case ResultBuildDeviceListFailed:
        return WithSystemText(_("BuildDeviceList failed: %s"), result);
    case ResultRegisterEventFailed:
        return WithSystemText(_("RegisterEvent failed: %s"), result);
    case ResultUnregisterEventFailed:
        return WithSystemText(_("UnregisterEvent failed: %s"), result);
    case ResultCompletionPortFailed:
        return WithSystemText(_("Unable to create IOCompletionPort: %s"), result);
    case ResultUnknownError:
        return _("Unknown error");
    default:
        return _("Unknown result");
    }
}
