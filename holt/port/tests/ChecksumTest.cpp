#include <gtest/gtest.h>

#include <boost/crc.hpp>
#include <random>
#include <vector>

#include "holt/port/Checksum.h"

namespace {

const uint8_t* Ascii(const char* s)
{
    return reinterpret_cast<const uint8_t*>(s);
}

TEST(Checksum, KnownValues)
{
    InitCrc16Table();
    EXPECT_EQ(Crc16(Ascii("123456789"), 9, 0xFFFF), 0x29B1);
    EXPECT_EQ(Crc16(nullptr, 0, 0x1234), 0x1234);
    EXPECT_EQ(Checksum16(Ascii("abc"), 3, 0), 0x0126);
    EXPECT_EQ(Checksum16(nullptr, 0, 0xBEEF), 0xBEEF);
}

TEST(Checksum, AdditiveSumWrapsAt16Bits)
{
    std::vector<uint8_t> ff(1000, 0xFF); // 255000 = 3 * 65536 + 58392
    EXPECT_EQ(Checksum16(ff.data(), ff.size(), 0), 58392);
    EXPECT_EQ(Checksum16(ff.data(), 1, 0xFFF0), 0x00EF);
}

TEST(Checksum, CrcAgreesWithAnIndependentImplementation)
{
    std::mt19937 rng(12345);
    for (int round = 0; round < 200; ++round) {
        std::vector<uint8_t> data(rng() % 5000);
        for (auto& b : data)
            b = uint8_t(rng());
        const uint16_t initial = round % 2 ? 0xFFFF : uint16_t(rng());
        boost::crc_optimal<16, 0x1021, 0xFFFF, 0, false, false> reference(initial);
        reference.process_bytes(data.data(), data.size());
        ASSERT_EQ(Crc16(data.data(), data.size(), initial), reference.checksum()) << "round " << round;
    }
}

TEST(Checksum, CrcContinuesFromAnEarlierPart)
{
    const uint16_t head = Crc16(Ascii("1234"), 4, 0xFFFF);
    EXPECT_EQ(Crc16(Ascii("56789"), 5, head), 0x29B1);
}

} // namespace
