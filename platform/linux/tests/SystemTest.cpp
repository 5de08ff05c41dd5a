// System texts, modules, resources, the session and the process, without a toolkit.
#include "platform/Windows.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <unistd.h>

TEST(FormatMessage, GivesTheSystemTextsOfOurErrors)
{
    struct Case
    {
        DWORD error;
        const char* text;
    };
    const Case cases[] = {
        {ERROR_ACCESS_DENIED, "Access is denied.\r\n"},
        {ERROR_FILE_NOT_FOUND, "The system cannot find the file specified.\r\n"},
        {ERROR_DEVICE_NOT_CONNECTED, "The device is not connected.\r\n"},
        {ERROR_SEM_TIMEOUT, "The semaphore timeout period has expired.\r\n"},
        {ERROR_GEN_FAILURE, "A device attached to the system is not functioning.\r\n"},
        {ERROR_OPERATION_ABORTED,
         "The I/O operation has been aborted because of either a thread exit or an application request.\r\n"},
    };
    for (const Case& c : cases) {
        char buffer[256];
        const DWORD n =
            FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, c.error,
                           MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), buffer, sizeof buffer, nullptr);
        // The string is built from the returned length, so this checks the count, without the
        // terminating zero, as well as the text and its line end.
        EXPECT_EQ(std::string(buffer, n), c.text);
    }
    char* allocated = nullptr;
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER the buffer argument is the address of a pointer that
    // receives the block, hence the cast. The size of 0 is then only a minimum, and the caller has
    // to free the block with LocalFree.
    const DWORD n = FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        ERROR_ACCESS_DENIED, 0, reinterpret_cast<LPSTR>(&allocated), 0, nullptr);
    ASSERT_NE(allocated, nullptr);
    EXPECT_EQ(std::string(allocated, n), "Access is denied.\r\n");
    EXPECT_EQ(LocalFree(allocated), nullptr);

    // The text has 19 characters and needs 20 bytes with its terminating zero, so 4 are too few:
    // the call returns 0 and does not cut the text short.
    char small[4];
    EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, ERROR_ACCESS_DENIED, 0, small, sizeof small,
                             nullptr),
              0u);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    char buffer[256];
    EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 12345, 0, buffer, sizeof buffer, nullptr),
              0u);
    EXPECT_EQ(GetLastError(), ERROR_MR_MID_NOT_FOUND);
}

TEST(Modules, IsWow64ProcessFoundByNameReportsNoEmulation)
{
    HMODULE kernel = GetModuleHandleA("kernel32");
    ASSERT_NE(kernel, nullptr);
    // The detour through void (*)() keeps compilers from warning about a cast between unlike
    // function types.
    auto isWow64 = reinterpret_cast<BOOL(WINAPI*)(HANDLE, PBOOL)>(
        reinterpret_cast<void (*)()>(GetProcAddress(kernel, "IsWow64Process")));
    ASSERT_NE(isWow64, nullptr);
    // Starts as TRUE, so the FALSE expected below must have been written by the call.
    BOOL emulated = TRUE;
    EXPECT_TRUE(isWow64(GetCurrentProcess(), &emulated));
    EXPECT_FALSE(emulated);
    EXPECT_EQ(GetProcAddress(kernel, "NoSuchCall"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
    EXPECT_EQ(GetModuleHandleA("nosuch.dll"), nullptr);
}

TEST(LocalMemory, ZeroInitialisedBlocksAndFree)
{
    // LPTR asks for fixed, zeroed memory, so the result can be used as a pointer without locking
    // it.
    auto* p = static_cast<unsigned char*>(LocalAlloc(LPTR, 64));
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 64; ++i)
        EXPECT_EQ(p[i], 0);
    // Null means success here: LocalFree returns the handle itself when it fails. Freeing null
    // succeeds in the same way.
    EXPECT_EQ(LocalFree(p), nullptr);
    EXPECT_EQ(LocalFree(nullptr), nullptr);
}

// This test binary links two resources of its own (TestResources.S).
TEST(Resources, FindsLinkedResourcesByIdAndByName)
{
    HRSRC bin = FindResourceA(nullptr, MAKEINTRESOURCEA(101), "BIN");
    ASSERT_NE(bin, nullptr);
    HGLOBAL loaded = LoadResource(nullptr, bin);
    ASSERT_NE(loaded, nullptr);
    const auto* bytes = static_cast<const char*>(LockResource(loaded));
    ASSERT_NE(bytes, nullptr);
    // The length comes from SizeofResource, since resource data need not end in a zero.
    EXPECT_EQ(std::string(bytes, SizeofResource(nullptr, bin)), "stand-in image\n");
    // "#101" is the text form of the id 101, so it has to lead to the very same resource.
    EXPECT_EQ(FindResourceA(nullptr, "#101", "bin"), bin) << "names and types compare without case";

    HRSRC icon = FindResourceA(GetModuleHandleA(nullptr), "appicon", "ICO");
    ASSERT_NE(icon, nullptr);
    std::ifstream file(ORBIT_TEST_ICON, std::ios::binary);
    // The extra parentheses keep this from being read as the declaration of a function.
    const std::string expected((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // Has to stop the test on a mismatch, because memcmp below reads expected.size() bytes from
    // the resource.
    ASSERT_EQ(SizeofResource(nullptr, icon), expected.size());
    EXPECT_EQ(0, std::memcmp(LockResource(LoadResource(nullptr, icon)), expected.data(), expected.size()));

    // The type BIN exists but has no 102, so the name is what is missing; with TXT the type itself
    // is missing, and the error says so.
    EXPECT_EQ(FindResourceA(nullptr, MAKEINTRESOURCEA(102), "BIN"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_RESOURCE_NAME_NOT_FOUND);
    EXPECT_EQ(FindResourceA(nullptr, MAKEINTRESOURCEA(101), "TXT"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_RESOURCE_TYPE_NOT_FOUND);
    // A null from a failed FindResourceA passes through the later calls as null or 0 instead of
    // crashing them.
    EXPECT_EQ(LoadResource(nullptr, nullptr), nullptr);
    EXPECT_EQ(LockResource(nullptr), nullptr);
    EXPECT_EQ(SizeofResource(nullptr, nullptr), 0u);
}

// CI has no logind: keeping awake and letting go again must do no harm.
TEST(Session, ExecutionStateWithoutLogindKeepsItsSetting)
{
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/orbit-test-bus", 1);
    // Sets a known state first; the result is not checked, since it depends on what ran before.
    // Each later call returns the state that it replaces.
    SetThreadExecutionState(ES_CONTINUOUS);
    EXPECT_EQ(SetThreadExecutionState(ES_CONTINUOUS | ES_SYSTEM_REQUIRED), ES_CONTINUOUS);
    // The earlier request is remembered although no logind could be reached to grant a lock.
    EXPECT_EQ(SetThreadExecutionState(ES_CONTINUOUS), ES_CONTINUOUS | ES_SYSTEM_REQUIRED);
    // 0 reports a refused call and cannot be mistaken for the state before, which has
    // ES_CONTINUOUS set.
    EXPECT_EQ(SetThreadExecutionState(0x100), 0u);
}

TEST(Process, TickCountCountsMilliseconds)
{
    // Read outside the two tick counts, so the elapsed time covers them and can serve as the upper
    // limit. For 50.3 ms it is rounded up to 51, and 1 more allows for the ticks being whole
    // milliseconds: at most 52.
    const auto start = std::chrono::steady_clock::now();
    const DWORD before = GetTickCount();
    Sleep(50);
    const DWORD after = GetTickCount();
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // Subtracting as DWORD stays right when the counter wraps: from 0xFFFFFFF0 to 0x22 gives 0x32,
    // which is 50.
    EXPECT_GE(DWORD(after - before), 50u);
    EXPECT_LE(DWORD(after - before), std::chrono::ceil<std::chrono::milliseconds>(elapsed).count() + 1);
}

// Other threads stop where they are, and buffered output is not lost.
TEST(Process, ExitProcessEndsAtOnceWithItsCode)
{
    char pattern[] = "/tmp/orbit-exit-XXXXXX";
    // Replaces the X characters in pattern itself, so path is copied from it only afterwards.
    const int fd = ::mkstemp(pattern);
    ASSERT_GE(fd, 0);
    ::close(fd);
    const std::string path = pattern;
    // The statement runs in a child process, and the file carries its output back to this one. The
    // text is far shorter than the 4096-byte buffer and the file is never closed, so it reaches
    // the disk only if ExitProcess flushes it. The detached thread sleeps for ever and must not
    // hold up the exit.
    EXPECT_EXIT(
        {
            std::thread([] { Sleep(INFINITE); }).detach();
            FILE* file = std::fopen(path.c_str(), "w");
            std::setvbuf(file, nullptr, _IOFBF, 4096);
            std::fputs("written before the end", file);
            ExitProcess(3);
        },
        ::testing::ExitedWithCode(3), "");
    std::ifstream written(path);
    std::string text;
    std::getline(written, text);
    EXPECT_EQ(text, "written before the end");
    std::remove(path.c_str());
}
