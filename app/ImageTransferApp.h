#pragma once

#include <wx/app.h>

#include "engine/Progress.h"

class CImageTransferFrame;

// The process: names the program, shows the update dialog in front and passes the engine's
// verified update on to it. GUI thread only.
class CImageTransferApp : public wxApp, public IUpdateDone
{
public:
    // Names the program for the desktop before the toolkit starts.
    bool Initialize(int& argc, wxChar** argv) override;
    // Always true: the dialog shows whatever the toolkit's command-line handling said.
    bool OnInit() override;
    // Called by the engine once the instrument came back with the image's version.
    void UpdateDone() override;

private:
    CImageTransferFrame* m_frame = nullptr; // a top-level window: the toolkit deletes it

    wxDECLARE_CLASS(CImageTransferApp);
};

wxDECLARE_APP(CImageTransferApp);
