/*
 * Decodes the OS image header into plain fields and judges whether the image is usable. The
 * constructor reads the fields in their stored order and accepts anything; Validate alone decides,
 * so ask it before using a section's offset or length. It bounds the section count before using it
 * to index the records.
 */
#include "image/BinFile.h"

#include <cstring>

#include "holt/port/BitBuffer.h"
#include "holt/port/Checksum.h"

bool CBinSection::HasPrintableName() const
{
    for (uint8_t c : name)
        if (c < 0x20 || c > 0x7E)
            return false;
    return true;
}

bool CBinSection::IsCode() const
{
    return std::memcmp(name, "CODE", 4) == 0;
}

CBinFile::CBinFile(const uint8_t* image, uint32_t size)
{
    m_version = 0;
    m_format = m_byte3 = m_sectionCount = 0;
    m_build = m_headerChecksum = 0;
    std::memset(m_reserved, 0, sizeof m_reserved);
    std::memset(m_sections, 0, sizeof m_sections);
    m_image = image;
    m_size = size;

    // Bits past a short image read as zero (and the image cannot validate).
    CBitBuffer buffer(image, (size < kHeaderSize ? size : kHeaderSize) * 8);
    m_version = buffer.Read16();
    m_format = buffer.Read8();
    m_byte3 = buffer.Read8();
    m_build = buffer.Read16();
    m_headerChecksum = buffer.Read16();
    for (auto& b : m_reserved)
        b = buffer.Read8();
    m_sectionCount = buffer.Read8();
    for (auto& s : m_sections) {
        for (auto& c : s.name)
            c = buffer.Read8();
        s.offset = buffer.Read32();
        s.length = buffer.Read32();
        s.address = buffer.Read32();
        s.checksum = buffer.Read32();
        s.storedLength = buffer.Read32();
        s.storedChecksum = buffer.Read32();
        for (auto& b : s.reserved)
            b = buffer.Read8();
    }
}

uint32_t CBinFile::WalkedSections() const
{
    return m_sectionCount < kMaxSections ? m_sectionCount : kMaxSections;
}

// found is kept apart from address because a CODE record may itself hold 0xFFFFFFFF and must still
// count as the first of two.
uint32_t CBinFile::FindCodeAddress() const
{
    uint32_t address = kNoAddress;
    bool found = false;
    for (uint32_t i = 0; i < WalkedSections(); ++i) {
        if (!m_sections[i].IsCode())
            continue;
        if (found)
            return kNoAddress;
        found = true;
        address = m_sections[i].GetAddress();
    }
    return address;
}

bool CBinFile::Validate() const
{
    if (m_size < kHeaderSize)
        return false;

    bool blank = true;
    for (uint32_t i = 0; i < 8; ++i)
        blank = blank && m_image[i] == 0xFF;
    if (blank)
        return false;

    // The checksum is stored in bytes 6 and 7, so the sum starts after it and covers all sixteen
    // records, used or not. The cast below is needed because ~ works on int: ~0x0001 is
    // 0xFFFFFFFE, not 0xFFFE.
    const uint16_t sum = Checksum16(m_image + 8, kHeaderSize - 8, 0);
    if (uint16_t(~sum) != m_headerChecksum)
        return false;

    if (m_format != 1)
        return false;

    // Records past the sixteenth do not exist; such a header is broken.
    if (m_sectionCount > kMaxSections)
        return false;

    if (FindCodeAddress() == kNoAddress)
        return false;

    for (uint32_t i = 0; i < m_sectionCount; ++i) {
        const CBinSection& s = m_sections[i];
        if (!s.HasPrintableName())
            return false;
        const uint32_t length = s.IsCompressed() ? s.GetStoredLength() : s.GetLength();
        const uint32_t expected = s.IsCompressed() ? s.GetStoredChecksum() : s.GetChecksum();
        // Added in 64 bits, as 0xFFFFFFF0 + 100 would wrap to 84 and pass. This must precede the
        // sum, which reads those bytes.
        if (uint64_t(s.GetOffset()) + length > m_size)
            return false;
        const uint16_t sectionSum = Checksum16(m_image + s.GetOffset(), length, 0);
        // Only the low 16 bits of the stored 32-bit value are compared.
        if (uint16_t(~sectionSum) != uint16_t(expected))
            return false;
    }
    return true;
}
