// System texts, modules and the resources linked into the executable.
#include "i18n/TextMark.h"
#include "platform/Windows.h"
#include "platform/linux/Kernel.h"
#include "platform/linux/Resources.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

// Answers a handful of Win32 calls on Linux. Error texts come from a constant table searched by
// number; module handles are the addresses of two static bytes, good only for comparing. Resources
// travel a fixed path: FindResourceA returns a record's address as the handle, LoadResource turns
// that into the data's address, LockResource passes it on, and SizeofResource measures the same
// record. Each call passes Platform::TerminationPoint first, and failed checks are reported
// through SetLastError.
struct SystemText
{
    DWORD error;
    const char* text;
};

// The system's English texts for the numbers this layer produces. The program's catalogs hold
// them and its USB texts translate them (on Windows the system gives its own, in the user's
// language).
constexpr SystemText kSystemTexts[] = {
    {ERROR_SUCCESS, N_("The operation completed successfully.")},
    {ERROR_INVALID_FUNCTION, N_("Incorrect function.")},
    {ERROR_FILE_NOT_FOUND, N_("The system cannot find the file specified.")},
    {ERROR_ACCESS_DENIED, N_("Access is denied.")},
    {ERROR_INVALID_HANDLE, N_("The handle is invalid.")},
    {ERROR_NOT_ENOUGH_MEMORY, N_("Not enough memory resources are available to process this command.")},
    {ERROR_GEN_FAILURE, N_("A device attached to the system is not functioning.")},
    {ERROR_NOT_SUPPORTED, N_("The request is not supported.")},
    {ERROR_INVALID_PARAMETER, N_("The parameter is incorrect.")},
    {ERROR_SEM_TIMEOUT, N_("The semaphore timeout period has expired.")},
    {ERROR_INSUFFICIENT_BUFFER, N_("The data area passed to a system call is too small.")},
    {ERROR_INVALID_NAME, N_("The filename, directory name, or volume label syntax is incorrect.")},
    {ERROR_MOD_NOT_FOUND, N_("The specified module could not be found.")},
    {ERROR_PROC_NOT_FOUND, N_("The specified procedure could not be found.")},
    {ERROR_FILENAME_EXCED_RANGE, N_("The filename or extension is too long.")},
    {ERROR_MORE_DATA, N_("More data is available.")},
    {WAIT_TIMEOUT, N_("The wait operation timed out.")},
    {ERROR_NO_MORE_ITEMS, N_("No more data is available.")},
    {ERROR_MR_MID_NOT_FOUND,
     N_("The system cannot find message text for message number 0x%1 in the message file for %2.")},
    {ERROR_ABANDONED_WAIT_0, N_("The wait was abandoned because the object waited on was closed.")},
    {ERROR_OPERATION_ABORTED,
     N_("The I/O operation has been aborted because of either a thread exit or an application request.")},
    {ERROR_IO_INCOMPLETE, N_("Overlapped I/O event is not in a signaled state.")},
    {ERROR_IO_PENDING, N_("Overlapped I/O operation is in progress.")},
    {ERROR_INVALID_FLAGS, N_("Invalid flags.")},
    {ERROR_DEVICE_NOT_CONNECTED, N_("The device is not connected.")},
    // The only source of this error here is opening a USB device without permission.
    {ERROR_PRIVILEGE_NOT_HELD,
     N_("Access to the USB device is missing. The udev rule 70-orbit-update.rules grants it: install it as "
        "/etc/udev/rules.d/70-orbit-update.rules, then plug the instrument in again.")},
    {ERROR_INVALID_WINDOW_HANDLE, N_("Invalid window handle.")},
    {ERROR_CANNOT_FIND_WND_CLASS, N_("Cannot find window class.")},
    {ERROR_CLASS_ALREADY_EXISTS, N_("Class already exists.")},
    {ERROR_INVALID_USER_BUFFER, N_("The supplied user buffer is not valid for the requested operation.")},
    {ERROR_RESOURCE_DATA_NOT_FOUND, N_("The specified image file did not contain a resource section.")},
    {ERROR_RESOURCE_TYPE_NOT_FOUND, N_("The specified resource type cannot be found in the image file.")},
    {ERROR_RESOURCE_NAME_NOT_FOUND, N_("The specified resource name cannot be found in the image file.")},
};

// Pseudo modules: the executable and the system library.
char g_executable;
char g_kernel32;

// Distinct objects have distinct, non-null addresses, so these handles differ from each other and
// from null.
HMODULE ModuleOf(char& tag)
{
    return reinterpret_cast<HMODULE>(&tag);
}

bool SameName(const char* a, const char* b)
{
    for (; *a && *b; ++a, ++b)
        if (std::toupper(static_cast<unsigned char>(*a)) != std::toupper(static_cast<unsigned char>(*b)))
            return false;
    // The loop stops at the shorter string's end, so the names match only if both ended: kernel32
    // against kernel32.dll compares a terminator with a dot and fails.
    return *a == *b;
}

// A resource name or type: an integer (MAKEINTRESOURCEA, or "#123") or a string.
bool SameResourceId(const char* wanted, const char* have)
{
    if (wanted && !IS_INTRESOURCE(wanted) && wanted[0] == '#') {
        char* end = nullptr;
        const unsigned long id = std::strtoul(wanted + 1, &end, 10);
        // Digits must follow and run to the end: #123 becomes the integer 123, while a lone #,
        // #12x and #70000 (above 0xFFFF) stay strings.
        if (end != wanted + 1 && *end == '\0' && id <= 0xFFFF)
            wanted = MAKEINTRESOURCEA(WORD(id));
    }
    // An integer id sits in the pointer value itself and must not be read as text. Null counts as
    // one too, so SameName gets real strings only.
    if (IS_INTRESOURCE(wanted) || IS_INTRESOURCE(have))
        return wanted == have;
    return SameName(wanted, have);
}

} // namespace

// Returns the text's length without its terminator, or 0 on failure. The source, language and
// argument parameters are ignored, so an insert such as %1 stays in the text as written.
DWORD FormatMessageA(DWORD flags, LPCVOID, DWORD messageId, DWORD, LPSTR buffer, DWORD size, void*)
{
    Platform::TerminationPoint();
    if (!(flags & FORMAT_MESSAGE_FROM_SYSTEM) ||
        (flags & (FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_FROM_HMODULE)) || !buffer) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const char* found = nullptr;
    for (const auto& entry : kSystemTexts)
        if (entry.error == messageId)
            found = entry.text;
    if (!found) {
        SetLastError(ERROR_MR_MID_NOT_FOUND);
        return 0;
    }
    std::string text = found;
    // A width limit joins the lines; without one the system ends each text with a line break.
    if ((flags & FORMAT_MESSAGE_MAX_WIDTH_MASK) == 0)
        text += "\r\n";
    else
        text += ' ';
    const DWORD length = DWORD(text.size());
    if (flags & FORMAT_MESSAGE_ALLOCATE_BUFFER) {
        // In this mode buffer is really the address of a char pointer, and size is a minimum: a
        // 16-character text gets 100 bytes with size 100 and 17 with size 0. The block passes to
        // the caller.
        auto* out = static_cast<char*>(LocalAlloc(LMEM_FIXED, std::max<SIZE_T>(length + 1, size)));
        if (!out)
            return 0;
        std::memcpy(out, text.c_str(), length + 1);
        *reinterpret_cast<char**>(buffer) = out;
        return length;
    }
    // The terminator needs room too: 16 characters fail with size 16 and fit in 17. On failure the
    // buffer is left untouched.
    if (size < length + 1) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::memcpy(buffer, text.c_str(), length + 1);
    return length;
}

HMODULE GetModuleHandleA(LPCSTR name)
{
    Platform::TerminationPoint();
    if (!name)
        return ModuleOf(g_executable);
    if (SameName(name, "kernel32") || SameName(name, "kernel32.dll"))
        return ModuleOf(g_kernel32);
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
}

// IsWow64Process is the one procedure that can be found, and only through the kernel32 handle. Its
// case must match, unlike that of module names.
FARPROC GetProcAddress(HMODULE module, LPCSTR name)
{
    Platform::TerminationPoint();
    // The ordinal test has to come before strcmp: an ordinal is a small number in the pointer, not
    // readable text.
    if (module == ModuleOf(g_kernel32) && name && !IS_INTRESOURCE(name) &&
        std::strcmp(name, "IsWow64Process") == 0)
        return reinterpret_cast<FARPROC>(reinterpret_cast<void (*)()>(&IsWow64Process));
    SetLastError(module == ModuleOf(g_kernel32) || module == ModuleOf(g_executable) ? ERROR_PROC_NOT_FOUND
                                                                                    : ERROR_MOD_NOT_FOUND);
    return nullptr;
}

BOOL IsWow64Process(HANDLE process, PBOOL wow64)
{
    Platform::TerminationPoint();
    if (process != GetCurrentProcess() || !wow64) {
        // With both arguments wrong, the handle's error wins.
        SetLastError(process != GetCurrentProcess() ? ERROR_INVALID_HANDLE : ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *wow64 = FALSE; // a native process: nothing is emulated
    return TRUE;
}

HRSRC FindResourceA(HMODULE module, LPCSTR name, LPCSTR type)
{
    Platform::TerminationPoint();
    if (module && module != ModuleOf(g_executable)) {
        SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
        return nullptr;
    }
    // Tells the two failures apart: no record of this type, or the type exists but not under this
    // name.
    bool typeSeen = false;
    for (const auto& record : Platform::LinkedResources()) {
        if (!SameResourceId(type, record.type))
            continue;
        typeSeen = true;
        // The first match in record order wins. Its address is the handle, so the records must
        // stay in place while handles are in use.
        if (SameResourceId(name, record.name))
            return reinterpret_cast<HRSRC>(const_cast<Platform::ResourceRecord*>(&record));
    }
    SetLastError(typeSeen ? ERROR_RESOURCE_NAME_NOT_FOUND : ERROR_RESOURCE_TYPE_NOT_FOUND);
    return nullptr;
}

// Nothing is loaded or allocated: the returned pointer leads straight to the record's data. The
// const is cast away to fit HGLOBAL.
HGLOBAL LoadResource(HMODULE, HRSRC resource)
{
    Platform::TerminationPoint();
    if (!resource) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return const_cast<uint8_t*>(reinterpret_cast<const Platform::ResourceRecord*>(resource)->begin);
}

LPVOID LockResource(HGLOBAL resource)
{
    Platform::TerminationPoint();
    return resource;
}

// A result of 0 has two meanings: a null handle, with the error set, or an empty record, where the
// last error is not touched.
DWORD SizeofResource(HMODULE, HRSRC resource)
{
    Platform::TerminationPoint();
    if (!resource) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    const auto* record = reinterpret_cast<const Platform::ResourceRecord*>(resource);
    return DWORD(record->end - record->begin);
}
