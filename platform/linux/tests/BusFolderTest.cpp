// The bus folder's one check, which the host and every device make before they use it.
#include "platform/linux/BusFolder.h"
#include "tests/support/TempBus.h"
#include "tests/support/UnsafeBusFolder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// The process's umask while it lives.
class CUmask
{
public:
    // umask sets the new mask and returns the one before in a single call. The mask belongs to the
    // whole process, so files other threads create meanwhile are affected too.
    explicit CUmask(mode_t mask) : m_old(::umask(mask)) { }
    ~CUmask() { ::umask(m_old); }
    CUmask(const CUmask&) = delete;
    CUmask& operator=(const CUmask&) = delete;

private:
    const mode_t m_old;
};

class UnsafeBusFolder : public testing::TestWithParam<CUnsafeCase>
{ };

} // namespace

TEST_P(UnsafeBusFolder, IsRefusedWithThePathAndWhatIsWrong)
{
    CUnsafeBusFolder folder(GetParam());
    // A case that cannot be set up here is skipped with its reason, not failed.
    if (!folder.Made()) {
        GTEST_SKIP() << folder.Why();
    }
    std::string why;
    // Cleared so that the EACCES checked below must come from this call.
    errno = 0;
    const int fd = VUsb::OpenBusFolder(folder.Path(), &why);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(errno, EACCES);
    EXPECT_EQ(why, folder.Words());
    if (fd >= 0)
        ::close(fd);
}

INSTANTIATE_TEST_SUITE_P(BusFolder, UnsafeBusFolder, testing::ValuesIn(kUnsafeBusFolders), UnsafeCaseName);

TEST(BusFolder, MissingFolderIsCreatedPrivateWhateverTheUmask)
{
    CTempBus bus;
    // Filters nothing out, so the 0700 below must come from OpenBusFolder itself. Made after the
    // temporary bus, which is thus set up under the usual mask.
    const CUmask permissive(0);
    const std::string path = bus.Folder() + "/made-here";
    std::string why;
    const int fd = VUsb::OpenBusFolder(path, &why);
    ASSERT_GE(fd, 0) << why;
    struct stat st
    { };
    ASSERT_EQ(::fstat(fd, &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // 07777 takes in the set-id and sticky bits, which must be clear as well.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, ::getuid());
    ::close(fd);
    // Taken as it is the next time.
    const int again = VUsb::OpenBusFolder(path, &why);
    EXPECT_GE(again, 0) << why;
    if (again >= 0)
        ::close(again);
}

TEST(BusFolder, FolderThatCannotBeMadeSaysWhy)
{
    CTempBus bus;
    // Two levels are missing. The parent is not made along the way, so the call fails with ENOENT,
    // which must still be in errno after the text is built.
    const std::string path = bus.Folder() + "/no-such-parent/bus";
    std::string why;
    EXPECT_EQ(VUsb::OpenBusFolder(path, &why), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(why, "cannot create the bus folder " + path + ": No such file or directory");
}
