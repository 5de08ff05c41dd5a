/*
 * Gives each test its own bus folder with one plugged device, and collects what the driver reports
 * for handles opened on it. Open and OpenTied record their handles in a list that the teardown
 * closes. OpenTied also makes the completion port from which Take fetches one packet at a time, so
 * it has to run before Take(port). The handles are closed before the device is destroyed. Paths
 * needs no fixture and walks the device-interface calls for one class.
 */
#pragma once
// The bus driver's tests: a real device on a real bus folder, and handles opened on it.
#include "platform/DriverInterface.h"
#include "tests/support/TempBus.h"
#include "tools/virtual_device/VirtualDevice.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace DriverTests {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

inline constexpr DWORD kLimit = 20000; // bounds a broken test; never a speed check

// A null overlapped means that no packet was taken, as on a timeout. A pointer together with ok
// FALSE is the packet of a failed transfer, and error says why.
struct Completion
{
    BOOL ok = FALSE;
    DWORD error = 0;
    DWORD bytes = 0;
    ULONG_PTR key = 0;
    OVERLAPPED* overlapped = nullptr;
};

// The condition runs on the calling thread about once a millisecond, at least once even if the
// time is up, and must bear being repeated. False means that the limit passed first.
template <class Condition> bool WaitUntil(Condition done)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLimit);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// What discovery does: the paths of the present interfaces of one class, with the size dance.
inline std::vector<std::string> Paths(const GUID& cls)
{
    std::vector<std::string> paths;
    HDEVINFO set = SetupDiGetClassDevsA(&cls, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    EXPECT_NE(set, INVALID_HANDLE_VALUE);
    if (set == INVALID_HANDLE_VALUE)
        return paths;
    // The buffer is kept from one interface to the next and replaced only when a path does not
    // fit. The first call passes null and size 0, fails, and learns the size it needs; the
    // repeated call then fills the record.
    PSP_DEVICE_INTERFACE_DETAIL_DATA_A detail = nullptr;
    DWORD size = 0;
    for (DWORD member = 0;; ++member) {
        SP_DEVICE_INTERFACE_DATA data{};
        data.cbSize = sizeof data;
        if (!SetupDiEnumDeviceInterfaces(set, nullptr, &cls, member, &data)) {
            EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
            break;
        }
        EXPECT_TRUE(data.InterfaceClassGuid == cls);
        DWORD required = 0;
        while (!SetupDiGetDeviceInterfaceDetailA(set, &data, detail, size, &required, nullptr)) {
            EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
            if (GetLastError() != ERROR_INSUFFICIENT_BUFFER)
                break;
            LocalFree(detail);
            detail = static_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_A>(LocalAlloc(LPTR, required));
            // The value is the 4-byte size field plus 1 character of path, not the allocated
            // length. It has to be set after each allocation, because LPTR memory starts as zeros.
            detail->cbSize = 5; // the record header of a 32-bit process
            size = required;
        }
        paths.emplace_back(detail->DevicePath);
    }
    LocalFree(detail);
    EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
    return paths;
}

inline Completion Take(HANDLE port, DWORD ms = kLimit)
{
    Completion c;
    c.ok = GetQueuedCompletionStatus(port, &c.bytes, &c.key, &c.overlapped, ms);
    // The last error is read directly after the wait, before another call can change it.
    c.error = c.ok ? 0 : GetLastError();
    return c;
}

// Handles a test opens, all closed at its end; one completion port for the tied ones.
class HandleTest : public ::testing::Test
{
protected:
    void TearDown() override
    {
        for (HANDLE h : handles)
            CloseHandle(h);
        handles.clear();
    }

    HANDLE OpenPath(const std::string& path, DWORD flags = FILE_FLAG_OVERLAPPED,
                    DWORD access = GENERIC_READ | GENERIC_WRITE)
    {
        HANDLE h = CreateFileA(path.c_str(), access, 0, nullptr, OPEN_EXISTING, flags, nullptr);
        // Failed opens are not recorded, so the teardown closes real handles only.
        if (h != INVALID_HANDLE_VALUE)
            handles.push_back(h);
        return h;
    }
    // An overlapped handle tied to a fresh completion port under key 5.
    HANDLE OpenTiedPath(const std::string& path)
    {
        HANDLE h = OpenPath(path);
        EXPECT_NE(h, INVALID_HANDLE_VALUE);
        // A second call replaces port, so Take(port) then sees only the newer handle's packets.
        // The older port stays in the list and is still closed.
        port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
        handles.push_back(port);
        EXPECT_EQ(CreateIoCompletionPort(h, port, 5, 0), port);
        return h;
    }
    void Close(HANDLE h)
    {
        // The handle leaves the list first, so the teardown does not close it a second time.
        std::erase(handles, h);
        EXPECT_TRUE(CloseHandle(h));
    }

    std::vector<HANDLE> handles;
    HANDLE port = nullptr;
};

class BusDriver : public HandleTest
{
protected:
    void SetUp() override
    {
        // The four numbers all differ and none is 0, so a test notices fields that are swapped or
        // left out.
        VUsb::Hello hello;
        hello.interfaceNumber = 3;
        hello.manufacturerIndex = 1;
        hello.productIndex = 2;
        hello.kindIndex = 4;
        device = std::make_unique<VUsb::CVirtualDevice>(kControlClass, "K3-000001", hello, bus.Folder());
        ASSERT_TRUE(device->Plug());
    }
    void TearDown() override
    {
        HandleTest::TearDown();
        device.reset();
    }

    HANDLE Open(DWORD flags = FILE_FLAG_OVERLAPPED, DWORD access = GENERIC_READ | GENERIC_WRITE)
    {
        return OpenPath(device->Path(), flags, access);
    }
    HANDLE OpenTied() { return OpenTiedPath(device->Path()); }

    // The folder is declared before the device, so it is destroyed after it.
    CTempBus bus;
    std::unique_ptr<VUsb::CVirtualDevice> device;
};

} // namespace DriverTests
