#pragma once

#include <cstddef>
#include <cstdint>

// The carry-less multiply form of Crc16 is built where the compiler can enable
// x86 instructions per function; whether the processor has them is asked at run time.
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define HOLT_CRC16_CLMUL 1

// Below this length folding gains nothing: Crc16Clmul hands the input to the tables.
constexpr size_t kCrc16ClmulShortest = 64;

// Whether this processor has PCLMULQDQ and SSSE3. Any thread.
bool Crc16ClmulSupported();

// Crc16 folding 64 bytes a step with PCLMULQDQ, same result and continuation.
// Only call when Crc16ClmulSupported(). Any thread.
uint16_t Crc16Clmul(const uint8_t* data, size_t length, uint16_t initial);

#else
#define HOLT_CRC16_CLMUL 0
#endif
