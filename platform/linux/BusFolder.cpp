#include "platform/linux/BusFolder.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace VUsb {

namespace {

// Permission bits that let someone other than the owner add or remove nodes.
constexpr mode_t kForeignWrite = S_IWGRP | S_IWOTH;

// What is wrong with the folder entry `st`, as the end of a sentence; empty when nothing is.
std::string Fault(const struct stat& st)
{
    if (S_ISLNK(st.st_mode))
        return "is a symbolic link";
    if (!S_ISDIR(st.st_mode))
        return "is not a folder";
    if (st.st_uid != ::getuid())
        return "is owned by user " + std::to_string(st.st_uid);
    switch (st.st_mode & kForeignWrite) {
    case S_IWGRP:
        return "may be written by its group";
    case S_IWOTH:
        return "may be written by others";
    case kForeignWrite:
        return "may be written by its group and by others";
    default:
        return {};
    }
}

int Fail(int error, std::string words, std::string* why)
{
    if (why)
        *why = std::move(words);
    errno = error;
    return -1;
}

// A call on the folder failed with `error`: its words, "cannot <doing> the bus folder <path>: ...".
int FailCall(int error, const char* doing, const std::string& folder, std::string* why)
{
    return Fail(error,
                std::string("cannot ") + doing + " the bus folder " + folder + ": " + std::strerror(error),
                why);
}

} // namespace

std::string BusFolder()
{
    const char* env = std::getenv("QUELTA_USB_BUS");
    if (env && *env)
        return env;
    return "/tmp/quelta-usb-" + std::to_string(::getuid());
}

int OpenBusFolder(const std::string& folder, std::string* why)
{
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return FailCall(errno, "create", folder, why);
    // The entry itself, a symbolic link included, so that what is judged is what is used.
    const int entry = ::open(folder.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (entry < 0)
        return FailCall(errno, "open", folder, why);
    struct stat st
    { };
    if (::fstat(entry, &st) != 0) {
        const int e = errno;
        ::close(entry);
        return FailCall(e, "open", folder, why);
    }
    if (const std::string fault = Fault(st); !fault.empty()) {
        ::close(entry);
        return Fail(EACCES, "the bus folder " + folder + " " + fault, why);
    }
    const int fd = ::openat(entry, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const int e = errno;
    ::close(entry);
    return fd >= 0 ? fd : FailCall(e, "open", folder, why);
}

} // namespace VUsb
