#pragma once
// The instrument's OS memory as the update-mode firmware sees it: erase blocks and one
// transfer at a time into them, with every check a real flash loader makes.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace VirtualOrbit {

// Not thread-safe: the instrument calls it under its own lock. Every operation answers
// RESULT_OK or the refusal of EResult (InstrumentConfig.h); a refusal changes nothing,
// except that a refused data block or end closes the open transfer for good.
class CFlashMemory
{
public:
    CFlashMemory(uint32_t start, uint32_t span, uint32_t blockSize);

    uint32_t Start() const { return m_start; }
    uint32_t Span() const { return m_span; }
    uint32_t BlockSize() const { return m_blockSize; }
    uint32_t BlockCount() const { return uint32_t(m_blocks.size()); }

    // Block `block` of target 0; every block below it must have been erased since the last
    // install (no gaps). Erasing again what is erased is allowed.
    uint32_t Erase(uint32_t target, uint32_t block);
    // Opens a transfer of `length` bytes at `address` of target 0, replacing an open one.
    // The whole range must lie in the memory, be erased since the last install and not yet
    // written since that erase.
    uint32_t Begin(uint32_t target, uint32_t address, uint32_t length);
    // The next bytes of the open transfer, never past its declared length.
    uint32_t Data(const uint8_t* data, uint32_t length);
    // Closes the open transfer: all declared bytes came and their 16-bit sum is `checksum`.
    uint32_t End(uint16_t checksum);
    // Forgets an open transfer (reset, reboot, unplug); written bytes stay written.
    void Abort();

    bool TransferOpen() const { return m_open; }
    uint32_t Declared() const { return m_declared; }
    uint32_t Received() const { return m_received; }
    uint32_t ErasedBlocks() const; // blocks erased since the last install

    // The bytes of the last transfer that closed with a matching checksum, while no later
    // erase or transfer has touched the memory.
    std::optional<std::span<const uint8_t>> VerifiedImage() const;
    // After an install: the blocks count as written, and nothing is verified any more.
    void MarkInstalled();
    bool ErasedSinceInstall() const { return ErasedBlocks() > 0; }

    // `length` bytes at `address` of target 0, when they lie inside the memory.
    std::optional<std::span<const uint8_t>> Read(uint32_t target, uint32_t address, uint32_t length) const;

private:
    struct Block
    {
        bool erased = false;     // since the last install
        uint32_t programmed = 0; // bytes written from the block's start since that erase
    };

    bool InRange(uint32_t address, uint32_t length) const;
    bool Writable(uint64_t from, uint64_t to) const; // offsets into the memory
    void MarkWritten(uint64_t from, uint64_t to);

    uint32_t m_start, m_span, m_blockSize;
    // Zeroed by calloc: a fresh memory costs no writes until blocks are erased or written.
    std::unique_ptr<uint8_t[], void (*)(void*)> m_bytes;
    std::vector<Block> m_blocks;
    bool m_open = false;
    uint32_t m_address = 0, m_declared = 0, m_received = 0;
    uint16_t m_sum = 0;
    std::optional<std::pair<uint32_t, uint32_t>> m_verified; // offset, length
};

} // namespace VirtualOrbit
