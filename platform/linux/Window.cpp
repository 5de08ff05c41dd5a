// Hidden windows: classes, windows and their messages, delivered on the GUI thread by
// wxWidgets' event loop in posting order.
#include "platform/linux/BusFolder.h"
#include "platform/linux/Kernel.h"
#include "platform/linux/Logind.h"
#include "platform/linux/SystemWatch.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>
#include <string>
#include <wx/app.h>
#include <wx/thread.h>
#include <wx/toplevel.h>

namespace {

// Provides window classes, windows and posted messages without anything on screen. Registering a
// class stores its procedure under its name; creating a window copies that procedure under a new
// handle. Creation and destruction call the procedure directly on the GUI thread, while posted and
// broadcast messages go through wxWidgets' event loop and look it up again on delivery. g_lock
// guards both maps and is not held while a procedure runs, because a procedure may call back into
// these functions and the mutex is not recursive. The system watch starts with the first window
// and ends with the last.
struct CWindowClass
{
    WNDPROC proc;
    ATOM atom;
};

// Holds a copy of the class's procedure, so a window keeps working after its class is
// unregistered.
struct CWindow
{
    WNDPROC proc;
};

std::mutex g_lock;
std::map<std::string, CWindowClass> g_classes; // by upper-case name
std::map<HWND, CWindow> g_windows;
// Handles go up by 2 and are not given out again: 0x10000, then 0x10002. A late message for a
// destroyed window therefore cannot reach a newer one.
std::uintptr_t g_nextWindow = 0x10000;
ATOM g_nextAtom = 0xC000;
std::unique_ptr<Platform::CSystemWatch> g_watch; // GUI thread

std::string ClassKey(LPCSTR name)
{
    std::string key = name;
    // toupper is undefined for negative values, which a plain char above 127 can have; hence the
    // unsigned char.
    std::transform(key.begin(), key.end(), key.begin(),
                   [](unsigned char c) { return char(std::toupper(c)); });
    return key;
}

// Returns a copy, so the caller can run the procedure after the lock is gone; nullptr for an
// unknown window.
WNDPROC ProcOf(HWND window)
{
    std::lock_guard lock(g_lock);
    const auto it = g_windows.find(window);
    return it == g_windows.end() ? nullptr : it->second.proc;
}

void Deliver(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    // A window destroyed since the message was posted gets nothing.
    if (const WNDPROC proc = ProcOf(window))
        proc(window, message, wParam, lParam);
}

// g_lock held.
void QueueLocked(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    // The values alone are captured. Whatever wParam or lParam points to must live until delivery.
    wxTheApp->CallAfter([=] { Deliver(window, message, wParam, lParam); });
}

bool OnGuiThread()
{
    return wxTheApp && wxThread::IsMain();
}

} // namespace

namespace Platform {

// Queues the message for the windows that exist now, from whichever thread calls; no procedure
// runs inside the loop, so holding the lock is harmless.
void Broadcast(UINT message, WPARAM wParam, LPARAM lParam)
{
    std::lock_guard lock(g_lock);
    for (const auto& [window, record] : g_windows)
        QueueLocked(window, message, wParam, lParam);
}

// Without a wxWidgets application the work is dropped and the caller is not told.
void PostToGui(std::function<void()> work)
{
    std::lock_guard lock(g_lock);
    if (wxTheApp)
        wxTheApp->CallAfter(std::move(work));
}

} // namespace Platform

ATOM RegisterClassA(const WNDCLASSA* windowClass)
{
    Platform::TerminationPoint();
    // A name passed as an atom is refused, since classes are found by text.
    if (!windowClass || !windowClass->lpfnWndProc || !windowClass->lpszClassName ||
        IS_INTRESOURCE(windowClass->lpszClassName)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::lock_guard lock(g_lock);
    const std::string key = ClassKey(windowClass->lpszClassName);
    if (g_classes.count(key)) {
        SetLastError(ERROR_CLASS_ALREADY_EXISTS);
        return 0;
    }
    const ATOM atom = g_nextAtom++;
    g_classes[key] = {windowClass->lpfnWndProc, atom};
    return atom;
}

BOOL UnregisterClassA(LPCSTR className, HINSTANCE)
{
    Platform::TerminationPoint();
    if (!className || IS_INTRESOURCE(className)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::lock_guard lock(g_lock);
    if (!g_classes.erase(ClassKey(className))) {
        SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
        return FALSE;
    }
    return TRUE;
}

HWND CreateWindowExA(DWORD exStyle, LPCSTR className, LPCSTR windowName, DWORD style, int x, int y, int width,
                     int height, HWND parent, HMENU menu, HINSTANCE instance, LPVOID param)
{
    Platform::TerminationPoint();
    // Window procedures run on the GUI thread only, and need its event loop.
    if (!OnGuiThread()) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    if (!className || IS_INTRESOURCE(className)) {
        SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
        return nullptr;
    }
    HWND window;
    WNDPROC proc;
    bool first;
    {
        std::lock_guard lock(g_lock);
        const auto it = g_classes.find(ClassKey(className));
        if (it == g_classes.end()) {
            SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
            return nullptr;
        }
        proc = it->second.proc;
        window = reinterpret_cast<HWND>(g_nextWindow);
        g_nextWindow += 2;
        // Must be read before the insertion below, which makes the map non-empty.
        first = g_windows.empty();
        // Entered before the first message, so the procedure can already post to its window from
        // WM_NCCREATE.
        g_windows[window] = {proc};
    }
    if (first && !g_watch)
        g_watch = std::make_unique<Platform::CSystemWatch>(VUsb::BusFolder(), Platform::InhibitorOwnerName());

    // The structure lists height before width and y before x, the reverse of the parameters.
    CREATESTRUCTA create{param, instance, menu,        parent,     height,    width,
                         y,     x,        LONG(style), windowName, className, exStyle};
    // The two messages refuse differently: WM_NCCREATE with 0, WM_CREATE with -1. After a refused
    // WM_NCCREATE the second is not sent.
    if (!proc(window, WM_NCCREATE, 0, reinterpret_cast<LPARAM>(&create)) ||
        proc(window, WM_CREATE, 0, reinterpret_cast<LPARAM>(&create)) == -1) {
        DestroyWindow(window);
        // Set after DestroyWindow, which runs the procedure and may change the last error.
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    return window;
}

BOOL DestroyWindow(HWND window)
{
    Platform::TerminationPoint();
    if (!OnGuiThread()) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    const WNDPROC proc = ProcOf(window);
    if (!proc) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    // The window stays in the map during both messages, so its procedure can still use the handle.
    proc(window, WM_DESTROY, 0, 0);
    proc(window, WM_NCDESTROY, 0, 0);
    bool last;
    {
        std::lock_guard lock(g_lock);
        if (!g_windows.erase(window))
            return TRUE; // destroyed from inside its own WM_DESTROY
        last = g_windows.empty();
    }
    if (last)
        g_watch.reset();
    return TRUE;
}

LRESULT DefWindowProcA(HWND window, UINT message, WPARAM, LPARAM)
{
    Platform::TerminationPoint();
    switch (message) {
    case WM_NCCREATE:
        // CreateWindowExA takes 0 here as a refusal; a procedure that passes the message on would
        // otherwise never get its window. For WM_CREATE the default 0 means go on.
        return TRUE;
    case WM_CLOSE:
        DestroyWindow(window);
        return 0;
    default:
        return 0;
    }
}

BOOL IsWindow(HWND window)
{
    Platform::TerminationPoint();
    std::lock_guard lock(g_lock);
    return g_windows.count(window) ? TRUE : FALSE;
}

BOOL PostMessageA(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    Platform::TerminationPoint();
    // The check and the queueing share one lock, but the window can still be destroyed before
    // delivery; Deliver then drops the message.
    std::lock_guard lock(g_lock);
    if (!g_windows.count(window) || !wxTheApp) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    QueueLocked(window, message, wParam, lParam);
    return TRUE;
}

BOOL SetForegroundWindow(HWND window)
{
    Platform::TerminationPoint();
    if (IsWindow(window))
        return TRUE; // ours are never shown
    // wxWidgets' window list belongs to the GUI thread, so another thread gets the error even for
    // a real top-level window.
    if (OnGuiThread()) {
        for (wxWindow* top : wxTopLevelWindows) {
            // A top-level window not yet realised may have a null handle; the second test keeps a
            // null argument from matching it.
            if (reinterpret_cast<HWND>(top->GetHandle()) == window && window) {
                top->Raise();
                top->SetFocus();
                return TRUE;
            }
        }
    }
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
}
