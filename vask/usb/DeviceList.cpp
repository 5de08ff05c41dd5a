/*
 * Keeps the known device paths with their interface classes, in a vector searched linearly from
 * the front. Add does not check for duplicates.
 */
#include "vask/usb/DeviceList.h"

#include <algorithm>

namespace Vask::USB {

CUSBDeviceDriverList::~CUSBDeviceDriverList()
{
    Clear();
}

void CUSBDeviceDriverList::Add(const std::string& path)
{
    auto entry = std::make_unique<CDeviceEntry>();
    entry->path = path;
    m_entries.push_back(std::move(entry));
}

void CUSBDeviceDriverList::SetInterfaceClass(size_t i, const GUID& interfaceClass)
{
    // The entry must exist already: at() throws std::out_of_range for a bad index.
    m_entries.at(i)->interfaceClass = interfaceClass;
}

bool CUSBDeviceDriverList::Contains(const std::string& path) const
{
    return std::any_of(m_entries.begin(), m_entries.end(), [&](const auto& e) { return e->path == path; });
}

size_t CUSBDeviceDriverList::IndexOf(const std::string& path) const
{
    for (size_t i = 0; i < m_entries.size(); ++i)
        if (m_entries[i]->path == path)
            return i;
    // Also the answer for the first entry, so callers need Contains to tell the two apart.
    return 0;
}

void CUSBDeviceDriverList::Remove(const std::string& path)
{
    const auto it =
        std::find_if(m_entries.begin(), m_entries.end(), [&](const auto& e) { return e->path == path; });
    // Later entries move down one, so indexes obtained earlier may no longer fit.
    if (it != m_entries.end())
        m_entries.erase(it);
}

void CUSBDeviceDriverList::Clear()
{
    m_entries.clear();
}

} // namespace Vask::USB
