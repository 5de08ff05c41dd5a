#pragma once
// The end lines the dialog tells a terminal under --verbose ("Ended: ..."), kept while an
// object of this class lives; errors and warnings still reach the log that was there before.

#include <vector>
#include <wx/log.h>
#include <wx/string.h>

class CEndLines : public wxLog
{
public:
    CEndLines() : m_previous(wxLog::SetActiveTarget(this)), m_wasVerbose(wxLog::GetVerbose())
    {
        wxLog::SetVerbose(true);
    }
    ~CEndLines() override
    {
        wxLog::SetActiveTarget(m_previous);
        wxLog::SetVerbose(m_wasVerbose);
    }
    CEndLines(const CEndLines&) = delete;
    CEndLines& operator=(const CEndLines&) = delete;

    std::vector<wxString> lines;

protected:
    void DoLogRecord(wxLogLevel level, const wxString& text, const wxLogRecordInfo& info) override
    {
        if (text.StartsWith("Ended: "))
            lines.push_back(text);
        else if (level <= wxLOG_Warning && m_previous)
            m_previous->LogRecord(level, text, info);
    }

private:
    wxLog* m_previous;
    bool m_wasVerbose;
};
