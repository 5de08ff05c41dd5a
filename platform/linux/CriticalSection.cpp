// Critical sections, waited for through the kernel's one wait so that TerminateThread reaches
// a thread waiting for one.
#include "platform/linux/Kernel.h"

namespace Platform {

namespace {

class CSectionObject : public CObject
{
public:
    CSectionObject() : CObject(Kind::Section) { }
    // Kernel lock.
    DWORD owner = 0; // thread id, 0 when free
    LONG depth = 0;
};

CSectionObject& SectionOf(LPCRITICAL_SECTION section)
{
    return *static_cast<CSectionObject*>(section->section);
}

} // namespace

} // namespace Platform

using namespace Platform;

void InitializeCriticalSection(LPCRITICAL_SECTION section)
{
    TerminationPoint();
    // Owned by the section from here until DeleteCriticalSection frees it, so the two calls must
    // pair up.
    section->section = new CSectionObject;
}

void EnterCriticalSection(LPCRITICAL_SECTION section)
{
    TerminationPoint();
    CSectionObject& s = SectionOf(section);
    const DWORD self = GetCurrentThreadId();
    std::unique_lock lock(KernelLock());
    // A thread that already owns the section goes one level deeper: after two enters depth is 2,
    // the first leave makes it 1 and the second frees the section.
    if (s.owner == self) {
        ++s.depth;
        return;
    }
    WaitLocked(lock, {&s}, std::nullopt, [&] { return s.owner == 0; });
    // Set under the same lock under which the wait saw owner 0, so two woken threads cannot both
    // get the section.
    s.owner = self;
    s.depth = 1;
}

void LeaveCriticalSection(LPCRITICAL_SECTION section)
{
    TerminationPoint();
    CSectionObject& s = SectionOf(section);
    std::lock_guard lock(KernelLock());
    // A leave by a thread that is not the owner changes nothing.
    if (s.owner != GetCurrentThreadId())
        return;
    if (--s.depth == 0) {
        s.owner = 0;
        s.WakeLocked();
    }
}

void DeleteCriticalSection(LPCRITICAL_SECTION section)
{
    TerminationPoint();
    delete &SectionOf(section);
    section->section = nullptr;
}
