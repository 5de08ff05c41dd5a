#pragma once

#include <cstdint>

// The update container's directory: four (offset, length) entries in the first
// 32 bytes, big-endian. A read-only view: the caller's bytes must outlive it.
// A container shorter than the directory decodes as four empty entries.
class CCabFile
{
public:
    static constexpr uint32_t kEntryCount = 4;
    static constexpr uint32_t kDirectorySize = 32;

    CCabFile(const uint8_t* data, uint32_t size);

    // True when at least one entry is occupied, no two occupied entries share a
    // byte, and every occupied entry lies inside the container.
    bool IsValid() const;
    bool IsOccupied(uint32_t index) const;
    uint32_t GetEntryOffset(uint32_t index) const;
    uint32_t GetEntryLength(uint32_t index) const;
    const uint8_t* GetData() const { return m_data; }
    uint32_t GetSize() const { return m_size; }

private:
    struct Entry
    {
        uint32_t offset;
        uint32_t length;
    };

    Entry m_entries[kEntryCount];
    const uint8_t* m_data;
    uint32_t m_size;
};
