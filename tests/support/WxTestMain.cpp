// Runs the tests inside a wxWidgets GUI application. Listing the tests needs no
// display, so CTest can discover them anywhere.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <thread>
#include <wx/app.h>
#include <wx/init.h>
#include <wx/log.h>
#ifdef __WXGTK__
#include <dlfcn.h>
#endif

namespace {

void FailOnAssert(const wxString& file, int line, const wxString& func, const wxString& cond,
                  const wxString& msg)
{
    ADD_FAILURE_AT(file.utf8_str(), line)
        << "wx assertion in " << func.utf8_str() << ": " << cond.utf8_str() << " " << msg.utf8_str();
}

// A busy X server now and then refuses a connection outright (the client gets
// EAGAIN and gives up), which would fail a whole test binary. Open the display
// here, retrying for a while, and make it the toolkit's default: GTK then uses
// it instead of opening its own. The GDK calls are looked up at run time so the
// tests need no GTK headers. Windows has no display to open.
void OpenDisplayPatiently()
{
#ifdef __WXGTK__
    using OpenFn = void* (*)(const char*);
    using ManagerFn = void* (*)();
    using SetDefaultFn = void (*)(void*, void*);
    const auto open = reinterpret_cast<OpenFn>(dlsym(RTLD_DEFAULT, "gdk_display_open"));
    const auto manager = reinterpret_cast<ManagerFn>(dlsym(RTLD_DEFAULT, "gdk_display_manager_get"));
    const auto setDefault =
        reinterpret_cast<SetDefaultFn>(dlsym(RTLD_DEFAULT, "gdk_display_manager_set_default_display"));
    if (!open || !manager || !setDefault)
        return;
    for (int attempt = 0; attempt < 200; ++attempt) {
        if (void* display = open(nullptr)) {
            setDefault(manager(), display);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
#endif
}

} // namespace

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    if (GTEST_FLAG_GET(list_tests))
        return RUN_ALL_TESTS();

    OpenDisplayPatiently();
    wxApp::SetInstance(new wxApp);
    if (!wxEntryStart(argc, argv)) {
        std::fprintf(stderr, "cannot start wxWidgets (is DISPLAY set?)\n");
        return 1;
    }
    delete wxLog::SetActiveTarget(new wxLogStderr);
    wxSetAssertHandler(FailOnAssert);
    wxTheApp->CallOnInit();
    const int result = RUN_ALL_TESTS();
    wxTheApp->OnExit();
    wxEntryCleanup();
    return result;
}
