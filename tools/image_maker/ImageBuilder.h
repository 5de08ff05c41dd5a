#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Builds update containers that pass (or, after tampering, fail) the image checks.
// The real instrument OS is not ours to ship; these stand in for it.
namespace ImageMaker {

struct SectionSpec
{
    std::string name; // four characters
    uint32_t contentsLength = 0;
    uint32_t address = 0xFFFFFFFF;
    uint32_t storedLength = 0; // 0: stored uncompressed
};

struct OsImageSpec
{
    uint16_t version = 0;
    uint16_t build = 0;
    uint8_t format = 1;
    uint8_t byte9 = 0;
    std::vector<SectionSpec> sections; // laid out one after another from byte 724
    uint64_t seed = 1;                 // section bytes come from a generator with this seed
};

// One OS image with its header and every checksum computed.
std::vector<uint8_t> BuildOsImage(const OsImageSpec& spec);

// A container whose entries follow the 32-byte directory one after another;
// unused directory entries are (0, 0).
std::vector<uint8_t> BuildContainer(const std::vector<std::vector<uint8_t>>& entries);

// The stand-in for the embedded image: 2,076,970 bytes, entry 0 an OS image
// v134 build 358 (sections SRAM, CODE compressed, ARM0), entry 1 v114 build 82.
OsImageSpec StandInOsImage();
OsImageSpec StandInSecondImage();
std::vector<uint8_t> BuildStandInContainer();

// After a test changes header bytes: recompute the header checksum of the OS
// image that starts at `image`.
void FixHeaderChecksum(uint8_t* image);

// Big-endian helpers for tests that tamper with images.
void Put16(uint8_t* p, uint16_t v);
void Put32(uint8_t* p, uint32_t v);
uint32_t Get32(const uint8_t* p);

} // namespace ImageMaker
