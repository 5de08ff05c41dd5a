#pragma once

#include <cstdint>

// A cursor over a byte array with a position counted in bits, most significant
// bit first; multi-byte numbers are big-endian. The buffer does not own the
// bytes: whoever creates it keeps the array alive and at least size bits long.
//
// Bounds: no operation touches a bit at or beyond the size. A read that reaches
// past the end yields 0 for the missing bits, a write drops them, and either
// sets the sticky overrun flag (`Overrun()`). The position still advances as if
// the bits were there, so a decoder can read all its fields and then ask
// `Overrun()` once, and an encoder can tell that its frame did not fit.
class CBitBuffer
{
public:
    CBitBuffer(uint8_t* data, uint32_t bits);
    CBitBuffer(const uint8_t* data, uint32_t bits); // read-only view; writes are a caller error

    uint32_t GetPos() const { return m_position; }
    uint32_t SetPos(uint32_t pos);
    uint8_t* GetData() const { return m_data; }
    uint32_t GetSize() const { return m_size; }
    bool Overrun() const { return m_overrun; }

    uint8_t ReadBits(uint32_t n);                    // 1 <= n <= 8
    uint8_t PeekBits(uint32_t pos, uint32_t n);      // 1 <= n <= 8; position unchanged
    uint32_t PeekBitsWide(uint32_t pos, uint32_t n); // 0 <= n <= 32; position unchanged
    uint8_t Read8();
    uint16_t Read16();
    uint32_t Read32();

    void WriteBits(uint32_t value, uint32_t n);              // low n bits, 1 <= n <= 8
    void PokeBits(uint32_t pos, uint32_t value, uint32_t n); // 0 <= n <= 32; keeps all other bits
    void Write8(uint8_t value);
    void Write16(uint16_t value);
    void Write32(uint32_t value);

private:
    bool Fits(uint32_t pos, uint32_t n);
    uint8_t PeekSlow(uint32_t pos, uint32_t n);
    void StoreBits(uint32_t pos, uint32_t b, uint32_t k, bool clearTail);

    uint32_t m_position = 0;
    uint8_t* m_data;
    uint32_t m_size;
    bool m_overrun = false;
};
