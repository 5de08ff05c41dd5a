/*
 * Keeps the OS memory as one byte array with a record per erase block, so that a write is accepted
 * only where an erase came first. An update erases blocks from 0 upwards, then calls Begin, Data
 * as often as needed, and End. Bytes land in memory as they arrive; End only decides whether they
 * count as verified. VerifiedImage then serves the install, after which MarkInstalled makes a new
 * erase necessary before further writes.
 */
#include "tools/virtual_instrument/FlashMemory.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "holt/port/Checksum.h"
#include "tools/virtual_instrument/InstrumentConfig.h"

namespace VirtualOrbit {

// A block size of 0 becomes 1 to keep the divisions defined. The block count rounds up: 0x400000
// bytes in blocks of 0x10000 give 64, one byte more would give 65.
CFlashMemory::CFlashMemory(uint32_t start, uint32_t span, uint32_t blockSize)
    : m_start(start), m_span(span), m_blockSize(blockSize ? blockSize : 1),
      m_bytes(static_cast<uint8_t*>(std::calloc(span ? span : 1, 1)), std::free)
{
    if (!m_bytes)
        throw std::bad_alloc();
    // The installed OS fills the memory: nothing is erased.
    m_blocks.resize((uint64_t(span) + m_blockSize - 1) / m_blockSize, Block{false, m_blockSize});
}

uint32_t CFlashMemory::Erase(uint32_t target, uint32_t block)
{
    if (target != 0)
        return RESULT_BAD_TARGET;
    if (block >= m_blocks.size())
        return RESULT_OUT_OF_BOUNDS;
    for (uint32_t i = 0; i < block; ++i)
        if (!m_blocks[i].erased)
            return RESULT_OUT_OF_ORDER;
    const uint64_t from = uint64_t(block) * m_blockSize;
    const uint64_t to = std::min<uint64_t>(from + m_blockSize, m_span);
    std::memset(m_bytes.get() + from, 0xFF, std::size_t(to - from));
    m_blocks[block] = Block{true, 0};
    // Both ranges exclude their end, so erasing a block that merely adjoins the verified bytes
    // keeps them verified.
    if (m_verified && from < m_verified->first + uint64_t(m_verified->second) && m_verified->first < to)
        m_verified.reset();
    return RESULT_OK;
}

uint32_t CFlashMemory::Begin(uint32_t target, uint32_t address, uint32_t length)
{
    if (target != 0)
        return RESULT_BAD_TARGET;
    if (length == 0 || !InRange(address, length))
        return RESULT_OUT_OF_BOUNDS;
    const uint64_t from = address - m_start;
    if (!Writable(from, from + length))
        return RESULT_NOT_ERASED;
    // Every refusal has returned by now, so a refused Begin leaves a transfer that was already
    // open as it was.
    m_open = true;
    m_address = address;
    m_declared = length;
    m_received = 0;
    m_sum = 0;
    m_verified.reset();
    return RESULT_OK;
}

uint32_t CFlashMemory::Data(const uint8_t* data, uint32_t length)
{
    if (!m_open)
        return RESULT_OUT_OF_ORDER;
    if (uint64_t(m_received) + length > m_declared) {
        m_open = false;
        return RESULT_LENGTH;
    }
    const uint64_t from = uint64_t(m_address - m_start) + m_received;
    if (!Writable(from, from + length)) {
        m_open = false;
        return RESULT_NOT_ERASED;
    }
    // An empty block must skip MarkWritten: with `to` at 0, its `to - 1` would wrap and index far
    // past the blocks.
    if (length) {
        std::memcpy(m_bytes.get() + from, data, length);
        MarkWritten(from, from + length);
    }
    m_sum = Checksum16(data, length, m_sum);
    m_received += length;
    return RESULT_OK;
}

uint32_t CFlashMemory::End(uint16_t checksum)
{
    if (!m_open)
        return RESULT_OUT_OF_ORDER;
    // Closed before the checks, so a failed End cannot be repeated; the sender has to start again
    // with Begin, and erase first where bytes were written.
    m_open = false;
    if (m_received != m_declared)
        return RESULT_LENGTH;
    if (m_sum != checksum)
        return RESULT_CHECKSUM;
    m_verified = std::make_pair(m_address - m_start, m_declared);
    return RESULT_OK;
}

void CFlashMemory::Abort()
{
    m_open = false;
}

uint32_t CFlashMemory::ErasedBlocks() const
{
    return uint32_t(std::count_if(m_blocks.begin(), m_blocks.end(), [](const Block& b) { return b.erased; }));
}

std::optional<std::span<const uint8_t>> CFlashMemory::VerifiedImage() const
{
    if (!m_verified)
        return std::nullopt;
    return std::span<const uint8_t>(m_bytes.get() + m_verified->first, m_verified->second);
}

void CFlashMemory::MarkInstalled()
{
    for (auto& block : m_blocks)
        block.erased = false;
    m_verified.reset();
    m_open = false;
}

std::optional<std::span<const uint8_t>> CFlashMemory::Read(uint32_t target, uint32_t address,
                                                           uint32_t length) const
{
    if (target != 0 || !InRange(address, length))
        return std::nullopt;
    return std::span<const uint8_t>(m_bytes.get() + (address - m_start), length);
}

bool CFlashMemory::InRange(uint32_t address, uint32_t length) const
{
    // Summed in 64 bits, since a range near the top of the 32-bit address space would otherwise
    // wrap and pass.
    return address >= m_start && uint64_t(address) + length <= uint64_t(m_start) + m_span;
}

bool CFlashMemory::Writable(uint64_t from, uint64_t to) const
{
    if (from >= to)
        return true;
    for (uint64_t i = from / m_blockSize; i <= (to - 1) / m_blockSize; ++i) {
        const Block& block = m_blocks[std::size_t(i)];
        const uint64_t offset = std::max<uint64_t>(from, i * m_blockSize) - i * m_blockSize;
        // Writing only moves forward within a block: after bytes 0x100 to 0x1FF, `programmed` is
        // 0x200, so a write at 0x200 passes and one at 0 is refused.
        if (!block.erased || block.programmed > offset)
            return false;
    }
    return true;
}

void CFlashMemory::MarkWritten(uint64_t from, uint64_t to)
{
    for (uint64_t i = from / m_blockSize; i <= (to - 1) / m_blockSize; ++i) {
        // For 0xFFF0 to 0x10010 in blocks of 0x10000, block 0 ends at 0x10000 (full) and block 1
        // at 0x10.
        const uint64_t end = std::min<uint64_t>(to, (i + 1) * m_blockSize) - i * m_blockSize;
        m_blocks[std::size_t(i)].programmed = uint32_t(end);
    }
}

} // namespace VirtualOrbit
