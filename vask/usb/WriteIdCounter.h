#pragma once

#include <cstdint>

#include "platform/Windows.h"

namespace Vask::USB {

// The write ids of all slots: 0, 1, 2 ... up to 0x7FFFFFFD, then 0 for every further write.
// The transport's one lock guards it; any thread.
class CWriteIdCounter
{
public:
    static constexpr int32_t kLast = 0x7FFFFFFE;

    explicit CWriteIdCounter(int32_t start = 0) : m_next(start) { InitializeCriticalSection(&m_lock); }
    ~CWriteIdCounter() { DeleteCriticalSection(&m_lock); }
    CWriteIdCounter(const CWriteIdCounter&) = delete;
    CWriteIdCounter& operator=(const CWriteIdCounter&) = delete;

    int32_t Next()
    {
        EnterCriticalSection(&m_lock);
        const int32_t id = m_next < kLast ? m_next++ : 0;
        LeaveCriticalSection(&m_lock);
        return id;
    }

private:
    CRITICAL_SECTION m_lock;
    int32_t m_next;
};

} // namespace Vask::USB
