#pragma once

#include <wx/string.h>

// Where the engine and the image transfer report to: the update dialog.
// GUI thread only; none of the operations returns anything.
class IProgress
{
public:
    virtual void SetProgress(int value) = 0;               // percent, 0 to 100
    virtual void Message(const wxString& text) = 0;        // running commentary and errors
    virtual void SetStatus(const wxString& text) = 0;      // the lasting state, one line
    virtual void SetVersionText(const wxString& text) = 0; // the version the update installs
    virtual void EnableUpdate(bool enable) = 0;            // whether an update may start

protected:
    ~IProgress() = default;
};

// Told once when an update has been verified. The application object serves it;
// tests serve their own.
class IUpdateDone
{
public:
    virtual void UpdateDone() = 0;

protected:
    ~IUpdateDone() = default;
};
