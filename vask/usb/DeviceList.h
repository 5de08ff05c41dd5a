#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/Windows.h"

// One present device interface: its device path and the class it was found under.
struct CDeviceEntry
{
    std::string path;
    GUID interfaceClass{};
};

namespace Vask::USB {

// The device paths the manager knows, in the order they were added. Paths compare byte
// for byte. GUI thread only.
class CUSBDeviceDriverList
{
public:
    virtual ~CUSBDeviceDriverList();

    size_t Count() const { return m_entries.size(); }
    const CDeviceEntry& At(size_t i) const { return *m_entries.at(i); }
    // Appends an entry with the path; its class is set with SetInterfaceClass.
    void Add(const std::string& path);
    void SetInterfaceClass(size_t i, const GUID& interfaceClass);
    bool Contains(const std::string& path) const;
    // Index of the first entry with the path; 0 when there is none (as for the first).
    size_t IndexOf(const std::string& path) const;
    // Deletes the first entry with the path, if any.
    void Remove(const std::string& path);
    void Clear();

private:
    std::vector<std::unique_ptr<CDeviceEntry>> m_entries;
};

} // namespace Vask::USB
