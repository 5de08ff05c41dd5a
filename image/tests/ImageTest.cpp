/*
 * Tests the container directory and the OS image header against bytes built in memory. Directory
 * writes bare directories for CCabFile, while BuildOsImage makes a valid image that the CBinFile
 * tests damage one way at a time before decoding it. Because the header checksum is tested early,
 * a damaged header often has to be repaired with FixHeaderChecksum, or the check under test would
 * not be reached. The last test reads a whole container, passing from the directory to the images
 * inside it.
 */
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "image/BinFile.h"
#include "image/CabFile.h"
#include "tools/image_maker/ImageBuilder.h"

using namespace ImageMaker;

namespace {

// Writes the pairs from byte 0 and leaves the rest zero. size must be at least 8 per pair, or
// Put32 would write past the vector.
std::vector<uint8_t> Directory(std::vector<std::pair<uint32_t, uint32_t>> entries, uint32_t size = 32)
{
    std::vector<uint8_t> d(size, 0);
    for (size_t i = 0; i < entries.size(); ++i) {
        Put32(d.data() + 8 * i, entries[i].first);
        Put32(d.data() + 8 * i + 4, entries[i].second);
    }
    return d;
}

TEST(CabFile, DecodesTheDirectory)
{
    // Entry 1 starts at 42, right where entry 0 ends. Entries 2 and 3 show two empty forms: offset
    // 0xFFFFFFFF with length 0, and all zeros.
    auto d = Directory({{32, 10}, {42, 5}, {0xFFFFFFFF, 0}, {0, 0}}, 64);
    CCabFile cab(d.data(), uint32_t(d.size()));
    EXPECT_EQ(cab.GetEntryOffset(0), 32u);
    EXPECT_EQ(cab.GetEntryLength(0), 10u);
    EXPECT_EQ(cab.GetEntryOffset(1), 42u);
    EXPECT_EQ(cab.GetEntryLength(1), 5u);
    EXPECT_EQ(cab.GetEntryOffset(2), 0xFFFFFFFFu);
    EXPECT_TRUE(cab.IsOccupied(0));
    EXPECT_FALSE(cab.IsOccupied(2));
    EXPECT_FALSE(cab.IsOccupied(3));
    EXPECT_TRUE(cab.IsValid());
}

TEST(CabFile, DirectoryCheck)
{
    constexpr uint32_t kBig = 0xFFFFFFFF;
    struct Case
    {
        const char* what;
        std::vector<std::pair<uint32_t, uint32_t>> entries;
        uint32_t size;
        bool valid;
    };
    // Rows lie on both sides of the limits: 32 + 32 = 64 ends exactly with the container and
    // passes, 32 + 33 = 65 does not.
    const Case cases[] = {
        {"four empty entries", {{0, 0}, {0, 0}, {0, 0}, {0, 0}}, 64, false},
        {"empty by offset, length or length", {{kBig, 4}, {32, 0}, {40, kBig}, {0, 0}}, 64, false},
        {"empty entries never overlap", {{32, 8}, {kBig, 8}, {32, 0}, {33, kBig}}, 64, true},
        {"touching entries", {{32, 8}, {40, 8}, {0, 0}, {0, 0}}, 64, true},
        {"sharing one byte", {{32, 8}, {39, 8}, {0, 0}, {0, 0}}, 64, false},
        {"second before first, sharing", {{40, 8}, {32, 9}, {0, 0}, {0, 0}}, 64, false},
        {"pair (2,3) overlaps", {{32, 4}, {36, 4}, {48, 8}, {50, 2}}, 64, false},
        {"entry inside another", {{32, 20}, {0, 0}, {0, 0}, {40, 2}}, 64, false},
        {"only entry 3 occupied", {{0, 0}, {0, 0}, {0, 0}, {32, 4}}, 64, true},
        {"entry past the container's end", {{32, 33}, {0, 0}, {0, 0}, {0, 0}}, 64, false},
        {"entry ending at the container's end", {{32, 32}, {0, 0}, {0, 0}, {0, 0}}, 64, true},
        {"entries near 4 GiB, one reaching past it",
         {{0xFFFFFF00, 0x200}, {0xFFFFFFF0, 4}, {0, 0}, {0, 0}},
         64,
         false},
        {"container shorter than the directory", {{0, 8}, {0, 0}, {0, 0}, {0, 0}}, 31, false},
    };
    for (const auto& c : cases) {
        // Directory always needs 32 bytes to write four entries, so the 31-byte row allocates 32
        // and only tells CCabFile 31. Its entry (0, 8) would fit in 31 bytes; it is refused
        // because a short directory is not decoded at all.
        auto d = Directory(c.entries, c.size < 32 ? 32 : c.size);
        CCabFile cab(d.data(), c.size);
        EXPECT_EQ(cab.IsValid(), c.valid) << c.what;
    }
}

TEST(CabFile, EntryEndIsDecidedInSixtyFourBits)
{
    // In 32 bits 0xFFFFFFF0 + 0x20 wraps to 0x10 and the entry would seem to lie
    // inside a 32-byte container; a reader would then start 4 GiB past its data.
    auto d = Directory({{0xFFFFFFF0, 0x20}});
    EXPECT_FALSE(CCabFile(d.data(), 32).IsValid());
    // The same with a second, genuine entry: still refused.
    auto e = Directory({{0xFFFFFFF0, 0x20}, {32, 8}}, 40);
    EXPECT_FALSE(CCabFile(e.data(), 40).IsValid());
    // Whether two entries overlap cannot decide anything here: entries that pass
    // the end check end below 4 GiB, where 32- and 64-bit sums agree.
}

// A small valid image: SRAM, CODE (compressed), ARM0.
OsImageSpec SmallSpec()
{
    // Data follows the 724-byte header without gaps: SRAM at 724, CODE at 824 with its 300 stored
    // bytes, ARM0 at 1124, end at 1164. The tests below rely on these positions. The last value of
    // a section is its stored length, 0 for uncompressed.
    OsImageSpec spec;
    spec.version = 135;
    spec.build = 7;
    spec.seed = 99;
    spec.sections = {
        {"SRAM", 100, 0x80000000u, 0}, {"CODE", 5000, 0xC0000000u, 300}, {"ARM0", 40, 0xFFFF0020u, 0}};
    return spec;
}

// Records start at byte 20 and take 44 bytes each. Inside one, the name is at 0, offset at 4,
// length at 8, address at 12, checksum at 16, stored length at 20 and stored checksum at 24.
uint8_t* Record(std::vector<uint8_t>& image, int index)
{
    return image.data() + 20 + 44 * index;
}

TEST(BinFile, DecodesHeaderAndSections)
{
    auto image = BuildOsImage(SmallSpec());
    CBinFile bin(image.data(), uint32_t(image.size()));
    EXPECT_TRUE(bin.Validate());
    EXPECT_EQ(bin.GetVersion(), 135);
    EXPECT_EQ(bin.GetBuild(), 7);
    EXPECT_EQ(bin.GetFormat(), 1);
    EXPECT_EQ(bin.GetSectionCount(), 3);
    EXPECT_EQ(bin.FindCodeAddress(), 0xC0000000u);
    EXPECT_EQ(bin.GetData(), image.data());
    EXPECT_EQ(bin.GetSize(), image.size());
    const CBinSection& code = bin.GetSection(1);
    EXPECT_TRUE(code.IsCode());
    EXPECT_TRUE(code.IsCompressed());
    EXPECT_EQ(code.GetOffset(), 824u);
    EXPECT_EQ(code.GetLength(), 5000u);
    EXPECT_EQ(code.GetStoredLength(), 300u);
    EXPECT_FALSE(bin.GetSection(0).IsCompressed());
    EXPECT_EQ(bin.GetSection(2).GetAddress(), 0xFFFF0020u);
}

TEST(BinFile, ValidationFailures)
{
    struct Case
    {
        const char* what;
        std::function<void(std::vector<uint8_t>&)> tamper;
        bool fixHeader; // recompute the header checksum after tampering
        bool valid;
    };
    // Numbers are big-endian, so record bytes 16 and 17 are the ignored high half of a checksum
    // and byte 19 is its lowest. Length 41 for ARM0 gives 1124 + 41 = 1165, one byte past the
    // image. Rows that change section data need no header repair, since the header checksum covers
    // bytes 8 to 723 only.
    const Case cases[] = {
        {"untouched", [](auto&) {}, false, true},
        {"header checksum off by one", [](auto& im) { im[7] ^= 1; }, false, false},
        {"byte 15 changed", [](auto& im) { im[15] ^= 0x10; }, false, false},
        {"unused record changed without fixing", [](auto& im) { Record(im, 9)[3] = 1; }, false, false},
        {"unused record changed, checksum fixed", [](auto& im) { Record(im, 9)[0] = 0; }, true, true},
        {"format 2", [](auto& im) { im[2] = 2; }, true, false},
        {"format 0", [](auto& im) { im[2] = 0; }, true, false},
        {"no CODE section", [](auto& im) { Record(im, 1)[0] = 'K'; }, true, false},
        {"two CODE sections", [](auto& im) { std::copy_n("CODE", 4, Record(im, 2)); }, true, false},
        {"CODE without load address", [](auto& im) { Put32(Record(im, 1) + 12, 0xFFFFFFFF); }, true, false},
        {"section count 0", [](auto& im) { im[19] = 0; }, true, false},
        {"section count 17", [](auto& im) { im[19] = 17; }, true, false},
        {"section count 255", [](auto& im) { im[19] = 255; }, true, false},
        {"name byte 0x1F", [](auto& im) { Record(im, 0)[1] = 0x1F; }, true, false},
        {"name byte 0x7F", [](auto& im) { Record(im, 2)[3] = 0x7F; }, true, false},
        {"name byte 0x80", [](auto& im) { Record(im, 0)[0] = 0x80; }, true, false},
        {"name bytes 0x20 and 0x7E", [](auto& im) { Record(im, 0)[0] = 0x20, Record(im, 0)[3] = 0x7E; }, true,
         true},
        {"section byte changed", [](auto& im) { im[724 + 5] ^= 1; }, false, false},
        {"last byte of last section changed", [](auto& im) { im.back() ^= 0x40; }, false, false},
        {"high 16 bits of a checksum differ", [](auto& im) { Record(im, 0)[16] ^= 0x5A; }, true, true},
        {"low 16 bits of a checksum differ", [](auto& im) { Record(im, 0)[19] ^= 1; }, true, false},
        {"compressed: contents checksum ignored", [](auto& im) { Put32(Record(im, 1) + 16, 0); }, true, true},
        {"compressed: stored checksum wrong", [](auto& im) { Record(im, 1)[27] ^= 1; }, true, false},
        {"compressed: a stored byte changed", [](auto& im) { im[824 + 299] ^= 1; }, false, false},
        {"section reaches past the image", [](auto& im) { Put32(Record(im, 2) + 8, 41); }, true, false},
        {"section offset past the image", [](auto& im) { Put32(Record(im, 0) + 4, 0xFFFFFFF0); }, true,
         false},
        {"stored length past the image", [](auto& im) { Put32(Record(im, 1) + 20, 0xFFFFFFFF); }, true,
         false},
    };
    // Each row gets a new image, so damage does not add up. The header is repaired before CBinFile
    // is constructed, because the constructor copies the fields.
    for (const auto& c : cases) {
        auto image = BuildOsImage(SmallSpec());
        c.tamper(image);
        if (c.fixHeader)
            FixHeaderChecksum(image.data());
        CBinFile bin(image.data(), uint32_t(image.size()));
        EXPECT_EQ(bin.Validate(), c.valid) << c.what;
    }
}

TEST(BinFile, BlankHeaderIsInvalidEvenWithMatchingChecksum)
{
    auto image = BuildOsImage(SmallSpec());
    // Choose bytes 8..723 so that the header checksum comes out as 0xFFFF: the sum must be 0.
    for (int i = 0; i < 8; ++i)
        image[i] = 0xFF;
    // The stored checksum, bytes 6 and 7, is 0xFFFF and equals the complement of a zero sum, so
    // the checksum comparison would not refuse this header.
    std::fill(image.begin() + 8, image.begin() + 724, 0);
    CBinFile blank(image.data(), uint32_t(image.size()));
    EXPECT_EQ(blank.GetHeaderChecksum(), 0xFFFF);
    EXPECT_FALSE(blank.Validate());
    // The same header with one byte not 0xFF reaches the next check (format) and fails there.
    image[3] = 0;
    CBinFile almost(image.data(), uint32_t(image.size()));
    EXPECT_FALSE(almost.Validate());
}

TEST(BinFile, ShortImagesNeverValidateNorReadPastTheirEnd)
{
    auto image = BuildOsImage(SmallSpec());
    // 723 is one byte less than a full header, and 0 checks that an empty image is not read.
    for (uint32_t size : {0u, 1u, 100u, 723u}) {
        std::vector<uint8_t> copy(image.begin(), image.begin() + size); // exact allocation for ASan
        CBinFile bin(copy.data(), size);
        EXPECT_FALSE(bin.Validate()) << size;
    }
    std::vector<uint8_t> header(image.begin(), image.begin() + 724);
    CBinFile headerOnly(header.data(), 724);
    EXPECT_EQ(headerOnly.GetVersion(), 135);
    // The header itself is intact, but its first section would end at 724 + 100 = 824, past the
    // 724 bytes given.
    EXPECT_FALSE(headerOnly.Validate());
}

TEST(BinFile, FindCodeAddressLooksAtNoMoreThanSixteenRecords)
{
    OsImageSpec spec;
    spec.version = 2;
    // The only CODE section sits in the last record, and each address equals its record index, so
    // finding 15 shows that the walk reached record 15.
    for (int i = 0; i < 16; ++i)
        spec.sections.push_back({i == 15 ? "CODE" : "DATA", 8, uint32_t(i), 0});
    auto image = BuildOsImage(spec);
    CBinFile sixteen(image.data(), uint32_t(image.size()));
    EXPECT_TRUE(sixteen.Validate());
    EXPECT_EQ(sixteen.FindCodeAddress(), 15u);
    // With a count of 200 the search still stops after sixteen records and finds the same address,
    // while Validate refuses the count. The checksum is repaired so that the refusal does not come
    // from there.
    image[19] = 200;
    FixHeaderChecksum(image.data());
    CBinFile tooMany(image.data(), uint32_t(image.size()));
    EXPECT_EQ(tooMany.FindCodeAddress(), 15u);
    EXPECT_FALSE(tooMany.Validate());
}

TEST(StandIn, HasTheShapeOfTheShippedImage)
{
    const auto cab = BuildStandInContainer();
    // The size is asserted before the fixed offsets below are used as pointers. The two entries
    // fill the container: 32 + 1762166 = 1762198, and 1762198 + 314772 = 2076970.
    ASSERT_EQ(cab.size(), 2076970u);
    CCabFile dir(cab.data(), uint32_t(cab.size()));
    ASSERT_TRUE(dir.IsValid());
    EXPECT_EQ(dir.GetEntryOffset(0), 32u);
    EXPECT_EQ(dir.GetEntryLength(0), 1762166u);
    EXPECT_EQ(dir.GetEntryOffset(1), 1762198u);
    EXPECT_EQ(dir.GetEntryLength(1), 314772u);
    EXPECT_FALSE(dir.IsOccupied(2));
    EXPECT_FALSE(dir.IsOccupied(3));

    CBinFile os(cab.data() + 32, 1762166);
    ASSERT_TRUE(os.Validate());
    EXPECT_EQ(os.GetVersion(), 134);
    EXPECT_EQ(os.GetBuild(), 358);
    EXPECT_EQ(os.GetFormat(), 1);
    // Byte 9 of the image lies in the reserved bytes 8 to 18, for which CBinFile has no getter, so
    // it is read from the container.
    EXPECT_EQ(cab[32 + 9], 100);
    EXPECT_EQ(os.GetSectionCount(), 3);
    struct Row
    {
        const char* name;
        uint32_t offset, length, address, stored;
    };
    // Each offset is the previous one plus the bytes stored there. CODE is compressed, so its
    // stored length counts: 7640 + 1753910 = 1761550.
    const Row rows[] = {{"SRAM", 724, 6916, 0x80000000u, 0},
                        {"CODE", 7640, 3147088, 0xC0000000u, 1753910},
                        {"ARM0", 1761550, 616, 0xFFFF0020u, 0}};
    for (int i = 0; i < 3; ++i) {
        const CBinSection& s = os.GetSection(i);
        // A section name has no terminating zero, so its length of 4 is passed explicitly.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(s.GetName()), 4), rows[i].name);
        EXPECT_EQ(s.GetOffset(), rows[i].offset);
        EXPECT_EQ(s.GetLength(), rows[i].length);
        EXPECT_EQ(s.GetAddress(), rows[i].address);
        EXPECT_EQ(s.GetStoredLength(), rows[i].stored);
    }

    // The second entry is an image of the same format, with offsets counted from its own start.
    CBinFile second(cab.data() + 1762198, 314772);
    EXPECT_TRUE(second.Validate());
    EXPECT_EQ(second.GetVersion(), 114);
    EXPECT_EQ(second.GetBuild(), 82);

    EXPECT_EQ(BuildStandInContainer(), cab); // deterministic
}

} // namespace
