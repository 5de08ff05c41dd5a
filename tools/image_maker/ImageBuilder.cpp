/*
 * Builds OS images from a list of sections and packs them into a container behind a directory of
 * offsets and lengths. BuildOsImage fills the section area with generated bytes first, then writes
 * the records with checksums over those bytes, and last the header checksum, which covers the
 * records. The bytes depend on nothing but the spec and its seed, so equal specs give equal
 * images. Multi-byte fields go through the big-endian helpers.
 */
#include "tools/image_maker/ImageBuilder.h"

#include <stdexcept>

namespace ImageMaker {

namespace {

// 20 bytes of fixed fields plus 16 records of 44 bytes make 724, so the record table ends exactly
// where the section data begins.
constexpr uint32_t kHeaderSize = 724;
constexpr uint32_t kRecordSize = 44;
constexpr uint32_t kMaxSections = 16;

// splitmix64: small, fast and the same everywhere.
class Generator
{
public:
    explicit Generator(uint64_t seed) : m_state(seed) { }
    uint64_t Next()
    {
        uint64_t z = (m_state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }

private:
    uint64_t m_state;
};

uint32_t Sum32(const uint8_t* p, size_t n)
{
    uint32_t s = 0;
    for (size_t i = 0; i < n; ++i)
        s += p[i];
    return s;
}

} // namespace

void Put16(uint8_t* p, uint16_t v)
{
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}

void Put32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = uint8_t(v >> (24 - 8 * i));
}

uint32_t Get32(const uint8_t* p)
{
    // The casts come before the shifts because a byte of 0x80 or more, promoted to int, would be
    // shifted into the sign bit.
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// Sums bytes 8 to 723 modulo 65536 and stores the complement: a sum of 0x1234 is stored as 0xEDCB.
// The checksum itself, the version, the format and the build lie before byte 8 and don't affect
// it.
void FixHeaderChecksum(uint8_t* image)
{
    uint16_t s = 0;
    for (uint32_t i = 8; i < kHeaderSize; ++i)
        s = uint16_t(s + image[i]);
    Put16(image + 6, uint16_t(~s));
}

std::vector<uint8_t> BuildOsImage(const OsImageSpec& spec)
{
    if (spec.sections.size() > kMaxSections)
        throw std::invalid_argument("more than 16 sections");
    // Added up in 64 bits so that the size check sees the true total; the records hold 32-bit
    // offsets.
    uint64_t total = kHeaderSize;
    for (const auto& s : spec.sections)
        total += s.storedLength ? s.storedLength : s.contentsLength;
    if (total > 0xFFFFFFFFull)
        throw std::invalid_argument("image too large");

    std::vector<uint8_t> image(total, 0);
    Generator gen(spec.seed);
    for (size_t i = kHeaderSize; i < image.size(); ++i)
        image[i] = uint8_t(gen.Next() >> 56);

    uint8_t* h = image.data();
    Put16(h + 0, spec.version);
    h[2] = spec.format;
    Put16(h + 4, spec.build);
    h[9] = spec.byte9;
    h[19] = uint8_t(spec.sections.size());

    uint32_t offset = kHeaderSize;
    for (size_t i = 0; i < spec.sections.size(); ++i) {
        const SectionSpec& s = spec.sections[i];
        if (s.name.size() != 4)
            throw std::invalid_argument("section names have four characters");
        uint8_t* r = h + 20 + i * kRecordSize;
        for (int k = 0; k < 4; ++k)
            r[k] = uint8_t(s.name[k]);
        const uint32_t stored = s.storedLength ? s.storedLength : s.contentsLength;
        // Covers the bytes as they lie in the image, so they must be filled in by now.
        const uint32_t sum = Sum32(h + offset, stored);
        Put32(r + 4, offset);
        Put32(r + 8, s.contentsLength);
        Put32(r + 12, s.address);
        if (s.storedLength) {
            // The contents of a compressed section are not in the image; its
            // contents checksum is a number nobody can verify here.
            Put32(r + 16, ~uint32_t(Generator(spec.seed + i).Next()));
            Put32(r + 20, s.storedLength);
            Put32(r + 24, ~sum);
        } else {
            // Uncompressed contents are the stored bytes, so their sum serves as the contents
            // checksum. The fields at 20 and 24 stay zero.
            Put32(r + 16, ~sum);
        }
        offset += stored;
    }
    FixHeaderChecksum(h);
    return image;
}

std::vector<uint8_t> BuildContainer(const std::vector<std::vector<uint8_t>>& entries)
{
    if (entries.size() > 4)
        throw std::invalid_argument("a container has four entries");
    uint64_t total = 32;
    for (const auto& e : entries)
        total += e.size();
    // The directory has room for four pairs of 32-bit offset and length; the zeros remain for
    // entries not supplied.
    std::vector<uint8_t> out(32, 0);
    out.reserve(total);
    for (size_t i = 0; i < entries.size(); ++i) {
        // The size before appending is the entry's offset. In BuildStandInContainer the entries
        // start at 32 and at 32 + 1,762,166 = 1,762,198.
        Put32(out.data() + 8 * i, uint32_t(out.size()));
        Put32(out.data() + 8 * i + 4, uint32_t(entries[i].size()));
        out.insert(out.end(), entries[i].begin(), entries[i].end());
    }
    return out;
}

OsImageSpec StandInOsImage()
{
    OsImageSpec spec;
    spec.version = 134;
    spec.build = 358;
    spec.byte9 = 100;
    spec.seed = 0x4B334F53; // "K3OS"
    // CODE has a stored length and so counts as compressed: it takes up 1,753,910 bytes, while its
    // record also gives the contents length of 3,147,088.
    spec.sections = {
        {"SRAM", 6916, 0x80000000u, 0},
        {"CODE", 3147088, 0xC0000000u, 1753910},
        {"ARM0", 616, 0xFFFF0020u, 0},
    };
    return spec;
}

OsImageSpec StandInSecondImage()
{
    OsImageSpec spec;
    spec.version = 114;
    spec.build = 82;
    spec.seed = 0x4B33424C; // "K3BL"
    spec.sections = {
        {"SRAM", 4096, 0x80000000u, 0},
        {"CODE", 700000, 0xC0000000u, 309336},
        {"ARM0", 616, 0xFFFF0020u, 0},
    };
    return spec;
}

std::vector<uint8_t> BuildStandInContainer()
{
    return BuildContainer({BuildOsImage(StandInOsImage()), BuildOsImage(StandInSecondImage())});
}

} // namespace ImageMaker
