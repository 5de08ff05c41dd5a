// Device-interface enumeration over both sources: the bus folder, where a node
// "<class>#<instance>" is one present interface of that class, its full path the device path;
// then the maker's USB interfaces of that class (UsbInterfaces.h).
#include "platform/Windows.h"
#include "platform/linux/BusFolder.h"
#include "platform/linux/BusProtocol.h"
#include "platform/linux/Kernel.h"
#include "platform/linux/UsbInterfaces.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// A snapshot of the device paths of one class, taken when the set is made. The paths do not change
// afterwards, so an index given out by enumeration keeps its meaning for the life of the set.
struct CInterfaceSet
{
    GUID interfaceClass;
    std::vector<std::string> paths;
};

// Guards g_sets, the addresses of the sets handed out and not yet destroyed. The set itself
// belongs to whoever holds the handle, until SetupDiDestroyDeviceInfoList.
std::mutex g_setsLock;
std::set<CInterfaceSet*> g_sets;

// The handle is only compared with the known addresses, not followed, so a value that was never a
// set or is one no longer gives null.
CInterfaceSet* SetOf(HDEVINFO h)
{
    std::lock_guard lock(g_setsLock);
    auto* set = static_cast<CInterfaceSet*>(h);
    return g_sets.count(set) ? set : nullptr;
}

DWORD ErrorOfErrno(int e)
{
    switch (e) {
    case EACCES:
    case EPERM:
        return ERROR_ACCESS_DENIED;
    case ENOMEM:
        return ERROR_NOT_ENOUGH_MEMORY;
    default:
        return ERROR_GEN_FAILURE;
    }
}

constexpr DWORD kDetailHeader = offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath);

// The words of the bus folder's last fault, told on stderr: the error number that enumeration
// fails with has no room for the path and what is wrong. Told once, until the words change or
// the folder is taken again (enumeration runs once a class on every refresh).
std::mutex g_toldLock;
std::string g_told;

void TellFolderFault(const std::string& why)
{
    std::lock_guard lock(g_toldLock);
    if (why == g_told)
        return;
    g_told = why;
    if (!why.empty())
        std::fprintf(stderr, "%s: %s; no device there is used\n", program_invocation_short_name, why.c_str());
}

} // namespace

// Collects the whole list at once: the folder's nodes in name order, then the USB interfaces of
// the class. A folder that cannot be opened fails the call, and the USB interfaces are then not
// looked at; a class without devices gives an empty set, not an error.
HDEVINFO SetupDiGetClassDevsA(const GUID* classGuid, PCSTR enumerator, HWND parent, DWORD flags)
{
    Platform::TerminationPoint();
    if (!classGuid || enumerator || parent || !(flags & DIGCF_DEVICEINTERFACE) ||
        (flags & DIGCF_ALLCLASSES)) {
        SetLastError((flags & DIGCF_ALLCLASSES) ? ERROR_INVALID_FLAGS : ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    const std::string folder = VUsb::BusFolder();
    std::string why;
    const int folderFd = VUsb::OpenBusFolder(folder, &why);
    // Saved at once, because printing the fault may change errno.
    const int folderError = errno;
    TellFolderFault(why);
    if (folderFd < 0) {
        SetLastError(ErrorOfErrno(folderError));
        return INVALID_HANDLE_VALUE;
    }
    // On success the stream owns the descriptor and closedir closes it; on failure it is still
    // ours to close, after errno has been saved from that close.
    DIR* dir = ::fdopendir(folderFd);
    if (!dir) {
        const int e = errno;
        ::close(folderFd);
        SetLastError(ErrorOfErrno(e));
        return INVALID_HANDLE_VALUE;
    }
    auto set = std::make_unique<CInterfaceSet>();
    set->interfaceClass = *classGuid;
    const std::string wanted = VUsb::ClassText(*classGuid);
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        const auto cls = VUsb::NodeClass(name);
        if (!cls || *cls != wanted)
            continue;
        // Only sockets are nodes; anything else in the folder is not a device.
        struct stat st
        { };
        // Looked up relative to the open directory and without following links, so a symbolic link
        // to a socket does not count as a node.
        if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISSOCK(st.st_mode))
            continue;
        names.emplace_back(name);
    }
    ::closedir(dir);
    // readdir promises no order; sorting gives the same nodes the same indexes on each
    // enumeration.
    std::sort(names.begin(), names.end());
    for (const auto& name : names)
        set->paths.push_back(folder + "/" + name);
    const Platform::Usb::CUsbInterfaceList usb;
    for (const auto& entry : usb.Interfaces())
        if (entry.interfaceClass == *classGuid)
            set->paths.push_back(entry.path);
    std::lock_guard lock(g_setsLock);
    // Inserted while the unique_ptr still owns the set, so it is freed if the insert throws.
    g_sets.insert(set.get());
    return set.release();
}

BOOL SetupDiEnumDeviceInterfaces(HDEVINFO h, PSP_DEVINFO_DATA deviceInfo, const GUID* classGuid,
                                 DWORD memberIndex, PSP_DEVICE_INTERFACE_DATA data)
{
    Platform::TerminationPoint();
    CInterfaceSet* set = SetOf(h);
    if (!set) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (deviceInfo || !classGuid || !data) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (data->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA)) {
        SetLastError(ERROR_INVALID_USER_BUFFER);
        return FALSE;
    }
    // The end of the list and a class other than the set's give the same answer. Callers count
    // memberIndex up from 0 until they see it.
    if (*classGuid != set->interfaceClass || memberIndex >= set->paths.size()) {
        SetLastError(ERROR_NO_MORE_ITEMS);
        return FALSE;
    }
    data->InterfaceClassGuid = set->interfaceClass;
    data->Flags = SPINT_ACTIVE;
    // The index plus one, so that 0 marks a structure that no enumeration filled. Member 0 is
    // stored as 1, and the detail call reads paths[1 - 1].
    data->Reserved = memberIndex + 1;
    return TRUE;
}

// Made to be called twice: with no buffer and size 0 it fails with ERROR_INSUFFICIENT_BUFFER but
// reports the size, then with a buffer of that size it copies the path.
BOOL SetupDiGetDeviceInterfaceDetailA(HDEVINFO h, PSP_DEVICE_INTERFACE_DATA data,
                                      PSP_DEVICE_INTERFACE_DETAIL_DATA_A detail, DWORD detailSize,
                                      PDWORD requiredSize, PSP_DEVINFO_DATA deviceInfo)
{
    Platform::TerminationPoint();
    CInterfaceSet* set = SetOf(h);
    if (!set) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (!data || deviceInfo || data->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA) || data->Reserved == 0 ||
        data->Reserved > set->paths.size()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if ((detail == nullptr) != (detailSize == 0)) {
        SetLastError(ERROR_INVALID_USER_BUFFER);
        return FALSE;
    }
    const std::string& path = set->paths[data->Reserved - 1];
    // Header, path and terminating null: with a 4-byte header, a path of 20 characters needs 4 +
    // 20 + 1 = 25 bytes. It is reported before the buffer is checked, so a caller with too small a
    // buffer still learns it.
    const DWORD needed = kDetailHeader + DWORD(path.size()) + 1;
    if (requiredSize)
        *requiredSize = needed;
    // Both sizes are accepted because callers may count the structure packed, a 4-byte cbSize and
    // one character, or with the compiler's padding.
    if (detail && detail->cbSize != 5 && detail->cbSize != sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A)) {
        SetLastError(ERROR_INVALID_USER_BUFFER);
        return FALSE;
    }
    if (!detail || detailSize < needed) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    std::memcpy(detail->DevicePath, path.c_str(), path.size() + 1);
    return TRUE;
}

BOOL SetupDiDestroyDeviceInfoList(HDEVINFO h)
{
    Platform::TerminationPoint();
    // Declared outside the locked block, so the set is freed after the lock is released.
    std::unique_ptr<CInterfaceSet> set;
    {
        std::lock_guard lock(g_setsLock);
        auto* p = static_cast<CInterfaceSet*>(h);
        // The erase decides who frees the set: a second call with the same handle finds nothing
        // and fails instead of freeing it twice.
        if (!g_sets.erase(p)) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        set.reset(p);
    }
    return TRUE;
}

HLOCAL LocalAlloc(UINT flags, SIZE_T bytes)
{
    Platform::TerminationPoint();
    if (flags & ~LMEM_ZEROINIT) {
        SetLastError(ERROR_INVALID_PARAMETER); // only fixed memory here
        return nullptr;
    }
    // A request for 0 bytes is raised to 1, because malloc and calloc may return null for 0 and
    // null here has to mean failure.
    void* p = (flags & LMEM_ZEROINIT) ? std::calloc(1, bytes ? bytes : 1) : std::malloc(bytes ? bytes : 1);
    if (!p)
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return p;
}

// Takes what LocalAlloc returned, or null, which free ignores. A null result is the success answer
// of this call.
HLOCAL LocalFree(HLOCAL memory)
{
    Platform::TerminationPoint();
    std::free(memory);
    return nullptr;
}
