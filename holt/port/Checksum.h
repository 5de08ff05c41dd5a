#pragma once

#include <cstddef>
#include <cstdint>

// 16-bit additive sum of `length` bytes, starting from `initial` (mod 65536).
uint16_t Checksum16(const uint8_t* data, size_t length, uint16_t initial);

// The CRC's polynomial without its x^16 term: x^16 + x^12 + x^5 + 1.
constexpr uint32_t kCrc16Polynomial = 0x1021;

// CRC-16 with kCrc16Polynomial, MSB first, no reflection, no final XOR.
// With initial 0xFFFF this is CRC-16/IBM-3740, the CRC of every frame.
// Passing an earlier part's result as `initial` continues over the next part.
// Any thread; uses the fastest form this processor has.
uint16_t Crc16(const uint8_t* data, size_t length, uint16_t initial);

// The same CRC, one table lookup per byte in order: the reference the faster
// forms are tested against. Any thread.
uint16_t Crc16Bytewise(const uint8_t* data, size_t length, uint16_t initial);

// The same CRC, sixteen bytes a step through sliced tables: the portable fast
// form, used for short inputs and where the processor has no carry-less
// multiply. Any thread.
uint16_t Crc16Sliced(const uint8_t* data, size_t length, uint16_t initial);

// Fills the process-wide CRC tables. Called once at start-up, before any other
// thread exists; the CRCs also fill them on first use, thread-safely, so calling
// it again is harmless.
void InitCrc16Table();
