/*
 * Checks the 16-bit additive sum and the CRC against known values, plain loops and Boost. The sum
 * is tested directly; the CRC tests are parameterized over kForms, so that each implementation
 * runs through the same cases, with Crc16Bytewise as the reference for long and oddly aligned
 * input. Both functions take a start value and return it unchanged over no data, which is what
 * lets a caller continue a checksum from an earlier part.
 */
#include <gtest/gtest.h>

#include <boost/crc.hpp>
#include <random>
#include <string>
#include <vector>

#include "holt/port/Checksum.h"
#include "holt/port/Crc16Clmul.h"

namespace {

const uint8_t* Ascii(const char* s)
{
    return reinterpret_cast<const uint8_t*>(s);
}

std::vector<uint8_t> RandomBytes(size_t n, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::vector<uint8_t> data(n);
    for (auto& b : data)
        b = uint8_t(rng());
    return data;
}

TEST(Checksum, KnownValues)
{
    InitCrc16Table();
    // 0x29B1 is the well-known check value for polynomial 0x1021 with start 0xFFFF, no reflection
    // and no final xor.
    EXPECT_EQ(Crc16(Ascii("123456789"), 9, 0xFFFF), 0x29B1);
    EXPECT_EQ(Crc16(nullptr, 0, 0x1234), 0x1234);
    // 0x61 + 0x62 + 0x63 = 0x126.
    EXPECT_EQ(Checksum16(Ascii("abc"), 3, 0), 0x0126);
    EXPECT_EQ(Checksum16(nullptr, 0, 0xBEEF), 0xBEEF);
}

TEST(Checksum, AdditiveSumWrapsAt16Bits)
{
    std::vector<uint8_t> ff(1000, 0xFF); // 255000 = 3 * 65536 + 58392
    EXPECT_EQ(Checksum16(ff.data(), ff.size(), 0), 58392);
    // 0xFFF0 + 0xFF = 0x100EF, and the carry out of bit 15 is lost.
    EXPECT_EQ(Checksum16(ff.data(), 1, 0xFFF0), 0x00EF);
}

TEST(Checksum, SumMatchesAPlainLoopAtEveryLengthAndAlignment)
{
    std::vector<uint8_t> data = RandomBytes(5000, 7);
    std::vector<uint8_t> ff(70000, 0xFF); // long runs of the largest byte fill the lanes fastest
    for (const auto* buffer : {&data, &ff}) {
        for (size_t start : {0u, 1u, 3u, 7u}) {
            for (size_t length : {0u, 1u, 7u, 8u, 9u, 1023u, 1024u, 1025u, 2048u, 4095u}) {
                // With at least 5000 bytes and lengths up to 4095 nothing is cut yet; this keeps a
                // longer entry added to the list inside the buffer.
                const size_t n = std::min(length, buffer->size() - start);
                uint32_t plain = 0x1234;
                for (size_t i = 0; i < n; ++i)
                    plain += (*buffer)[start + i];
                ASSERT_EQ(Checksum16(buffer->data() + start, n, 0x1234), uint16_t(plain))
                    << "start " << start << " length " << n;
            }
        }
        // 70000 * 255 = 17850000 fits 32 bits, so the wrap happens just once, in the cast to 16
        // bits below, which gives 24208.
        uint32_t whole = 0;
        for (uint8_t b : *buffer)
            whole += b;
        EXPECT_EQ(Checksum16(buffer->data(), buffer->size(), 0), uint16_t(whole));
    }
}

// Every form of the CRC, each held to the byte-wise reference; Crc16 itself
// picks one of the others, so each is also tested on its own.
struct Crc16Form
{
    const char* name;
    uint16_t (*crc)(const uint8_t*, size_t, uint16_t);
    // Asked before crc is called; where it returns false, SetUp skips the test.
    bool (*available)();
};

// GoogleTest finds this overload by argument-dependent lookup; without it a failure would print
// the raw bytes of the struct.
void PrintTo(const Crc16Form& form, std::ostream* os)
{
    *os << form.name;
}

bool Always()
{
    return true;
}

// HOLT_CRC16_CLMUL decides at build time whether the last entry exists, Crc16ClmulSupported at run
// time whether its tests run.
const Crc16Form kForms[] = {
    {"Dispatched", Crc16, Always},
    {"Bytewise", Crc16Bytewise, Always},
    {"Sliced", Crc16Sliced, Always},
#if HOLT_CRC16_CLMUL
    {"Clmul", Crc16Clmul, Crc16ClmulSupported},
#endif
};

class Crc16Forms : public ::testing::TestWithParam<Crc16Form>
{
protected:
    void SetUp() override
    {
        // A skip in SetUp keeps the test body from running, so the unsupported instructions are
        // not executed.
        if (!GetParam().available())
            GTEST_SKIP() << "this processor lacks the instructions";
    }

    uint16_t Crc(const uint8_t* data, size_t length, uint16_t initial) const
    {
        return GetParam().crc(data, length, initial);
    }
};

TEST_P(Crc16Forms, GivesTheCheckValueAndKeepsTheInitialValueOverNothing)
{
    EXPECT_EQ(Crc(Ascii("123456789"), 9, 0xFFFF), 0x29B1);
    EXPECT_EQ(Crc(nullptr, 0, 0x1234), 0x1234);
    EXPECT_EQ(Crc(Ascii("x"), 0, 0xFFFF), 0xFFFF);
}

TEST_P(Crc16Forms, AgreesWithAnIndependentImplementation)
{
    std::mt19937 rng(12345);
    for (int round = 0; round < 200; ++round) {
        const std::vector<uint8_t> data = RandomBytes(rng() % 5000, rng());
        const uint16_t initial = round % 2 ? 0xFFFF : uint16_t(rng());
        // The 0xFFFF in the template is just the default start value; the constructor argument
        // replaces it.
        boost::crc_optimal<16, 0x1021, 0xFFFF, 0, false, false> reference(initial);
        reference.process_bytes(data.data(), data.size());
        ASSERT_EQ(Crc(data.data(), data.size(), initial), reference.checksum()) << "round " << round;
    }
}

TEST_P(Crc16Forms, MatchesBytewiseAtEveryLengthAndStartOffset)
{
    // Starts 0 to 15 give each alignment within 16 bytes, and the data is sized so that the
    // longest run from the last start ends exactly at its end.
    constexpr size_t kMaxStart = 15;
    constexpr size_t kMaxLength = 320; // past several strides of every form, with every tail
    const std::vector<uint8_t> data = RandomBytes(kMaxStart + kMaxLength, 99);
    std::mt19937 rng(5);
    for (size_t start = 0; start <= kMaxStart; ++start) {
        for (size_t length = 0; length <= kMaxLength; ++length) {
            const uint16_t initial = length % 3 == 0 ? 0xFFFF : uint16_t(rng());
            const uint8_t* p = data.data() + start;
            ASSERT_EQ(Crc(p, length, initial), Crc16Bytewise(p, length, initial))
                << "start " << start << " length " << length << " initial " << initial;
        }
    }
}

TEST_P(Crc16Forms, MatchesBytewiseOverMegabytes)
{
    const std::vector<uint8_t> data = RandomBytes(3 * 1024 * 1024 + 21, 2024);
    for (size_t start : {0u, 5u}) {
        const size_t length = data.size() - start;
        EXPECT_EQ(Crc(data.data() + start, length, 0xFFFF),
                  Crc16Bytewise(data.data() + start, length, 0xFFFF))
            << "start " << start;
    }
    // From start 0 a run of zeros gives 0 at any length; 0xFFFF makes the length matter.
    const std::vector<uint8_t> zeros(1024 * 1024 + 3, 0);
    EXPECT_EQ(Crc(zeros.data(), zeros.size(), 0xFFFF), Crc16Bytewise(zeros.data(), zeros.size(), 0xFFFF));
}

TEST_P(Crc16Forms, ContinuesFromAnEarlierPart)
{
    // The inner CRC over "1234" becomes the start value for "56789".
    EXPECT_EQ(Crc(Ascii("56789"), 5, Crc(Ascii("1234"), 4, 0xFFFF)), 0x29B1);
    const std::vector<uint8_t> data = RandomBytes(700, 3);
    const uint16_t whole = Crc16Bytewise(data.data(), data.size(), 0xFFFF);
    // Includes both ends, so the head and then the tail is empty once.
    for (size_t split = 0; split <= data.size(); ++split) {
        const uint16_t head = Crc(data.data(), split, 0xFFFF);
        ASSERT_EQ(Crc(data.data() + split, data.size() - split, head), whole) << "split " << split;
    }
}

// The names become part of the test names, so they must be unique and made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Checksum, Crc16Forms, ::testing::ValuesIn(kForms),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
