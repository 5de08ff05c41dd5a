/*
 * Makes a uniquely named folder and points the environment at it for the object's lifetime, then
 * clears the variable and deletes the folder with its contents. The variable is process-wide, so
 * two of these objects must not overlap.
 */
#pragma once
// A fresh bus folder for one test, named by QUELTA_USB_BUS while the test runs.

#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

class CTempBus
{
public:
    CTempBus()
    {
        // A writable array, because mkdtemp replaces the X characters in place.
        char pattern[] = "/tmp/orbit-bus-XXXXXX";
        m_folder = ::mkdtemp(pattern);
        ::setenv("QUELTA_USB_BUS", m_folder.c_str(), 1);
    }
    ~CTempBus()
    {
        ::unsetenv("QUELTA_USB_BUS");
        // With an error code, a failed removal does not throw out of the destructor.
        std::error_code ignored;
        std::filesystem::remove_all(m_folder, ignored);
    }
    CTempBus(const CTempBus&) = delete;
    CTempBus& operator=(const CTempBus&) = delete;

    const std::string& Folder() const { return m_folder; }

private:
    std::string m_folder;
};

// The driver's device-interface classes.
inline constexpr const char* kControlClass = "{5E1F0A27-93C4-4B6D-8E21-7A3C9D5B0F14}";
inline constexpr const char* kTraceClass = "{A0D4E3B8-1F62-4C97-9B3E-64C2F8107D5A}";
inline constexpr const char* kLatticeClass = "{3B9E7C15-D0A8-4F23-A6E4-19F5B2C8E370}";
inline constexpr const char* kEmberClass = "{00873FDF-61A8-11D1-AA5E-00C04FB1728B}";
