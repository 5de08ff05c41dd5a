#pragma once

#include <string>

struct _GDBusConnection;

// The desktop's launcher entry of an application, as docks and task managers read it: the
// signal Update of com.canonical.Unity.LauncherEntry on the session bus, for the application
// "application://<desktop id>". This program uses its progress bar.
//
// The bus is reached at the first change, on a connection of its own; without a session bus
// (a server, a test run) nothing is sent and nothing fails. GUI thread.
class CLauncherEntry
{
public:
    explicit CLauncherEntry(const std::string& desktopId);
    ~CLauncherEntry();
    CLauncherEntry(const CLauncherEntry&) = delete;
    CLauncherEntry& operator=(const CLauncherEntry&) = delete;

    // `fraction` from 0 to 1; `visible` false takes the bar away.
    void SetProgress(double fraction, bool visible);

    static constexpr const char* kInterface = "com.canonical.Unity.LauncherEntry";
    static constexpr const char* kSignal = "Update";
    static constexpr const char* kPath = "/com/canonical/unity/launcherentry/orbit_update";

private:
    std::string m_uri;
    _GDBusConnection* m_bus = nullptr;
    bool m_connected = false; // tried: m_bus is what came of it
};
