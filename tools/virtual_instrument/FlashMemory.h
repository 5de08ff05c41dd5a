#pragma once
// The instrument's OS memory as the update-mode firmware sees it: erase blocks and one
// transfer at a time into them, with every check a real flash loader makes.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace VirtualOrbit {

// Not thread-safe: the instrument calls it under its own lock. Every operation answers
// RESULT_OK or the refusal of EResult (InstrumentConfig.h); a refusal changes nothing,
// except that a refused data block or end closes the open transfer for good.
class CFlashMemory {
public:
    CFlashMemory(std::uint32_t start, std::uint32_t span, std::uint32_t blockSize);

    std::uint32_t Start() const { return m_start; }
    std::uint32_t Span() const { return m_span; }
    std::uint32_t BlockSize() const { return m_blockSize; }
    std::uint32_t BlockCount() const { return std::uint32_t(m_blocks.size()); }

    // Block `block` of target 0; every block below it must have been erased since the last
    // install (no gaps). Erasing again what is erased is allowed.
    std::uint32_t Erase(std::uint32_t target, std::uint32_t block);
    // Opens a transfer of `length` bytes at `address` of target 0, replacing an open one.
    // The whole range must lie in the memory, be erased since the last install and not yet
    // written since that erase.
    std::uint32_t Begin(std::uint32_t target, std::uint32_t address, std::uint32_t length);
    // The next bytes of the open transfer, never past its declared length.
    std::uint32_t Data(const std::uint8_t* data, std::uint32_t length);
    // Closes the open transfer: all declared bytes came and their 16-bit sum is `checksum`.
    std::uint32_t End(std::uint16_t checksum);
    // Forgets an open transfer (reset, reboot, unplug); written bytes stay written.
    void Abort();

    bool TransferOpen() const { return m_open; }
    std::uint32_t Declared() const { return m_declared; }
    std::uint32_t Received() const { return m_received; }
    std::uint32_t ErasedBlocks() const; // blocks erased since the last install

    // The bytes of the last transfer that closed with a matching checksum, while no later
    // erase or transfer has touched the memory.
    std::optional<std::span<const std::uint8_t>> VerifiedImage() const;
    // After an install: the blocks count as written, and nothing is verified any more.
    void MarkInstalled();
    bool ErasedSinceInstall() const { return ErasedBlocks() > 0; }

    // `length` bytes at `address` of target 0, when they lie inside the memory.
    std::optional<std::span<const std::uint8_t>> Read(std::uint32_t target, std::uint32_t address,
                                                      std::uint32_t length) const;

private:
    struct Block {
        bool erased = false;          // since the last install
        std::uint32_t programmed = 0; // bytes written from the block's start since that erase
    };

    bool InRange(std::uint32_t address, std::uint32_t length) const;
    bool Writable(std::uint64_t from, std::uint64_t to) const; // offsets into the memory
    void MarkWritten(std::uint64_t from, std::uint64_t to);

    std::uint32_t m_start, m_span, m_blockSize;
    std::vector<std::uint8_t> m_bytes;
    std::vector<Block> m_blocks;
    bool m_open = false;
    std::uint32_t m_address = 0, m_declared = 0, m_received = 0;
    std::uint16_t m_sum = 0;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> m_verified; // offset, length
};

} // namespace VirtualOrbit
