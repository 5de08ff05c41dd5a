// Runs the benchmarks inside a wxWidgets application, for those that need its event loop
// and timers.
#include <benchmark/benchmark.h>

#include <wx/app.h>
#include <wx/init.h>

#include "holt/port/Checksum.h"

int main(int argc, char** argv)
{
    InitCrc16Table();
    wxApp::SetInstance(new wxApp);
    if (!wxEntryStart(argc, argv))
        return 1;
    wxTheApp->CallOnInit();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    wxTheApp->OnExit();
    wxEntryCleanup();
    return 0;
}
