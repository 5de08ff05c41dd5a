#pragma once
// The Windows calls the program is written against. On Windows this is the system's own
// headers; elsewhere it declares our implementation of exactly the subset the program uses,
// with the semantics the program relies on:
//
// - Kernel objects live in one process-wide handle table. Handle values are small multiples
//   of 4 (they fit in 32 bits, as on Windows), NULL and INVALID_HANDLE_VALUE are never valid.
//   Every failing call returns its failure value and sets the calling thread's last error.
// - Device handles come from CreateFileA on a node of the virtual USB bus (platform/linux/BusProtocol.h):
//   reads take one bulk-in transfer each, writes complete when the device acknowledges them,
//   DeviceIoControl serves the vendor driver's I/O controls.
// - Window procedures always run on the GUI thread, from wxWidgets' event loop, one message at
//   a time in posting order. A wxApp must exist before the first window is created.
// - The bus folder is $QUELTA_USB_BUS when set and not empty, else /tmp/quelta-usb-<uid>. A
//   folder that is not private to the user is refused (platform/linux/BusFolder.h): enumeration
//   then fails with ERROR_ACCESS_DENIED and the driver says why on stderr, once.

#ifdef _WIN32

#include <windows.h>
// SetupDi's header builds on the one above.
#include <setupapi.h>

#else

#include <cstddef>
#include <cstdint>

// ---- Basic types --------------------------------------------------------------------------
using BYTE = uint8_t;
using WORD = uint16_t;
using DWORD = uint32_t;
using BOOL = int;
using UINT = unsigned int;
using INT = int;
using LONG = int32_t;
using ULONG = uint32_t;
using CHAR = char;
using UCHAR = unsigned char;
using SIZE_T = std::size_t;
using ULONG_PTR = std::uintptr_t;
using LONG_PTR = std::intptr_t;
using UINT_PTR = std::uintptr_t;
using INT_PTR = std::intptr_t;
using DWORD_PTR = std::uintptr_t;
using WPARAM = UINT_PTR;
using LPARAM = LONG_PTR;
using LRESULT = LONG_PTR;
using ATOM = WORD;
using EXECUTION_STATE = DWORD;
using LPVOID = void*;
using PVOID = void*;
using LPCVOID = const void*;
using LPSTR = char*;
using LPCSTR = const char*;
using PCSTR = const char*;
using LPDWORD = DWORD*;
using PDWORD = DWORD*;
using PBOOL = BOOL*;
using PULONG_PTR = ULONG_PTR*;
using HANDLE = void*;
using PHANDLE = HANDLE*;
using HLOCAL = void*;
using HGLOBAL = void*;
using HDEVINFO = void*;

struct HWND__;
struct HINSTANCE__;
struct HRSRC__;
struct HICON__;
struct HBRUSH__;
struct HMENU__;
using HWND = HWND__*;
using HINSTANCE = HINSTANCE__*;
using HMODULE = HINSTANCE__*;
using HRSRC = HRSRC__*;
using HICON = HICON__*;
using HCURSOR = HICON__*;
using HBRUSH = HBRUSH__*;
using HMENU = HMENU__*;

#define WINAPI
#define CALLBACK
#define APIENTRY

// Macros, as on Windows, so that the header can follow GLib's (which the GUI
// toolkit pulls in) and GLib's can follow it.
#ifndef FALSE
#define FALSE 0
#endif
#ifndef TRUE
#define TRUE 1
#endif

struct GUID
{
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
};
inline bool operator==(const GUID& a, const GUID& b)
{
    if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3)
        return false;
    for (int i = 0; i < 8; ++i)
        if (a.Data4[i] != b.Data4[i])
            return false;
    return true;
}
inline bool operator!=(const GUID& a, const GUID& b)
{
    return !(a == b);
}
inline BOOL IsEqualGUID(const GUID& a, const GUID& b)
{
    return a == b ? TRUE : FALSE;
}
using LPGUID = GUID*;
using LPCGUID = const GUID*;

struct SECURITY_ATTRIBUTES
{
    DWORD nLength;
    LPVOID lpSecurityDescriptor;
    BOOL bInheritHandle;
};
using LPSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;

// Internal holds the status (STATUS_PENDING while in flight), InternalHigh the byte count.
struct OVERLAPPED
{
    ULONG_PTR Internal;
    ULONG_PTR InternalHigh;
    union
    {
        struct
        {
            DWORD Offset;
            DWORD OffsetHigh;
        };
        PVOID Pointer;
    };
    HANDLE hEvent;
};
using LPOVERLAPPED = OVERLAPPED*;

inline constexpr ULONG_PTR STATUS_PENDING = 0x00000103;
inline bool HasOverlappedIoCompleted(const OVERLAPPED* o)
{
    return __atomic_load_n(&o->Internal, __ATOMIC_ACQUIRE) != STATUS_PENDING;
}

using LPTHREAD_START_ROUTINE = DWORD (*)(LPVOID);
using WNDPROC = LRESULT (*)(HWND, UINT, WPARAM, LPARAM);
using FARPROC = INT_PTR (*)();

inline const HANDLE INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-1));

// ---- Error numbers we produce -------------------------------------------------------------
inline constexpr DWORD ERROR_SUCCESS = 0;
inline constexpr DWORD NO_ERROR = 0;
inline constexpr DWORD ERROR_INVALID_FUNCTION = 1;
inline constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
inline constexpr DWORD ERROR_ACCESS_DENIED = 5;
inline constexpr DWORD ERROR_INVALID_HANDLE = 6;
inline constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
inline constexpr DWORD ERROR_GEN_FAILURE = 31;
inline constexpr DWORD ERROR_NOT_SUPPORTED = 50;
inline constexpr DWORD ERROR_INVALID_PARAMETER = 87;
inline constexpr DWORD ERROR_SEM_TIMEOUT = 121;
inline constexpr DWORD ERROR_INSUFFICIENT_BUFFER = 122;
inline constexpr DWORD ERROR_INVALID_NAME = 123;
inline constexpr DWORD ERROR_MOD_NOT_FOUND = 126;
inline constexpr DWORD ERROR_PROC_NOT_FOUND = 127;
inline constexpr DWORD ERROR_FILENAME_EXCED_RANGE = 206;
inline constexpr DWORD ERROR_MORE_DATA = 234;
inline constexpr DWORD WAIT_TIMEOUT = 258;
inline constexpr DWORD ERROR_NO_MORE_ITEMS = 259;
inline constexpr DWORD ERROR_MR_MID_NOT_FOUND = 317;
inline constexpr DWORD ERROR_ABANDONED_WAIT_0 = 735;
inline constexpr DWORD ERROR_OPERATION_ABORTED = 995;
inline constexpr DWORD ERROR_IO_INCOMPLETE = 996;
inline constexpr DWORD ERROR_IO_PENDING = 997;
inline constexpr DWORD ERROR_INVALID_FLAGS = 1004;
inline constexpr DWORD ERROR_DEVICE_NOT_CONNECTED = 1167;
// The USB driver: no permission on the device (the udev rule is missing).
inline constexpr DWORD ERROR_PRIVILEGE_NOT_HELD = 1314;
inline constexpr DWORD ERROR_INVALID_WINDOW_HANDLE = 1400;
inline constexpr DWORD ERROR_CANNOT_FIND_WND_CLASS = 1407;
inline constexpr DWORD ERROR_CLASS_ALREADY_EXISTS = 1410;
inline constexpr DWORD ERROR_INVALID_USER_BUFFER = 1784;
inline constexpr DWORD ERROR_RESOURCE_DATA_NOT_FOUND = 1812;
inline constexpr DWORD ERROR_RESOURCE_TYPE_NOT_FOUND = 1813;
inline constexpr DWORD ERROR_RESOURCE_NAME_NOT_FOUND = 1814;

// ---- Waits and threads --------------------------------------------------------------------
inline constexpr DWORD INFINITE = 0xFFFFFFFF;
inline constexpr DWORD WAIT_OBJECT_0 = 0;
inline constexpr DWORD WAIT_FAILED = 0xFFFFFFFF;
inline constexpr DWORD MAXIMUM_WAIT_OBJECTS = 64;
inline constexpr DWORD STILL_ACTIVE = 259;
inline constexpr DWORD CREATE_SUSPENDED = 0x4;
inline constexpr int THREAD_PRIORITY_IDLE = -15;
inline constexpr int THREAD_PRIORITY_LOWEST = -2;
inline constexpr int THREAD_PRIORITY_BELOW_NORMAL = -1;
inline constexpr int THREAD_PRIORITY_NORMAL = 0;
inline constexpr int THREAD_PRIORITY_ABOVE_NORMAL = 1;
inline constexpr int THREAD_PRIORITY_HIGHEST = 2;
inline constexpr int THREAD_PRIORITY_TIME_CRITICAL = 15;
inline constexpr int THREAD_PRIORITY_ERROR_RETURN = 0x7FFFFFFF;

DWORD GetLastError();
void SetLastError(DWORD error);

// Closes any handle of the table. Closing a device handle ends its pending transfers with
// ERROR_OPERATION_ABORTED; closing a completion port wakes its waiters (ERROR_ABANDONED_WAIT_0).
// Objects still in use by a waiting thread live until that thread lets go.
BOOL CloseHandle(HANDLE h);

// Events: manual or auto reset. Names are not supported (ERROR_NOT_SUPPORTED).
HANDLE CreateEventA(LPSECURITY_ATTRIBUTES sa, BOOL manualReset, BOOL initialState, LPCSTR name);
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);

// Waits on events and threads (a thread is signalled once it has ended). Wait-any returns
// WAIT_OBJECT_0 + the lowest signalled index and resets that one auto-reset event; wait-all
// returns WAIT_OBJECT_0 once all are signalled together. 1 to 64 handles; WAIT_TIMEOUT;
// WAIT_FAILED with ERROR_INVALID_HANDLE or ERROR_INVALID_PARAMETER.
DWORD WaitForSingleObject(HANDLE h, DWORD milliseconds);
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds);

// Every call of this layer but GetLastError, SetLastError, GetCurrentThreadId and
// GetCurrentProcess is a point where TerminateThread can end the thread: on entry, and in any
// wait or Sleep.
void Sleep(DWORD milliseconds);

// Threads. CREATE_SUSPENDED is not supported. The handle is signalled when the thread ends;
// GetExitCodeThread gives STILL_ACTIVE (259) until then.
HANDLE CreateThread(LPSECURITY_ATTRIBUTES sa, SIZE_T stackSize, LPTHREAD_START_ROUTINE start,
                    LPVOID parameter, DWORD creationFlags, LPDWORD threadId);
// Records the priority and applies it as the thread's nice value where the system allows
// (raising it needs privileges; without them the call still succeeds, as it would on Windows).
BOOL SetThreadPriority(HANDLE thread, int priority);
int GetThreadPriority(HANDLE thread);
BOOL GetExitCodeThread(HANDLE thread, LPDWORD exitCode);
// Ends a thread started with CreateThread. A thread blocked in a platform wait ends there at
// once, holding none of the platform's locks and running nothing further (its stack is never
// unwound, as on Windows); a thread running other code ends at its next call of this layer.
// Returns TRUE once the thread has ended, or after 2 s while it is still in code of its own
// (it ends when it next calls in); when it terminates itself it never returns.
BOOL TerminateThread(HANDLE thread, DWORD exitCode);
DWORD GetCurrentThreadId();
HANDLE GetCurrentProcess();

// Ends the process with the code at once: other threads stop where they are, standard
// streams are flushed, no destructors or exit handlers run (they would race those threads).
[[noreturn]] void ExitProcess(UINT exitCode);
// Any thread: milliseconds since the system started, time asleep included; wraps after
// 49.7 days, so callers compare differences.
DWORD GetTickCount();

// A lock that its owner may take again (each Enter has its Leave). Any thread. Initialise it
// once before use and delete it after the last; it stays where it was initialised. Waiting in
// EnterCriticalSection is a platform wait: TerminateThread ends a thread there, and a thread
// ended while it owns the section leaves it owned, as on Windows. A Leave by a thread that
// does not own it changes nothing.
struct CRITICAL_SECTION
{
    void* section; // ours, made by InitializeCriticalSection
};
using LPCRITICAL_SECTION = CRITICAL_SECTION*;
void InitializeCriticalSection(LPCRITICAL_SECTION section);
void EnterCriticalSection(LPCRITICAL_SECTION section);
void LeaveCriticalSection(LPCRITICAL_SECTION section);
void DeleteCriticalSection(LPCRITICAL_SECTION section);

// ---- Files, devices and overlapped I/O -----------------------------------------------------
inline constexpr DWORD GENERIC_READ = 0x80000000;
inline constexpr DWORD GENERIC_WRITE = 0x40000000;
inline constexpr DWORD FILE_SHARE_READ = 0x1;
inline constexpr DWORD FILE_SHARE_WRITE = 0x2;
inline constexpr DWORD OPEN_EXISTING = 3;
inline constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x80;
inline constexpr DWORD FILE_FLAG_OVERLAPPED = 0x40000000;

// Opens a device node of the virtual USB bus (its full path, as enumeration reports it). Only
// OPEN_EXISTING. The device grants one host connection: ERROR_ACCESS_DENIED when it is held,
// ERROR_FILE_NOT_FOUND when the node is absent, ERROR_SEM_TIMEOUT when it has not taken the
// connection and greeted within 5 s. With FILE_FLAG_OVERLAPPED the handle's transfers run
// overlapped; otherwise they block.
HANDLE CreateFileA(LPCSTR path, DWORD access, DWORD shareMode, LPSECURITY_ATTRIBUTES sa,
                   DWORD creationDisposition, DWORD flags, HANDLE templateFile);

// One bulk-in transfer per read (ERROR_MORE_DATA when it did not fit; the rest is dropped),
// one bulk-out transfer of 0 to 0xC000 bytes per write, complete when the device acknowledges
// it (ERROR_GEN_FAILURE when it reports the pipe failed). Transfers that come before a read wait
// for it in order, up to 12 MiB of them: those that arrive while that much waits are dropped,
// and nothing else the device sends is held up by them. On an overlapped handle an OVERLAPPED
// is required: the call returns TRUE when it completed at once, else FALSE with
// ERROR_IO_PENDING; either way the completion sets hEvent and, on a handle tied to a completion
// port, queues exactly one packet (unless hEvent has its low bit set). A call that fails at once
// queues nothing. After the device has gone every transfer fails with
// ERROR_DEVICE_NOT_CONNECTED. A blocking write gives up after 5 s with ERROR_SEM_TIMEOUT.
BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD toRead, LPDWORD read, LPOVERLAPPED overlapped);
BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD toWrite, LPDWORD written, LPOVERLAPPED overlapped);

// The vendor driver's I/O controls (see CTL_CODE values in the program). Without an
// OVERLAPPED the call completes before it returns, on any handle. Control transfers fail with
// ERROR_GEN_FAILURE on a stall and ERROR_SEM_TIMEOUT after 5 s without an answer.
BOOL DeviceIoControl(HANDLE device, DWORD code, LPVOID inBuffer, DWORD inSize, LPVOID outBuffer,
                     DWORD outSize, LPDWORD returned, LPOVERLAPPED overlapped);

// wait FALSE: ERROR_IO_INCOMPLETE while in flight. wait TRUE: blocks until it completed.
// Gives the transfer's own error when it failed, with the count it moved. A completed transfer
// gives its result also once its handle is closed (ERROR_OPERATION_ABORTED when the close
// ended it); only a wait needs the handle (ERROR_INVALID_HANDLE).
BOOL GetOverlappedResult(HANDLE file, LPOVERLAPPED overlapped, LPDWORD transferred, BOOL wait);

// Ends the transfers that the calling thread started on the handle: they complete with
// ERROR_OPERATION_ABORTED (and queue their packets). Transfers of other threads go on.
BOOL CancelIo(HANDLE file);

// CreateIoCompletionPort(INVALID_HANDLE_VALUE, NULL, 0, n) creates a port; with a device
// handle and an existing port it ties the handle to it under the key (once per handle).
HANDLE CreateIoCompletionPort(HANDLE file, HANDLE existingPort, ULONG_PTR key, DWORD threads);
// TRUE for a packet of a successful transfer; FALSE with *overlapped set and the transfer's
// error for a failed one; FALSE with *overlapped NULL and WAIT_TIMEOUT on time-out, or
// ERROR_ABANDONED_WAIT_0 when the port is closed.
BOOL GetQueuedCompletionStatus(HANDLE port, LPDWORD transferred, PULONG_PTR key, LPOVERLAPPED* overlapped,
                               DWORD milliseconds);

// I/O control codes.
inline constexpr DWORD FILE_DEVICE_UNKNOWN = 0x22;
inline constexpr DWORD METHOD_BUFFERED = 0;
inline constexpr DWORD FILE_ANY_ACCESS = 0;
constexpr DWORD CTL_CODE(DWORD deviceType, DWORD function, DWORD method, DWORD access)
{
    return (deviceType << 16) | (access << 14) | (function << 2) | method;
}

// ---- Device-interface enumeration ----------------------------------------------------------
inline constexpr DWORD DIGCF_DEFAULT = 0x1;
inline constexpr DWORD DIGCF_PRESENT = 0x2;
inline constexpr DWORD DIGCF_ALLCLASSES = 0x4;
inline constexpr DWORD DIGCF_PROFILE = 0x8;
inline constexpr DWORD DIGCF_DEVICEINTERFACE = 0x10;
inline constexpr DWORD SPINT_ACTIVE = 0x1;

struct SP_DEVINFO_DATA
{
    DWORD cbSize;
    GUID ClassGuid;
    DWORD DevInst;
    ULONG_PTR Reserved;
};
using PSP_DEVINFO_DATA = SP_DEVINFO_DATA*;

struct SP_DEVICE_INTERFACE_DATA
{
    DWORD cbSize; // sizeof(SP_DEVICE_INTERFACE_DATA)
    GUID InterfaceClassGuid;
    DWORD Flags;
    ULONG_PTR Reserved;
};
using PSP_DEVICE_INTERFACE_DATA = SP_DEVICE_INTERFACE_DATA*;

// cbSize: 5 (the record header of a 32-bit process) or sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A).
struct SP_DEVICE_INTERFACE_DETAIL_DATA_A
{
    DWORD cbSize;
    CHAR DevicePath[1];
};
using PSP_DEVICE_INTERFACE_DETAIL_DATA_A = SP_DEVICE_INTERFACE_DETAIL_DATA_A*;

// A snapshot of the bus folder's nodes of one class, in name order. Needs
// DIGCF_DEVICEINTERFACE and a class; enumerator and parent must be NULL.
HDEVINFO SetupDiGetClassDevsA(const GUID* classGuid, PCSTR enumerator, HWND parent, DWORD flags);
// FALSE with ERROR_NO_MORE_ITEMS past the last member.
BOOL SetupDiEnumDeviceInterfaces(HDEVINFO set, PSP_DEVINFO_DATA deviceInfo, const GUID* classGuid,
                                 DWORD memberIndex, PSP_DEVICE_INTERFACE_DATA interfaceData);
// ERROR_INSUFFICIENT_BUFFER with *requiredSize when the detail does not fit (or is NULL).
BOOL SetupDiGetDeviceInterfaceDetailA(HDEVINFO set, PSP_DEVICE_INTERFACE_DATA interfaceData,
                                      PSP_DEVICE_INTERFACE_DETAIL_DATA_A detail, DWORD detailSize,
                                      PDWORD requiredSize, PSP_DEVINFO_DATA deviceInfo);
BOOL SetupDiDestroyDeviceInfoList(HDEVINFO set);

inline constexpr UINT LMEM_FIXED = 0x0;
inline constexpr UINT LMEM_ZEROINIT = 0x40;
inline constexpr UINT LPTR = LMEM_FIXED | LMEM_ZEROINIT;
HLOCAL LocalAlloc(UINT flags, SIZE_T bytes);
HLOCAL LocalFree(HLOCAL memory); // NULL on success

// ---- Windows and messages -------------------------------------------------------------------
inline constexpr UINT CS_VREDRAW = 0x1;
inline constexpr UINT CS_HREDRAW = 0x2;
inline constexpr DWORD WS_OVERLAPPEDWINDOW = 0x00CF0000;
inline constexpr int CW_USEDEFAULT = static_cast<int>(0x80000000);
inline constexpr UINT WM_CREATE = 0x0001;
inline constexpr UINT WM_DESTROY = 0x0002;
inline constexpr UINT WM_CLOSE = 0x0010;
inline constexpr UINT WM_NCCREATE = 0x0081;
inline constexpr UINT WM_NCDESTROY = 0x0082;
inline constexpr UINT WM_POWERBROADCAST = 0x0218;
inline constexpr UINT WM_DEVICECHANGE = 0x0219;
inline constexpr UINT WM_USER = 0x0400;
inline constexpr WPARAM PBT_APMSUSPEND = 0x4;
inline constexpr WPARAM PBT_APMRESUMESUSPEND = 0x7;
inline constexpr WPARAM PBT_APMRESUMEAUTOMATIC = 0x12;
inline constexpr WPARAM DBT_DEVNODES_CHANGED = 0x0007;

struct WNDCLASSA
{
    UINT style;
    WNDPROC lpfnWndProc;
    int cbClsExtra;
    int cbWndExtra;
    HINSTANCE hInstance;
    HICON hIcon;
    HCURSOR hCursor;
    HBRUSH hbrBackground;
    LPCSTR lpszMenuName;
    LPCSTR lpszClassName;
};

struct CREATESTRUCTA
{
    LPVOID lpCreateParams;
    HINSTANCE hInstance;
    HMENU hMenu;
    HWND hwndParent;
    int cy;
    int cx;
    int y;
    int x;
    LONG style;
    LPCSTR lpszName;
    LPCSTR lpszClass;
    DWORD dwExStyle;
};

// GUI thread only (all but PostMessageA). Windows never show; they exist to receive messages.
// Every window receives WM_DEVICECHANGE (DBT_DEVNODES_CHANGED) when the bus folder changes,
// and WM_POWERBROADCAST (PBT_APMSUSPEND / PBT_APMRESUMEAUTOMATIC) around a system sleep when
// systemd-logind is reachable on the system bus. While a window exists the process holds a
// logind "delay" lock on sleep, released once the windows have handled the suspend message.
ATOM RegisterClassA(const WNDCLASSA* windowClass);
BOOL UnregisterClassA(LPCSTR className, HINSTANCE instance);
// Sends WM_NCCREATE and WM_CREATE to the procedure before it returns.
HWND CreateWindowExA(DWORD exStyle, LPCSTR className, LPCSTR windowName, DWORD style, int x, int y, int width,
                     int height, HWND parent, HMENU menu, HINSTANCE instance, LPVOID param);
// Sends WM_DESTROY and WM_NCDESTROY; messages still queued for the window are dropped.
BOOL DestroyWindow(HWND window);
LRESULT DefWindowProcA(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
BOOL IsWindow(HWND window);
// Any thread. Queues the message for the window's procedure on the GUI thread.
BOOL PostMessageA(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
// GUI thread. For a toolkit top-level window (its native handle, as wxWindow::GetHandle gives
// it): raise it and give it the focus.
BOOL SetForegroundWindow(HWND window);

// ---- Resources, modules, the session -------------------------------------------------------
inline LPSTR MAKEINTRESOURCEA(WORD id)
{
    return reinterpret_cast<LPSTR>(static_cast<ULONG_PTR>(id));
}
inline bool IS_INTRESOURCE(const void* p)
{
    return (reinterpret_cast<ULONG_PTR>(p) >> 16) == 0;
}
inline const LPSTR RT_ICON = MAKEINTRESOURCEA(3);
inline const LPSTR RT_RCDATA = MAKEINTRESOURCEA(10);
inline const LPSTR RT_GROUP_ICON = MAKEINTRESOURCEA(14);

// Resources linked into the executable (module NULL). Names and types are integers
// (MAKEINTRESOURCEA or "#101") or strings, compared without regard to case.
HRSRC FindResourceA(HMODULE module, LPCSTR name, LPCSTR type);
HGLOBAL LoadResource(HMODULE module, HRSRC resource);
LPVOID LockResource(HGLOBAL resource);
DWORD SizeofResource(HMODULE module, HRSRC resource);

// NULL gives the executable; "kernel32" (or "kernel32.dll") the system library, whose
// GetProcAddress finds "IsWow64Process".
HMODULE GetModuleHandleA(LPCSTR moduleName);
FARPROC GetProcAddress(HMODULE module, LPCSTR procName);
BOOL IsWow64Process(HANDLE process, PBOOL wow64); // never emulated here

inline constexpr DWORD FORMAT_MESSAGE_ALLOCATE_BUFFER = 0x100;
inline constexpr DWORD FORMAT_MESSAGE_IGNORE_INSERTS = 0x200;
inline constexpr DWORD FORMAT_MESSAGE_FROM_STRING = 0x400;
inline constexpr DWORD FORMAT_MESSAGE_FROM_HMODULE = 0x800;
inline constexpr DWORD FORMAT_MESSAGE_FROM_SYSTEM = 0x1000;
inline constexpr DWORD FORMAT_MESSAGE_ARGUMENT_ARRAY = 0x2000;
inline constexpr DWORD FORMAT_MESSAGE_MAX_WIDTH_MASK = 0xFF;
inline constexpr WORD LANG_NEUTRAL = 0x00;
inline constexpr WORD LANG_ENGLISH = 0x09;
inline constexpr WORD SUBLANG_DEFAULT = 0x01;
constexpr DWORD MAKELANGID(WORD primary, WORD sub)
{
    return (DWORD(sub) << 10) | primary;
}
// System texts (English, ending in "\r\n") for the error numbers this layer produces, from
// FORMAT_MESSAGE_FROM_SYSTEM; ERROR_MR_MID_NOT_FOUND for others. With
// FORMAT_MESSAGE_ALLOCATE_BUFFER, buffer is an LPSTR* that receives LocalAlloc'ed text.
// Inserts are never expanded (the system texts we carry have none).
DWORD FormatMessageA(DWORD flags, LPCVOID source, DWORD messageId, DWORD languageId, LPSTR buffer, DWORD size,
                     void* arguments);

inline constexpr EXECUTION_STATE ES_SYSTEM_REQUIRED = 0x00000001;
inline constexpr EXECUTION_STATE ES_DISPLAY_REQUIRED = 0x00000002;
inline constexpr EXECUTION_STATE ES_USER_PRESENT = 0x00000004;
inline constexpr EXECUTION_STATE ES_AWAYMODE_REQUIRED = 0x00000040;
inline constexpr EXECUTION_STATE ES_CONTINUOUS = 0x80000000;
// With ES_CONTINUOUS the setting lasts until the next such call: ES_SYSTEM_REQUIRED holds a
// logind "sleep" inhibitor (mode "block"), ES_DISPLAY_REQUIRED an "idle" one; the call takes or
// releases the lock over the system bus and does nothing more when logind is unreachable.
// Returns the previous state (process-wide here), 0 for unknown flags.
EXECUTION_STATE SetThreadExecutionState(EXECUTION_STATE flags);

#endif // _WIN32
