// Windows only. A 32-bit program on 64-bit Windows runs emulated (WoW64), and the driver then
// takes event handles as 8 bytes. The test runs in a 64-bit Wine prefix, as the program would
// on such a system, and looks at what the registration hands DeviceIoControl (there is no
// driver: the call is recorded and answered here). Built for 64-bit Windows, it skips itself.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/DriverInterface.h"
#include "tests/support/ImportHook.h"
#include "tools/ignoring_sides/IgnoringFactoryCallback.h"
#include "vask/usb/USBMan.h"

ORBIT_IMPORT_ENTRY(DeviceIoControl, 32)

namespace {

struct CControlCall
{
    DWORD code;
    std::vector<uint8_t> input;
};
std::vector<CControlCall> g_calls;

BOOL WINAPI RecordControl(HANDLE, DWORD code, LPVOID in, DWORD inSize, LPVOID, DWORD, LPDWORD returned,
                          LPOVERLAPPED)
{
    const auto* bytes = static_cast<const uint8_t*>(in);
    g_calls.push_back({code, std::vector<uint8_t>(bytes, bytes + inSize)});
    if (returned)
        *returned = 0;
    return TRUE;
}

bool RunsEmulated()
{
    BOOL wow64 = FALSE;
    return IsWow64Process(GetCurrentProcess(), &wow64) && wow64;
}

TEST(Wow64Test, EventRegistrationPassesTheHandleAsEightBytesWhenEmulated)
{
    if (sizeof(void*) == 8)
        GTEST_SKIP() << "a 64-bit program never runs emulated: only the 32-bit build, run where "
                        "32-bit programs start, shows the 8-byte handle";
    ASSERT_TRUE(RunsEmulated()) << "a 32-bit program in a 64-bit prefix runs emulated";
    CIgnoringFactoryCallback owner;
    Vask::USB::CUSBMan manager(&owner, 1);
    HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
    CUSBResult result;
    {
        CImportHook hook(&ImportEntry_DeviceIoControl, &RecordControl);
        g_calls.clear();
        result = manager.RegisterEvent(0, event);
    }
    EXPECT_EQ(result.code, uint32_t(ResultSuccess));
    ASSERT_EQ(g_calls.size(), 1u);
    EXPECT_EQ(g_calls[0].code, Driver::IOCTL_REGISTER_EVENT);
    const uint64_t wide = reinterpret_cast<uintptr_t>(event); // zero-extended
    std::vector<uint8_t> expected(sizeof wide);
    std::memcpy(expected.data(), &wide, sizeof wide);
    EXPECT_EQ(g_calls[0].input, expected);
    CloseHandle(event);
}

} // namespace
