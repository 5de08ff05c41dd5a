// Until the update dialog exists the program reports what it would install.
#include <cstdint>
#include <cstdio>

#include "engine/UpdateEngine.h"
#include "holt/port/Checksum.h"
#include "image/BinFile.h"
#include "image/CabFile.h"
#include "platform/Windows.h"

// Goes from the linked resource to the OS image inside it, checking each step before the next uses
// its result; the first failure prints its line and returns 1.
int main()
{
    InitCrc16Table();
    HRSRC resource = FindResourceA(nullptr, MAKEINTRESOURCEA(101), "BIN");
    if (!resource) {
        std::puts("ERROR: FindResource: Unable to find resource.");
        return 1;
    }
    HGLOBAL loaded = LoadResource(nullptr, resource);
    if (!loaded) {
        std::puts("ERROR: LoadResource: Unable to load bin file resource.");
        return 1;
    }
    const auto* data = static_cast<const uint8_t*>(LockResource(loaded));
    if (!data) {
        std::puts("ERROR: LockResource: Unable to lock bin file resource.");
        return 1;
    }
    const uint32_t size = SizeofResource(nullptr, resource);

    CCabFile cab(data, size);
    if (!cab.IsValid()) {
        std::puts("ERROR: Resource CAB-file does not validate.");
        return 1;
    }
    // Entry 0 must be occupied and have a nonzero offset, because the next step adds that offset
    // to the start of the resource.
    if (cab.GetEntryOffset(0) == 0 || !cab.IsOccupied(0)) {
        std::puts("ERROR: Resource CAB-file parse error.");
        return 1;
    }
    CBinFile bin(data + cab.GetEntryOffset(0), cab.GetEntryLength(0));
    if (!bin.Validate()) {
        std::puts("ERROR: OS BinFile seems broken. Checksum does not match.");
        return 1;
    }
    // The size printed is that of the whole CAB resource. The temporary string and its UTF-8
    // buffer live until the printf call ends, so the pointer stays valid.
    std::printf("Kelo Orbit 3 OS Update carries OS %s (%u bytes).\n",
                CUpdateEngine::FormatVersion(bin.GetVersion(), bin.GetBuild()).utf8_str().data(),
                unsigned(size));
    std::puts("The update dialog arrives with the USB transport; nothing was sent.");
    return 0;
}
