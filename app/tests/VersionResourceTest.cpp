// The program's file properties on Windows say what it is and which version, the project's.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/Windows.h"

namespace {

// The program beside this test's folder, as the build lays them out.
std::string ProgramPath()
{
    char self[MAX_PATH] = {};
    // The returned length leaves out the terminating null, so the string below holds just the
    // path.
    const DWORD length = GetModuleFileNameA(nullptr, self, MAX_PATH);
    std::string path(self, length);
    return path.substr(0, path.find_last_of("\\/")) + "\\..\\" ORBIT_PROGRAM_FILE;
}

} // namespace

TEST(VersionResource, NamesTheProgramItsMakerAndVersion)
{
    const std::string program = ProgramPath();
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeA(program.c_str(), &ignored);
    ASSERT_GT(size, 0u) << program << ": no version resource (error " << GetLastError() << ")";
    std::vector<char> info(size);
    ASSERT_TRUE(GetFileVersionInfoA(program.c_str(), 0, size, info.data()));

    // Looks up one string in the block of a single language and code page; a name missing there
    // reads "(none)", so the comparison fails with a readable value.
    auto text = [&](const char* name) {
        void* value = nullptr;
        UINT length = 0;
        const std::string key = std::string("\\StringFileInfo\\040904B0\\") + name;
        if (!VerQueryValueA(info.data(), key.c_str(), &value, &length) || !value)
            return std::string("(none)");
        return std::string(static_cast<const char*>(value));
    };
    EXPECT_EQ(text("ProductName"), ORBIT_TITLE);
    EXPECT_EQ(text("FileDescription"), ORBIT_TITLE);
    EXPECT_EQ(text("CompanyName"), ORBIT_VENDOR);
    EXPECT_EQ(text("ProductVersion"), ORBIT_VERSION);
    EXPECT_EQ(text("FileVersion"), ORBIT_VERSION);
    EXPECT_EQ(text("OriginalFilename"), ORBIT_PROGRAM_FILE);

    void* value = nullptr;
    UINT length = 0;
    // The root block holds the binary version numbers; the pointer leads into info, which must
    // outlive it.
    ASSERT_TRUE(VerQueryValueA(info.data(), "\\", &value, &length));
    ASSERT_GE(length, sizeof(VS_FIXEDFILEINFO));
    const auto* fixed = static_cast<const VS_FIXEDFILEINFO*>(value);
    // Major fills the high 16 bits and minor the low: 3.2 gives 0x00030002.
    EXPECT_EQ(fixed->dwFileVersionMS, DWORD(ORBIT_VERSION_MAJOR) << 16 | ORBIT_VERSION_MINOR);
    // The low word must be zero: patch 5 gives 0x00050000.
    EXPECT_EQ(fixed->dwFileVersionLS, DWORD(ORBIT_VERSION_PATCH) << 16);
    EXPECT_EQ(fixed->dwProductVersionMS, fixed->dwFileVersionMS);
    EXPECT_EQ(fixed->dwProductVersionLS, fixed->dwFileVersionLS);
}
