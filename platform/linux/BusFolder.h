#pragma once
// The bus folder, and the one check that every peer of the bus makes before it uses it. The
// folder's default name is predictable and lies in a folder that everyone may write to, so it
// is private: a folder that another local user could have made or could write into would let
// that user plant devices. The host driver (platform/linux/) and the device side
// (CVirtualDevice, the virtual instrument) both open it through OpenBusFolder.

#include <string>

namespace VUsb {

// $QUELTA_USB_BUS when set and not empty, else /tmp/quelta-usb-<uid>.
std::string BusFolder();

// Opens the bus folder for use, creating it (mode 0700) when it is missing. The folder is
// used only when it is a directory, not a symbolic link, owned by this process's user, that
// neither its group nor others may write to; the check is made on the opened folder itself,
// also after creating it. Any thread. Returns a descriptor of the folder (read-only,
// O_DIRECTORY, close-on-exec; the caller closes it), or -1 with errno set (EACCES for a
// refused folder) and, when `why` is given, the words: the path and what is wrong.
int OpenBusFolder(const std::string& folder, std::string* why = nullptr);

} // namespace VUsb
