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

TEST(Checksum, SumMatchesAPlainLoopAtEveryLengthAndAlignment)
{
    std::mt19937 rng(7);
    std::vector<uint8_t> data(5000);
    for (auto& b : data)
        b = uint8_t(rng());
    std::vector<uint8_t> ff(70000, 0xFF); // long runs of the largest byte fill the lanes fastest
    for (const auto* buffer : {&data, &ff}) {
        for (size_t start : {0u, 1u, 3u, 7u}) {
            for (size_t length : {0u, 1u, 7u, 8u, 9u, 1023u, 1024u, 1025u, 2048u, 4095u}) {
                const size_t n = std::min(length, buffer->size() - start);
                uint32_t plain = 0x1234;
                for (size_t i = 0; i < n; ++i)
                    plain += (*buffer)[start + i];
                ASSERT_EQ(Checksum16(buffer->data() + start, n, 0x1234), uint16_t(plain))
                    << "start " << start << " length " << n;
            }
        }
        uint32_t whole = 0;
        for (uint8_t b : *buffer)
            whole += b;
        EXPECT_EQ(Checksum16(buffer->data(), buffer->size(), 0), uint16_t(whole));
    }
}

TEST(Checksum, CrcContinuesFromAnEarlierPart)
{
    const uint16_t head = Crc16(Ascii("1234"), 4, 0xFFFF);
    EXPECT_EQ(Crc16(Ascii("56789"), 5, head), 0x29B1);
}

} // namespace
