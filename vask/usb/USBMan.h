#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>
#include <wx/timer.h>

#include "platform/Windows.h"
#include "vask/usb/CapabilityQuery.h"
#include "vask/usb/DeviceList.h"
#include "vask/usb/DeviceSlot.h"
#include "vask/usb/FactoryCallback.h"
#include "vask/usb/USBResult.h"
#include "vask/usb/WriteIdCounter.h"

namespace Vask::USB {

// The USB manager: notices devices coming and going (one-shot refresh 250 ms after the last
// device-change broadcast), queries each new one into a free slot, and runs the slots' I/O
// with a completion thread, an interrupt-listener thread and a hidden window that brings
// broadcasts and requests for the next read to the GUI thread. One at a time per process;
// created, used and destroyed on the GUI thread, with a toolkit application present.
class CUSBMan : public wxTimer
{
public:
    static constexpr UINT WM_USB_READ_NEXT = WM_USER + 1;
    // A read failed without data: the next refresh reports it unless the device has gone.
    static constexpr UINT WM_USB_READ_FAILED = WM_USER + 2;
    static constexpr int kRefreshDelayMs = 250;
    static constexpr uint8_t kNoSlot = 255;
    static constexpr uint32_t kMaxSlots = MAXIMUM_WAIT_OBJECTS - 1; // the stop event takes one wait handle
    static constexpr const char* kWindowClass = "USBEventWindow";

    // Starts the threads and the hidden window, with at most kMaxSlots slots.
    CUSBMan(IFactoryCallback* owner, uint32_t slotCount);
    // Stops the threads (the listener within kListenerStopMs, then terminated) and destroys
    // the window and the slots. Streams must have closed their devices before.
    ~CUSBMan() override;

    // Stops the refresh timer if it runs and starts it as a one-shot of 250 ms.
    void RestartRefreshTimer();
    size_t GetKnownDeviceCount() const { return m_knownDevices.Count(); }
    uint32_t GetSlotCount() const { return m_slotCount; }
    // The hidden window (for the platform's broadcasts; tests post to it).
    HWND GetWindow() const { return m_window; }

    // ---- discovery (GUI thread) ----
    void BuildDeviceList(CUSBDeviceDriverList& list);
    ECapabilityQuery QueryDeviceCapabilities(const std::string& path, const GUID& interfaceClass,
                                             CDeviceInfo& info);

    // ---- slot I/O (GUI thread unless stated); indices outside the slots throw or answer "no" ----
    // Opens the slot's device and, with startReading, keeps its bulk-in pipe read. Throws
    // code 2 (the device is then marked in use and the owner told), 1, 9, 17 or 19.
    void OpenPort(uint8_t index, IStreamCallback* callback, bool startReading);
    // Ends the slot's transfers and closes its device; no callback runs once it returns.
    // Throws code 18 (the slot is then reset).
    void ClosePort(uint8_t index);
    // Ends the transfers before closing: cancels a write, answers a read with the control
    // protocol's version query (sent within 500 ms, then waiting at most 500 ms for the read
    // to end). Never throws.
    void CancelPendingIO(uint8_t index);
    // Starts the next bulk read into `buffer`; throws code 5 while one is pending, 7.
    void ReadAsync(uint8_t index, uint8_t* buffer, DWORD size);
    // Starts a bulk write of up to 0xC000 bytes (copied) and returns its write id; waits at
    // most about a second for the previous asynchronous write. Throws code 8.
    int32_t WriteAsync(uint8_t index, const uint8_t* data, DWORD size, uintptr_t context);
    // Writes and waits at most 5 s; returns the bytes written. Throws code 8.
    DWORD WriteSync(uint8_t index, const uint8_t* data, DWORD size);
    bool IsOpen(uint8_t index) const;
    bool HasDevice(uint8_t index) const;
    // Whether the slot's bulk read is in flight (for diagnostics and tests).
    bool IsReadPending(uint8_t index) const;
    // The slot's record, or null; owned by the slot until the device is removed.
    const CDeviceInfo* GetDeviceInfo(uint8_t index) const;
    void MarkInUse(uint8_t index, bool flag);

    // Completion thread.
    void ReadCompleted(uint8_t index);
    void WriteCompleted(uint8_t index);
    void SyncWriteCompleted(uint8_t index);
    // Interrupt-listener thread.
    void DrainInterruptEvents(uint8_t index);
    // Hands the slot's event to the driver (17 on failure) or takes it back (18).
    CUSBResult RegisterEvent(uint8_t index, HANDLE event);
    CUSBResult UnregisterEvent(uint8_t index, HANDLE event);

    // The shutdown's bound on the interrupt listener.
    static constexpr DWORD kListenerStopMs = 2000;

protected:
    void Notify() override { Refresh(); }

private:
    static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    static DWORD WINAPI CompletionThreadMain(LPVOID manager);
    static DWORD WINAPI ListenerThreadMain(LPVOID manager);

    void Init();
    void Shutdown();
    void Refresh();
    void HandleRemovals(const std::vector<std::string>& removed);
    void HandleArrivals(const std::vector<CDeviceEntry>& added);
    void ReleaseSlot(CDeviceSlot& slot);
    CDeviceSlot* FindSlot(const std::string& path);
    CDeviceSlot* Slot(uint8_t index) const;
    DWORD IOCompletionThread();
    DWORD EventListenerThread(uint32_t count);
    void DispatchCompletion(ULONG_PTR key, OVERLAPPED* overlapped);
    void OnPowerBroadcast(WPARAM kind);
    // Starts the slot's next read on the GUI thread; never throws.
    void StartNextRead(CDeviceSlot& slot);
    // Worker threads: the slot's device stopped answering (a read failed without data, or it
    // is not connected). The next refresh reports it unless the device has gone.
    void LoseConnection(CDeviceSlot& slot, DWORD error);
    // GUI thread: tells the slot's callback of a lost connection, if the slot is still open.
    void ReportFailedRead(CDeviceSlot& slot);
    DWORD WriteSyncWithin(uint8_t index, const uint8_t* data, DWORD size, DWORD limitMs);
    void CompleteWrite(CDeviceSlot& slot, OVERLAPPED& overlapped, uintptr_t context, std::atomic<bool>& pending);
    // Undoes an open that failed after its handle was opened.
    void AbandonOpen(CDeviceSlot& slot, bool eventRegistered);
    void FinishClose(CDeviceSlot& slot);

    IFactoryCallback* m_owner;
    CUSBDeviceDriverList m_knownDevices;
    HANDLE m_completionPort = nullptr;
    std::vector<std::unique_ptr<CDeviceSlot>> m_slots;
    const uint32_t m_slotCount;

    HWND m_window = nullptr;
    HANDLE m_stopEvent = nullptr;
    std::vector<HANDLE> m_slotEvents;
    HANDLE m_listenerThread = nullptr;
    HANDLE m_completionThread = nullptr;

    CWriteIdCounter m_writeIds;

    static std::atomic<CUSBMan*> s_current;
};

} // namespace Vask::USB
