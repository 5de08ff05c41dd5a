#pragma once
// A fuzz input read front to back as numbers and byte strings. Past the end every read
// gives zeros, so a short input is a valid, quiet one; nothing is read outside the input.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace FuzzSupport {

class CFuzzInput
{
public:
    CFuzzInput(const uint8_t* data, size_t size) : m_data(data), m_size(size) { }

    bool Empty() const { return m_pos >= m_size; }

    uint8_t U8() { return m_pos < m_size ? m_data[m_pos++] : 0; }
    uint16_t U16() { return uint16_t(U8() << 8 | U8()); }
    uint32_t U32() { return uint32_t(U16()) << 16 | U16(); }
    bool Bit() { return U8() & 1; }
    // 0 to `bound` - 1; 0 when `bound` is 0.
    uint32_t Below(uint32_t bound) { return bound ? U8() % bound : 0; }
    uint32_t Below16(uint32_t bound) { return bound ? U16() % bound : 0; }

    // Up to `maxLength` bytes, as many as a length byte asks for and the input still has.
    std::vector<uint8_t> Bytes(size_t maxLength)
    {
        const size_t wanted = std::min<size_t>(U16(), maxLength);
        const size_t n = std::min(wanted, m_size - std::min(m_pos, m_size));
        std::vector<uint8_t> out(m_data + m_pos, m_data + m_pos + n);
        m_pos += n;
        return out;
    }

private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_pos = 0;
};

} // namespace FuzzSupport
