#pragma once

#include <cstdint>

// One 44-byte section record of the OS image header.
class CBinSection
{
public:
    bool HasPrintableName() const;
    bool IsCode() const;
    bool IsCompressed() const { return storedLength != 0; }

    uint32_t GetOffset() const { return offset; }
    uint32_t GetLength() const { return length; }
    uint32_t GetAddress() const { return address; }
    uint32_t GetChecksum() const { return checksum; }
    uint32_t GetStoredLength() const { return storedLength; }
    uint32_t GetStoredChecksum() const { return storedChecksum; }
    const uint8_t* GetName() const { return name; }

    uint8_t name[4];
    uint32_t offset;         // from the start of the OS image
    uint32_t length;         // contents length
    uint32_t address;        // load address; 0xFFFFFFFF means none
    uint32_t checksum;       // ~(32-bit byte sum of the contents)
    uint32_t storedLength;   // 0 = uncompressed; else bytes stored at offset
    uint32_t storedChecksum; // ~(32-bit byte sum of the stored bytes)
    uint8_t reserved[16];
};

// The OS image (container entry 0): a 724-byte header with a header checksum and
// up to 16 section records, then the section data. A read-only view over the
// caller's bytes. An image shorter than its header decodes the missing bytes as
// zero and never validates.
class CBinFile
{
public:
    static constexpr uint32_t kHeaderSize = 724;
    static constexpr uint32_t kMaxSections = 16;
    static constexpr uint32_t kNoAddress = 0xFFFFFFFF;

    CBinFile(const uint8_t* image, uint32_t size);

    // Blank header, header checksum, format, a single "CODE" section, then every
    // section's name and checksum, in that order. Also false when the image is
    // shorter than its header, the section count is above 16, or a section's
    // bytes reach past the image.
    bool Validate() const;

    uint16_t GetVersion() const { return m_version; }
    uint8_t GetFormat() const { return m_format; }
    uint16_t GetBuild() const { return m_build; }
    uint16_t GetHeaderChecksum() const { return m_headerChecksum; }
    uint8_t GetSectionCount() const { return m_sectionCount; }
    const CBinSection& GetSection(uint32_t index) const { return m_sections[index % kMaxSections]; }
    // Load address of the one "CODE" section among the first section-count
    // records (at most 16); 0xFFFFFFFF when there is none or more than one.
    uint32_t FindCodeAddress() const;
    const uint8_t* GetData() const { return m_image; }
    uint32_t GetSize() const { return m_size; }

private:
    uint32_t WalkedSections() const;

    uint16_t m_version;
    uint8_t m_format;
    uint8_t m_byte3;
    uint16_t m_build;
    uint16_t m_headerChecksum;
    uint8_t m_reserved[11];
    uint8_t m_sectionCount;
    CBinSection m_sections[kMaxSections];
    const uint8_t* m_image;
    uint32_t m_size;
};
