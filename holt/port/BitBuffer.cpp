/*
 * Reads and writes bit fields in a byte array, most significant bit first. The sequential reads
 * end in PeekBits and the sequential writes in StoreBits, and both ask Fits before touching the
 * data. A field inside the size takes a fast path over one or two bytes; one that crosses the end
 * goes bit by bit. PeekBitsWide and PokeBits split wider fields into bytes and leave the shared
 * position alone.
 */
#include "holt/port/BitBuffer.h"

namespace {

// Indexed by a bit count from 0 to 8: kLowMask[n] selects the n lowest bits, kHighMask[n] the n
// highest.
constexpr uint8_t kLowMask[9] = {0x00, 0x01, 0x03, 0x07, 0x0F, 0x1F, 0x3F, 0x7F, 0xFF};
constexpr uint8_t kHighMask[9] = {0x00, 0x80, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC, 0xFE, 0xFF};

} // namespace

CBitBuffer::CBitBuffer(uint8_t* data, uint32_t bits) : m_data(data), m_size(bits) { }

CBitBuffer::CBitBuffer(const uint8_t* data, uint32_t bits) : m_data(const_cast<uint8_t*>(data)), m_size(bits)
{ }

uint32_t CBitBuffer::SetPos(uint32_t pos)
{
    const uint32_t previous = m_position;
    m_position = pos;
    return previous;
}

bool CBitBuffer::Fits(uint32_t pos, uint32_t n)
{
    // The sum is taken in 64 bits because it can wrap in 32: 0xFFFFFFFF + 8 would become 7 and
    // seem to fit.
    if (uint64_t(pos) + n <= m_size)
        return true;
    m_overrun = true;
    return false;
}

// Bit by bit, treating every bit at or past the size as 0.
uint8_t CBitBuffer::PeekSlow(uint32_t pos, uint32_t n)
{
    uint32_t v = 0;
    for (uint32_t k = 0; k < n; ++k) {
        const uint64_t p = uint64_t(pos) + k;
        uint32_t bit = 0;
        if (p < m_size)
            bit = (m_data[p / 8] >> (7 - p % 8)) & 1u;
        v = (v << 1) | bit;
    }
    return uint8_t(v);
}

uint8_t CBitBuffer::PeekBits(uint32_t pos, uint32_t n)
{
    if (!Fits(pos, n))
        return PeekSlow(pos, n);
    const uint32_t i = pos / 8;
    // If positive, s is the number of bits taken from the next byte: pos 5 and n 6 give 3, so
    // three bits come from each byte. At s <= 0 the next byte must not be read, as it may lie past
    // the array.
    const int s = int(pos % 8) + int(n) - 8;
    if (s <= 0)
        return uint8_t((m_data[i] >> -s) & kLowMask[n]);
    const uint32_t v = (uint32_t(m_data[i]) << s) | (m_data[i + 1] >> (8 - s));
    return uint8_t(v & kLowMask[n]);
}

uint8_t CBitBuffer::ReadBits(uint32_t n)
{
    const uint8_t v = PeekBits(m_position, n);
    m_position += n;
    return v;
}

uint32_t CBitBuffer::PeekBitsWide(uint32_t pos, uint32_t n)
{
    uint32_t result = 0;
    while (n > 8) {
        result = (result << 8) | PeekBits(pos, 8);
        pos += 8;
        n -= 8;
    }
    if (n > 0)
        result = (result << n) | PeekBits(pos, n);
    return result;
}

uint8_t CBitBuffer::Read8()
{
    return ReadBits(8);
}

uint16_t CBitBuffer::Read16()
{
    const uint16_t hi = Read8();
    return uint16_t(hi * 256 + Read8());
}

uint32_t CBitBuffer::Read32()
{
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k)
        v = (v << 8) | Read8();
    return v;
}

// Stores k <= 8 bits b at pos. A sequential write (clearTail) zeroes the rest of
// the field's last byte; a poke keeps every bit outside the field.
void CBitBuffer::StoreBits(uint32_t pos, uint32_t b, uint32_t k, bool clearTail)
{
    b &= kLowMask[k];
    if (!Fits(pos, k)) {
        for (uint32_t j = 0; j < k; ++j) {
            const uint64_t p = uint64_t(pos) + j;
            if (p >= m_size)
                break;
            const uint8_t mask = uint8_t(0x80u >> (p % 8));
            if ((b >> (k - 1 - j)) & 1u)
                m_data[p / 8] |= mask;
            else
                m_data[p / 8] &= uint8_t(~mask);
        }
        return;
    }
    const uint32_t i = pos / 8;
    const uint32_t o = pos % 8;
    const int s = int(o + k) - 8;
    if (s <= 0) {
        // With o = 2 and k = 3 a poke keeps 0xC7, the two bits before the field and the three
        // after it; a sequential write keeps 0xC0.
        const uint8_t keep = clearTail ? kHighMask[o] : uint8_t(kHighMask[o] | (0xFFu >> (o + k)));
        m_data[i] = uint8_t((m_data[i] & keep) | (b << -s));
    } else {
        m_data[i] = uint8_t((m_data[i] & kHighMask[o]) | (b >> s));
        const uint8_t keep = clearTail ? 0 : uint8_t(0xFFu >> s);
        m_data[i + 1] = uint8_t((m_data[i + 1] & keep) | ((b << (8 - s)) & 0xFFu));
    }
}

// Zeroes what follows the field in its last byte, so fields must be written in ascending order.
// Use PokeBits to change an earlier one.
void CBitBuffer::WriteBits(uint32_t value, uint32_t n)
{
    StoreBits(m_position, value, n, true);
    m_position += n;
}

void CBitBuffer::PokeBits(uint32_t pos, uint32_t value, uint32_t n)
{
    // The most significant part goes first: n = 12 stores bits 11 to 4, then the low four.
    while (n > 8) {
        StoreBits(pos, (value >> (n - 8)) & 0xFFu, 8, false);
        pos += 8;
        n -= 8;
    }
    if (n > 0)
        StoreBits(pos, value & kLowMask[n], n, false);
}

void CBitBuffer::Write8(uint8_t value)
{
    WriteBits(value, 8);
}

void CBitBuffer::Write16(uint16_t value)
{
    Write8(uint8_t(value >> 8));
    Write8(uint8_t(value));
}

void CBitBuffer::Write32(uint32_t value)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        Write8(uint8_t(value >> shift));
}
