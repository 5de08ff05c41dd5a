#pragma once

#include <cstddef>
#include <cstdint>

#include "holt/port/Crc16Tables.h" // the table forms, for callers that compare them

// 16-bit additive sum of `length` bytes, starting from `initial` (mod 65536).
uint16_t Checksum16(const uint8_t* data, size_t length, uint16_t initial);

// CRC-16 with kCrc16Polynomial, MSB first, no reflection, no final XOR.
// With initial 0xFFFF this is CRC-16/IBM-3740, the CRC of every frame.
// Passing an earlier part's result as `initial` continues over the next part.
// Any thread; uses the fastest form this processor has.
uint16_t Crc16(const uint8_t* data, size_t length, uint16_t initial);

// Fills the process-wide CRC tables. Called once at start-up, before any other
// thread exists; the CRCs also fill them on first use, thread-safely, so calling
// it again is harmless.
void InitCrc16Table();
