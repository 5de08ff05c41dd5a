/*
 * Reads the container's directory once and answers questions about its four entries. IsValid skips
 * entries that IsOccupied calls empty, so these neither overlap nor run past the end. The getters
 * return raw values, so call IsValid before using them to read data.
 */
#include "image/CabFile.h"

#include "holt/port/BitBuffer.h"

CCabFile::CCabFile(const uint8_t* data, uint32_t size) : m_entries{}, m_data(data), m_size(size)
{
    for (auto& e : m_entries)
        e = {0, 0};
    // The entries stay zero, which counts as empty, so IsValid is false.
    if (size < kDirectorySize)
        return;
    CBitBuffer buffer(data, kDirectorySize * 8);
    for (auto& e : m_entries) {
        e.offset = buffer.Read32();
        e.length = buffer.Read32();
    }
}

bool CCabFile::IsOccupied(uint32_t index) const
{
    if (index >= kEntryCount)
        return false;
    const Entry& e = m_entries[index];
    return e.offset != 0xFFFFFFFFu && e.length != 0 && e.length != 0xFFFFFFFFu;
}

uint32_t CCabFile::GetEntryOffset(uint32_t index) const
{
    return index < kEntryCount ? m_entries[index].offset : 0xFFFFFFFFu;
}

uint32_t CCabFile::GetEntryLength(uint32_t index) const
{
    return index < kEntryCount ? m_entries[index].length : 0;
}

bool CCabFile::IsValid() const
{
    for (uint32_t a = 0; a < kEntryCount; ++a) {
        for (uint32_t b = a + 1; b < kEntryCount; ++b) {
            if (!IsOccupied(a) || !IsOccupied(b))
                continue;
            // Position of the last byte, inclusive: 32 + 8 - 1 = 39 misses an entry at 40 but
            // meets one at 39. Occupied entries have a nonzero length, so the - 1 cannot fall
            // below the offset.
            const uint64_t lastA = uint64_t(m_entries[a].offset) + m_entries[a].length - 1;
            const uint64_t lastB = uint64_t(m_entries[b].offset) + m_entries[b].length - 1;
            if (lastA >= m_entries[b].offset && lastB >= m_entries[a].offset)
                return false;
        }
    }
    bool any = false;
    for (uint32_t i = 0; i < kEntryCount; ++i) {
        if (!IsOccupied(i))
            continue;
        any = true;
        // An entry past the end means a truncated container: nothing may read it.
        if (uint64_t(m_entries[i].offset) + m_entries[i].length > m_size)
            return false;
    }
    return any;
}
