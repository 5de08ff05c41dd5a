// Arbitrary bytes through the directory and OS image checks, as the engine runs them.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "image/BinFile.h"
#include "image/CabFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<uint8_t> copy(data, data + size);
    const auto n = uint32_t(copy.size());

    CCabFile cab(copy.data(), n);
    if (cab.IsValid() && cab.IsOccupied(0) && cab.GetEntryOffset(0) != 0) {
        CBinFile bin(copy.data() + cab.GetEntryOffset(0), cab.GetEntryLength(0));
        (void)bin.Validate();
    }
    // The OS image check alone, over the whole input.
    CBinFile whole(copy.data(), n);
    if (whole.Validate())
        (void)whole.FindCodeAddress();
    return 0;
}
