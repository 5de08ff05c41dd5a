#pragma once

#include <cstdint>
#include <wx/string.h>

// Result codes of the USB transport. The USB port maps its own error codes onto
// this table, so codes the transport never produces still have texts.
enum EUSBResultCode : uint32_t
{
    ResultSuccess = 0,
    ResultOpenFailed = 1,
    ResultDeviceInUse = 2,
    ResultBulkReadCancelled = 3,
    ResultBulkWriteCancelled = 4,
    ResultReadPending = 5,
    ResultInterruptReadCancelled = 6,
    ResultBulkReadFailed = 7,
    ResultBulkWriteFailed = 8,
    ResultInterruptReadFailed = 9,
    ResultInternalError = 10,
    ResultNoMatchingOverlapped = 11,
    ResultUndefinedProductType = 12,
    ResultDeviceNotSupported = 13,
    ResultPostMessageFailed = 14,
    ResultWaitFailed = 15,
    ResultBuildDeviceListFailed = 16,
    ResultRegisterEventFailed = 17,
    ResultUnregisterEventFailed = 18,
    ResultCompletionPortFailed = 19,
    ResultUnknownError = 33,
    ResultUnset = 34,
};

// The outcome of one USB operation: a result code and the operating system's
// error number that caused a failure (0 when none).
struct CUSBResult
{
    uint32_t code = ResultUnset;
    uint32_t systemError = 0;

    bool operator==(const CUSBResult&) const = default;
};

// The words for a result, in the language of the program's texts, with the system's message
// for systemError where the text has a place for it (empty when the system has none). Any
// thread, once the language is set up; keeps no state between calls.
wxString ResultText(const CUSBResult& result);
