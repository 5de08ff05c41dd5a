#pragma once

#include <cstddef>
#include <cstdint>

// 16-bit additive sum of `length` bytes, starting from `initial` (mod 65536).
uint16_t Checksum16(const uint8_t* data, size_t length, uint16_t initial);

// CRC-16 with polynomial 0x1021, MSB first, no reflection, no final XOR.
// With initial 0xFFFF this is CRC-16/IBM-3740, the CRC of every frame.
uint16_t Crc16(const uint8_t* data, size_t length, uint16_t initial);

// Fills the process-wide CRC table. Called once at start-up, before any other
// thread exists; Crc16 also fills it on first use, so calling it again is harmless.
void InitCrc16Table();
