// Writes the stand-in update container: orbit_make_image OUTPUT
#include <cstdio>
#include <fstream>

#include "tools/image_maker/ImageBuilder.h"

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT\n", argv[0]);
        return 2;
    }
    const auto bytes = ImageMaker::BuildStandInContainer();
    std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    // Closing before the test flushes the buffer, so this one check catches a failed open, write
    // or flush. Exit codes are 1 for that and 2 for wrong arguments.
    out.close();
    if (!out) {
        std::fprintf(stderr, "%s: cannot write %s\n", argv[0], argv[1]);
        return 1;
    }
    return 0;
}
