#include "vask/usb/USBResult.h"

#include "platform/Windows.h"

namespace {

// The system's message for an error number; empty when it has none. The system ends its
// messages with a line break, which would break the status line in two: it is left out.
wxString SystemText(uint32_t error)
{
    LPSTR text = nullptr;
    const DWORD length = FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        error, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<LPSTR>(&text), 0, nullptr);
    wxString out;
    if (length > 0 && text)
        out = wxString(text, wxConvLibc, length);
    if (text)
        LocalFree(text);
    out.Trim(true);
    return out;
}

wxString WithSystemText(const char* format, const CUSBResult& result)
{
    return wxString::Format(format, SystemText(result.systemError));
}

} // namespace

wxString ResultText(const CUSBResult& result)
{
    switch (result.code) {
    case ResultSuccess:
        return "Success";
    case ResultOpenFailed:
        return WithSystemText("Unable to open device: %s", result);
    case ResultDeviceInUse:
        return "Device already opened by another application";
    case ResultBulkReadCancelled:
        return "Bulk pipe read cancelled";
    case ResultBulkWriteCancelled:
        return "Bulk pipe write cancelled";
    case ResultReadPending:
        return "Unable to start an async bulk read: A read already sent out";
    case ResultInterruptReadCancelled:
        return "Interrupt pipe read cancelled";
    case ResultBulkReadFailed:
        return WithSystemText("Bulk pipe read failed: %s", result);
    case ResultBulkWriteFailed:
        return WithSystemText("Bulk pipe write failed: %s", result);
    case ResultInterruptReadFailed:
        return WithSystemText("Interrupt pipe read failed: %s", result);
    case ResultInternalError:
        return "Unknown internal error";
    case ResultNoMatchingOverlapped:
        return "No matching overlapped structure";
    case ResultUndefinedProductType:
        return "Undefined product type";
    case ResultDeviceNotSupported:
        return "Device not supported";
    case ResultPostMessageFailed:
        return WithSystemText("PostMessage failed: %s", result);
    case ResultWaitFailed:
        return WithSystemText("WaitForMultiple failed: %s", result);
    case ResultBuildDeviceListFailed:
        return WithSystemText("BuildDeviceList failed: %s", result);
    case ResultRegisterEventFailed:
        return WithSystemText("RegisterEvent failed: %s", result);
    case ResultUnregisterEventFailed:
        return WithSystemText("UnregisterEvent failed: %s", result);
    case ResultCompletionPortFailed:
        return WithSystemText("Unable to create IOCompletionPort: %s", result);
    case ResultUnknownError:
        return "Unknown error";
    default:
        return "Unknown result";
    }
}
