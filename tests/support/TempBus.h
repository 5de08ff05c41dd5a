#pragma once
// A fresh bus folder for one test, named by QUELTA_USB_BUS while the test runs.

#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "platform/DriverInterface.h"
#include "platform/linux/BusProtocol.h"

class CTempBus
{
public:
    CTempBus()
    {
        char pattern[] = "/tmp/orbit-bus-XXXXXX";
        m_folder = ::mkdtemp(pattern);
        ::setenv("QUELTA_USB_BUS", m_folder.c_str(), 1);
    }
    ~CTempBus()
    {
        ::unsetenv("QUELTA_USB_BUS");
        std::error_code ignored;
        std::filesystem::remove_all(m_folder, ignored);
    }
    CTempBus(const CTempBus&) = delete;
    CTempBus& operator=(const CTempBus&) = delete;

    const std::string& Folder() const { return m_folder; }

private:
    std::string m_folder;
};

// The driver's device-interface classes as node names spell them.
inline const std::string kControlClass = VUsb::ClassText(Driver::kGuidGenericControl);
inline const std::string kTraceClass = VUsb::ClassText(Driver::kGuidGenericTrace);
inline const std::string kLatticeClass = VUsb::ClassText(Driver::kGuidLattice);
inline const std::string kEmberClass = VUsb::ClassText(Driver::kGuidEmber);
