// The manager's life: slots, hidden window, worker threads, refresh, arrivals and removals.
#include "vask/usb/USBMan.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "vask/usb/Discovery.h"
#include "vask/usb/USBException.h"

namespace Vask::USB {

// The window procedure is a plain function without a manager pointer and finds its manager here.
// There is room for one manager at a time: a second would take over the first one's messages.
std::atomic<CUSBMan*> CUSBMan::s_current{nullptr};

namespace {

constexpr int kWindowWidth = 200;
constexpr int kWindowHeight = 150;

// The process cannot work without its completion port.
[[noreturn]] void EndProcess()
{
    ExitProcess(UINT(-1));
}

} // namespace

CUSBMan::CUSBMan(IFactoryCallback* owner, uint32_t slotCount)
    : m_owner(owner), m_slotCount(std::min(slotCount, kMaxSlots))
{
    // Set before Init, because CreateWindowExA already calls WindowProc while it runs.
    s_current.store(this);
    Init();
}

CUSBMan::~CUSBMan()
{
    Shutdown();
    s_current.store(nullptr);
}

// The order matters: the slots and events are made before the threads start, and the completion
// port before the completion thread, which waits on it at once.
void CUSBMan::Init()
{
    // A slot's index equals its position in m_slots, which Slot and DispatchCompletion rely on.
    for (uint32_t i = 0; i < m_slotCount; ++i)
        m_slots.push_back(std::make_unique<CDeviceSlot>(uint8_t(i)));

    WNDCLASSA windowClass{};
    windowClass.style = CS_HREDRAW | CS_VREDRAW;
    windowClass.lpfnWndProc = &CUSBMan::WindowProc;
    windowClass.hInstance = GetModuleHandleA(nullptr);
    windowClass.lpszClassName = kWindowClass;
    // A manager made after an earlier one finds the class still registered.
    RegisterClassA(&windowClass);
    // The window is never shown, but it has to be a real top-level window: message-only windows do
    // not receive broadcasts such as WM_DEVICECHANGE and WM_POWERBROADCAST.
    m_window = CreateWindowExA(0, kWindowClass, "NULL", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT,
                               kWindowWidth, kWindowHeight, nullptr, nullptr, windowClass.hInstance, nullptr);

    // The stop event is manual-reset, so once set it stays set until the listener looks at it. The
    // slot events below are auto-reset and clear themselves when a wait takes them.
    m_stopEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    for (uint32_t i = 0; i < m_slotCount; ++i)
        m_slotEvents.push_back(CreateEventA(nullptr, FALSE, FALSE, nullptr));

    if (!m_listenerThread) {
        m_listenerThread = CreateThread(nullptr, 0, &CUSBMan::ListenerThreadMain, this, 0, nullptr);
        if (m_listenerThread)
            SetThreadPriority(m_listenerThread, THREAD_PRIORITY_ABOVE_NORMAL);
    }

    // With INVALID_HANDLE_VALUE this makes an empty port that is tied to no device yet.
    m_completionPort = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
    if (!m_completionPort)
        EndProcess();

    if (!m_completionThread) {
        m_completionThread = CreateThread(nullptr, 0, &CUSBMan::CompletionThreadMain, this, 0, nullptr);
        if (m_completionThread)
            SetThreadPriority(m_completionThread, THREAD_PRIORITY_ABOVE_NORMAL);
    }
}

// Stops the refresh timer first, then the threads, and frees the slots last, since the threads
// work on them. Handles are set to null and the lists emptied, so a second call finds nothing left
// to do.
void CUSBMan::Shutdown()
{
    Stop();
    if (m_listenerThread) {
        if (!m_stopEvent || !SetEvent(m_stopEvent)) {
            TerminateThread(m_listenerThread, 0);
        } else {
            // A listener held inside a driver call must not hold the program's exit.
            const auto deadline =
                std::chrono::steady_clock::now() + std::chrono::milliseconds(kListenerStopMs);
            // Starting from STILL_ACTIVE means that a failing GetExitCodeThread counts as a thread
            // still running, which is then terminated below.
            DWORD code = STILL_ACTIVE;
            while (GetExitCodeThread(m_listenerThread, &code) && code == STILL_ACTIVE &&
                   std::chrono::steady_clock::now() < deadline)
                Sleep(1);
            if (code == STILL_ACTIVE)
                TerminateThread(m_listenerThread, 0);
        }
        CloseHandle(m_listenerThread);
        m_listenerThread = nullptr;
    }
    if (m_stopEvent)
        CloseHandle(m_stopEvent);
    m_stopEvent = nullptr;
    for (HANDLE& event : m_slotEvents) {
        if (event)
            CloseHandle(event);
        event = nullptr;
    }

    if (m_completionThread) {
        TerminateThread(m_completionThread, 0);
        CloseHandle(m_completionThread);
        m_completionThread = nullptr;
    }
    if (m_completionPort)
        CloseHandle(m_completionPort);
    m_completionPort = nullptr;

    m_slotEvents.clear();
    if (m_window)
        DestroyWindow(m_window);
    m_window = nullptr;

    // A device its stream left open would complete into freed buffers.
    for (auto& slot : m_slots)
        if (slot->handle != INVALID_HANDLE_VALUE)
            CloseHandle(slot->handle);
    m_slots.clear();
}

DWORD WINAPI CUSBMan::CompletionThreadMain(LPVOID manager)
{
    return static_cast<CUSBMan*>(manager)->IOCompletionThread();
}

DWORD WINAPI CUSBMan::ListenerThreadMain(LPVOID manager)
{
    return static_cast<CUSBMan*>(manager)->EventListenerThread(static_cast<CUSBMan*>(manager)->m_slotCount);
}

DWORD CUSBMan::IOCompletionThread()
{
    for (;;) {
        DWORD transferred = 0;
        ULONG_PTR key = 0;
        OVERLAPPED* overlapped = nullptr;
        // False with a non-null overlapped is a transfer that failed, not a failed wait, so it is
        // dispatched like a successful one. Only the key and the overlapped are passed on, not the
        // byte count.
        if (!GetQueuedCompletionStatus(m_completionPort, &transferred, &key, &overlapped, INFINITE) &&
            !overlapped) {
            // A closed port brings nothing more; anything else, wait again.
            if (GetLastError() == ERROR_ABANDONED_WAIT_0)
                return 0;
            continue;
        }
        DispatchCompletion(key, overlapped);
    }
}

// The key is the slot index, and the address of the OVERLAPPED tells which operation ended: key 3
// with the writeOverlapped of slot 3 leads to WriteCompleted(3). A key outside the slots is
// dropped.
void CUSBMan::DispatchCompletion(ULONG_PTR key, OVERLAPPED* overlapped)
{
    if (key >= m_slotCount)
        return;
    CDeviceSlot& slot = *m_slots[key];
    if (overlapped == &slot.readOverlapped) {
        ReadCompleted(slot.index);
    } else if (overlapped == &slot.writeOverlapped) {
        WriteCompleted(slot.index);
    } else if (overlapped == &slot.syncWriteOverlapped) {
        SyncWriteCompleted(slot.index);
    } else {
        // The count is raised before the callback is loaded and lowered after the call. The other
        // way round there would be a moment when the count is 0 although this thread already holds
        // the pointer.
        ++slot.inCallback;
        if (IStreamCallback* callback = slot.callback.load(); callback && !slot.closing)
            callback->OnError({ResultNoMatchingOverlapped, 0});
        --slot.inCallback;
    }
}

// ---- the hidden window ---------------------------------------------------------------------

LRESULT CALLBACK CUSBMan::WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    // Messages sent during CreateWindowExA arrive before m_window is assigned, so they take the
    // default path here.
    CUSBMan* manager = s_current.load();
    if (!manager || window != manager->m_window)
        return DefWindowProcA(window, message, wParam, lParam);
    // Nothing may escape into the toolkit's event loop from here.
    try {
        switch (message) {
        case WM_POWERBROADCAST:
            manager->OnPowerBroadcast(wParam);
            return TRUE;
        case WM_DEVICECHANGE:
            manager->RestartRefreshTimer();
            return TRUE;
        // wParam carries the slot index. Posting it here brings the start of the next read onto
        // the window's thread.
        case WM_USB_READ_NEXT:
            if (CDeviceSlot* slot = manager->Slot(uint8_t(wParam)))
                manager->StartNextRead(*slot);
            return TRUE;
        // A failed read may mean that the device has gone, so the refresh decides: it handles
        // removals first and calls ReportFailedRead at its end.
        case WM_USB_READ_FAILED:
            manager->RestartRefreshTimer();
            return TRUE;
        default:
            return DefWindowProcA(window, message, wParam, lParam);
        }
    } catch (...) {
        return TRUE;
    }
}

void CUSBMan::OnPowerBroadcast(WPARAM kind)
{
    // Only slots open at suspend are marked, and only marked ones that are still open get a new
    // read on resume. A slot that is closing loses its mark but starts no read.
    if (kind == PBT_APMSUSPEND) {
        for (auto& slot : m_slots)
            if (slot->IsOpen())
                slot->suspended = true;
    } else if (kind == PBT_APMRESUMEAUTOMATIC) {
        for (auto& slot : m_slots) {
            if (!slot->IsOpen() || !slot->suspended)
                continue;
            slot->suspended = false;
            if (!slot->closing)
                StartNextRead(*slot);
        }
    }
}

// ---- refresh ---------------------------------------------------------------------------------

void CUSBMan::RestartRefreshTimer()
{
    // Each call starts the delay again, so a burst of device messages ends in one refresh,
    // kRefreshDelayMs after the last of them.
    if (IsRunning())
        Stop();
    StartOnce(kRefreshDelayMs);
}

void CUSBMan::BuildDeviceList(CUSBDeviceDriverList& list)
{
    // The qualified name picks the free function; the bare name would find only this member.
    Vask::USB::BuildDeviceList(list, *m_owner);
}

ECapabilityQuery CUSBMan::QueryDeviceCapabilities(const std::string& path, const GUID& interfaceClass,
                                                  CDeviceInfo& info)
{
    return Vask::USB::QueryDeviceCapabilities(path, interfaceClass, info, *m_owner);
}

// Compares the devices present now with the known ones by path. With A and B known and B and C
// present, A is removed, C is added and B is left alone.
void CUSBMan::Refresh()
{
    CUSBDeviceDriverList present;
    BuildDeviceList(present);
    std::vector<CDeviceEntry> added;
    for (size_t i = 0; i < present.Count(); ++i)
        if (!m_knownDevices.Contains(present.At(i).path))
            added.push_back(present.At(i));
    // Paths are copied, because ReleaseSlot takes entries out of m_knownDevices while the removals
    // are worked through.
    std::vector<std::string> removed;
    for (size_t i = 0; i < m_knownDevices.Count(); ++i)
        if (!present.Contains(m_knownDevices.At(i).path))
            removed.push_back(m_knownDevices.At(i).path);
    // Removals go first, so that their slots are free for the arrivals and a stream that lost its
    // device is unbound in time to take a new one.
    HandleRemovals(removed);
    HandleArrivals(added);
    for (auto& slot : m_slots)
        ReportFailedRead(*slot);
}

CDeviceSlot* CUSBMan::FindSlot(const std::string& path)
{
    for (auto& slot : m_slots)
        if (!slot->path.empty() && slot->path == path)
            return slot.get();
    return nullptr;
}

void CUSBMan::HandleRemovals(const std::vector<std::string>& removed)
{
    for (const auto& path : removed) {
        CDeviceSlot* slot = FindSlot(path);
        if (!slot)
            continue;
        // The stream is told before ReleaseSlot closes the port, while the slot still holds its
        // callback.
        if (IStreamCallback* callback = slot->callback.load(); callback && slot->IsOpen())
            callback->OnDeviceRemoved();
        try {
            ReleaseSlot(*slot);
        } catch (const XUSBException&) {
            // The removal is reported all the same.
        }
        m_owner->OnRemoval(slot->index);
    }
}

void CUSBMan::ReleaseSlot(CDeviceSlot& slot)
{
    if (slot.path.empty())
        return;
    // The path leaves the known list before ClosePort, which can throw, so a device that returns
    // under the same path counts as an arrival.
    m_knownDevices.Remove(slot.path);
    if (slot.IsOpen())
        ClosePort(slot.index);
    slot.Reset();
}

void CUSBMan::HandleArrivals(const std::vector<CDeviceEntry>& added)
{
    for (const auto& entry : added) {
        // The new path is expected at the end of the list, which is why the class is set at
        // Count() - 1.
        m_knownDevices.Add(entry.path);
        m_knownDevices.SetInterfaceClass(m_knownDevices.Count() - 1, entry.interfaceClass);
        CDeviceSlot* slot = nullptr;
        // An empty path marks a free slot, and the lowest free index is taken.
        for (auto& candidate : m_slots) {
            if (candidate->path.empty()) {
                slot = candidate.get();
                break;
            }
        }
        if (!slot)
            continue;
        slot->info = std::make_unique<CDeviceInfo>(slot->index);
        slot->path = entry.path;
        switch (QueryDeviceCapabilities(entry.path, entry.interfaceClass, *slot->info)) {
        case QueryFilled:
            // Copied before the owner hears of the arrival, since a stream may open the slot in
            // answer to it.
            slot->usesInterruptEvents = slot->info->usesInterruptEvents;
            m_owner->OnArrival(slot->index);
            break;
        case QueryInUse:
            // The device keeps its slot and its place in the known list, so later refreshes do not
            // treat it as new.
            m_owner->OnDeviceError(slot->index, {ResultDeviceInUse, GetLastError()});
            break;
        case QueryFailed:
            // Said in words by the query; the next refresh asks again.
            m_knownDevices.Remove(entry.path);
            slot->Reset();
            break;
        }
    }
}

// ---- slot look-ups ---------------------------------------------------------------------------

CDeviceSlot* CUSBMan::Slot(uint8_t index) const
{
    // An index past the end, such as 255 for an unbound stream, gives null, and the look-ups below
    // then answer false or null.
    return index < m_slots.size() ? m_slots[index].get() : nullptr;
}

bool CUSBMan::IsOpen(uint8_t index) const
{
    const CDeviceSlot* slot = Slot(index);
    return slot && slot->IsOpen();
}

bool CUSBMan::HasDevice(uint8_t index) const
{
    // True from the arrival until the slot is released, whether or not the port is open.
    const CDeviceSlot* slot = Slot(index);
    return slot && !slot->path.empty();
}

bool CUSBMan::IsReadPending(uint8_t index) const
{
    const CDeviceSlot* slot = Slot(index);
    return slot && slot->readPending;
}

const CDeviceInfo* CUSBMan::GetDeviceInfo(uint8_t index) const
{
    const CDeviceSlot* slot = Slot(index);
    // The record belongs to the slot and is replaced when another device takes it, so callers must
    // not keep the pointer past a removal.
    return slot ? slot->info.get() : nullptr;
}

void CUSBMan::MarkInUse(uint8_t index, bool flag)
{
    // Without a device record there is nothing to mark, and the call does nothing.
    if (CDeviceSlot* slot = Slot(index); slot && slot->info)
        slot->info->inUse = flag;
}

} // namespace Vask::USB
