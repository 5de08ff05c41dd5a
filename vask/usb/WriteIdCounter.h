#pragma once

#include <cstdint>
#include <mutex>

namespace Vask::USB {

// The write ids of all slots: 0, 1, 2 ... up to 0x7FFFFFFD, then 0 for every further write.
// The transport's one lock guards it; any thread.
class CWriteIdCounter
{
public:
    static constexpr int32_t kLast = 0x7FFFFFFE;

    explicit CWriteIdCounter(int32_t start = 0) : m_next(start) { }

    int32_t Next()
    {
        std::lock_guard lock(m_lock); // a CRITICAL_SECTION once the platform has one
        if (m_next < kLast)
            return m_next++;
        return 0;
    }

private:
    std::mutex m_lock;
    int32_t m_next;
};

} // namespace Vask::USB
