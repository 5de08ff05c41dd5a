#pragma once

// The septet form of wide fields, for ports that carry only 7-bit bytes: 7-bit
// groups, most significant first, each in the low bits of its own byte. A
// 16-bit field is three groups (bits 15..14, 13..7, 6..0), a 32-bit field five
// (31..28, 27..21, 20..14, 13..7, 6..0). The port decides through WriteHeader
// and the received header whether it applies; the USB port never asks for it.
//
// The two protocols that use it read it differently, on purpose: the control
// protocol masks each group after the first to 7 bits, the image-transfer
// protocol combines the groups as they were sent, as the instrument does. On
// a 7-bit link the two agree; they differ only for bytes with the high bit set.
// Reads and writes go through CBitBuffer and share its bounds rules.

#include <cstdint>

#include "holt/port/BitBuffer.h"

namespace Holt::Port {

// Whether a message has a septet form, and how its 32-bit fields are read in it.
enum ESeptetForm
{
    SEPTETS_NONE,    // none: the plain bytes whatever the port asks
    SEPTETS_MASKED,  // the control protocol's: ReadSeptets16Masked, ReadSeptets32Masked
    SEPTETS_AS_SENT, // the image-transfer protocol's: ReadSeptets32AsSent
};

void WriteSeptets16(CBitBuffer& buffer, uint16_t value);
void WriteSeptets32(CBitBuffer& buffer, uint32_t value);

// The control protocol's reading: the first group is shifted into place and
// the result cut to the field's width; each later group adds its low 7 bits.
uint16_t ReadSeptets16Masked(CBitBuffer& buffer);
uint32_t ReadSeptets32Masked(CBitBuffer& buffer);

// The image-transfer protocol's reading: the five bytes are shifted by 28, 21,
// 14, 7 and 0 and or-ed whole, so a high bit in a later group lands in the
// group above it.
uint32_t ReadSeptets32AsSent(CBitBuffer& buffer);

} // namespace Holt::Port
