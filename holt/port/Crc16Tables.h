#pragma once

// The table forms of Crc16 (Checksum.h), which picks among them and the
// carry-less multiply form (Crc16Clmul.h) at run time.

#include <cstddef>
#include <cstdint>

// The CRC's polynomial without its x^16 term: x^16 + x^12 + x^5 + 1.
constexpr uint32_t kCrc16Polynomial = 0x1021;

// The same CRC, one table lookup per byte in order: the reference the faster
// forms are tested against. Any thread.
uint16_t Crc16Bytewise(const uint8_t* data, size_t length, uint16_t initial);

// The same CRC, sixteen bytes a step through sliced tables: the portable fast
// form, used for short inputs and where the processor has no carry-less
// multiply. Any thread.
uint16_t Crc16Sliced(const uint8_t* data, size_t length, uint16_t initial);

// Builds the tables now rather than on first use (which is thread-safe too).
void BuildCrc16Tables();
