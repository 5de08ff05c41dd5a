// Hidden windows inside a real wxWidgets application: messages, broadcasts, the foreground.
#include "platform/Windows.h"
#include "tests/support/TempBus.h"
#include "tests/support/WxTestSupport.h"
#include "tools/virtual_device/VirtualDevice.h"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <thread>
#include <vector>
#include <wx/frame.h>
#include <wx/image.h>
#include <wx/mstream.h>
#include <wx/thread.h>

using namespace std::chrono_literals;

namespace {

// One call of the window procedure, with the thread it ran on, so that tests can check delivery
// after the fact.
struct Received
{
    HWND window;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    bool onGuiThread;
};

// Guards g_received, which the window procedure appends to and the tests read through Messages.
std::mutex g_lock;
std::vector<Received> g_received;

// Records the message, then leaves the handling to the default. The inner scope frees the lock
// first: DefWindowProcA can send further messages into this procedure, and a std::mutex locked
// again by its own thread would deadlock.
LRESULT Procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    {
        std::lock_guard lock(g_lock);
        g_received.push_back({window, message, wParam, lParam, wxThread::IsMain()});
    }
    return DefWindowProcA(window, message, wParam, lParam);
}

// Returns copies in order of arrival, so callers walk the result without the lock while new
// messages may still come in.
std::vector<Received> Messages(UINT message)
{
    std::lock_guard lock(g_lock);
    std::vector<Received> out;
    for (const auto& r : g_received)
        if (r.message == message)
            out.push_back(r);
    return out;
}

class HiddenWindow : public ::testing::Test
{
protected:
    void SetUp() override
    {
        {
            // Emptied before the window is made, so that its creation messages count for this test
            // and those of earlier tests do not.
            std::lock_guard lock(g_lock);
            g_received.clear();
        }
        WNDCLASSA wc{};
        wc.style = CS_HREDRAW | CS_VREDRAW;
        wc.lpfnWndProc = Procedure;
        wc.lpszClassName = "USBEventWindow";
        RegisterClassA(&wc); // once per process; later tests find it registered
        window = CreateWindowExA(0, "USBEventWindow", "NULL", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT,
                                 CW_USEDEFAULT, 200, 150, nullptr, nullptr, nullptr, nullptr);
        ASSERT_NE(window, nullptr);
    }
    // The fixture's members outlive TearDown, so the bus folder is still there while the window
    // goes. A test may have destroyed the window itself, hence the check.
    void TearDown() override
    {
        if (IsWindow(window))
            DestroyWindow(window);
    }

    CTempBus bus; // before the window: its watcher takes the folder when the first window comes
    HWND window = nullptr;
};

// From WM_USER up, numbers are private to a window class, so no system message is mistaken for
// this one.
constexpr UINT kReadNext = WM_USER + 1;

} // namespace

TEST_F(HiddenWindow, ProceduresRunOnTheGuiThreadInPostingOrder)
{
    // Creation messages are sent inside CreateWindowExA, not queued, so they are recorded before
    // any message loop runs.
    EXPECT_EQ(Messages(WM_NCCREATE).size(), 1u);
    EXPECT_EQ(Messages(WM_CREATE).size(), 1u);
    WNDCLASSA again{};
    again.lpfnWndProc = Procedure;
    // Class names compare without regard to case, so this spelling meets the class SetUp
    // registered.
    again.lpszClassName = "usbeventwindow";
    EXPECT_EQ(RegisterClassA(&again), 0);
    EXPECT_EQ(GetLastError(), ERROR_CLASS_ALREADY_EXISTS);

    constexpr int kPerThread = 200;
    std::vector<std::thread> posters;
    // Each message carries its thread in wParam and its index in lParam; two threads make 400
    // messages.
    for (int t = 0; t < 2; ++t)
        posters.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i)
                ASSERT_TRUE(PostMessageA(window, kReadNext, WPARAM(t), LPARAM(i)));
        });
    for (auto& p : posters)
        p.join();
    ASSERT_TRUE(TestSupport::RunUntil([] { return Messages(kReadNext).size() == 2 * kPerThread; }));
    // Holds the index expected next from each thread. The threads may interleave: (0,0), (1,0),
    // (0,1) passes, but (0,1) ahead of (0,0) fails.
    int next[2] = {0, 0};
    for (const auto& r : Messages(kReadNext)) {
        EXPECT_TRUE(r.onGuiThread);
        EXPECT_EQ(r.window, window);
        EXPECT_EQ(r.lParam, next[r.wParam]++) << "messages of one thread keep their order";
    }
}

TEST_F(HiddenWindow, MessagesStillQueuedForADestroyedWindowAreDropped)
{
    ASSERT_TRUE(PostMessageA(window, kReadNext, 1, 2));
    ASSERT_TRUE(DestroyWindow(window));
    // Both arrive during DestroyWindow itself, so no wait is needed.
    EXPECT_EQ(Messages(WM_DESTROY).size(), 1u);
    EXPECT_EQ(Messages(WM_NCDESTROY).size(), 1u);
    // Gives the queued message time to be delivered wrongly; without this the emptiness check
    // would prove nothing.
    TestSupport::RunFor(100ms);
    EXPECT_TRUE(Messages(kReadNext).empty());
    EXPECT_FALSE(PostMessageA(window, kReadNext, 1, 2));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
    EXPECT_FALSE(DestroyWindow(window));
}

TEST_F(HiddenWindow, BusChangesBroadcastDeviceChange)
{
    VUsb::CVirtualDevice device(kControlClass, "K3-000001", {}, bus.Folder());
    ASSERT_TRUE(device.Plug());
    ASSERT_TRUE(TestSupport::RunUntil([] { return !Messages(WM_DEVICECHANGE).empty(); }));
    // This snapshot's size is the baseline: the unplugging has to add at least one message to it.
    const auto arrival = Messages(WM_DEVICECHANGE);
    EXPECT_TRUE(arrival[0].onGuiThread);
    EXPECT_EQ(arrival[0].wParam, DBT_DEVNODES_CHANGED);
    device.Unplug();
    ASSERT_TRUE(TestSupport::RunUntil([&] { return Messages(WM_DEVICECHANGE).size() > arrival.size(); }));

    // Files that are not device nodes change nothing.
    const std::size_t before = Messages(WM_DEVICECHANGE).size();
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // wait starts.
    std::ofstream(bus.Folder() + "/notes.txt") << "x";
    TestSupport::RunFor(300ms);
    EXPECT_EQ(Messages(WM_DEVICECHANGE).size(), before);
}

TEST(Foreground, RaisesAToolkitWindowByItsNativeHandle)
{
    auto* frame = new wxFrame(nullptr, wxID_ANY, "front");
    frame->Show();
    EXPECT_TRUE(SetForegroundWindow(reinterpret_cast<HWND>(frame->GetHandle())));
    EXPECT_FALSE(SetForegroundWindow(reinterpret_cast<HWND>(0x1234)));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
    frame->Destroy();
    // Destroy defers deleting a top-level frame to the event loop, which therefore has to run once
    // more.
    TestSupport::RunFor(50ms);
}

// The icon drawn at build time holds 16, 32 and 48 pixel images at 4, 8 and 32 bits.
TEST(Icon, AllNineImagesLoadWithTransparentCornersAndAWhiteRing)
{
    // Loading needs the ICO handler; wxImage takes ownership of the one added here.
    if (!wxImage::FindHandler(wxBITMAP_TYPE_ICO))
        wxImage::AddHandler(new wxICOHandler);
    std::ifstream file(ORBIT_TEST_ICON, std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    wxMemoryInputStream count(bytes.data(), bytes.size());
    ASSERT_EQ(wxImage::GetImageCount(count, wxBITMAP_TYPE_ICO), 9);
    std::vector<int> sizes;
    for (int i = 0; i < 9; ++i) {
        // Reading moves the stream's position, so each image gets a fresh stream from the start of
        // the file.
        wxMemoryInputStream stream(bytes.data(), bytes.size());
        wxImage image;
        ASSERT_TRUE(image.LoadFile(stream, wxBITMAP_TYPE_ICO, i));
        const int s = image.GetWidth();
        sizes.push_back(s);
        EXPECT_EQ(image.GetHeight(), s);
        EXPECT_TRUE(image.HasAlpha() || image.HasMask());
        // Transparency may come as an alpha channel or as a mask; an alpha below half counts as
        // clear.
        const bool cornerClear = image.HasAlpha() ? image.GetAlpha(0, 0) < 128 : image.IsTransparent(0, 0);
        EXPECT_TRUE(cornerClear) << "image " << i;
        // On the ring, straight right of the centre.
        const int x = s / 2 + int(s * 0.305), y = s / 2;
        // For 16 pixels the point is (12, 8), as int(4.88) is 4; for 32 it is (25, 16), for 48
        // (38, 24).
        EXPECT_GT(image.GetRed(x, y), 200) << "image " << i;
        EXPECT_GT(image.GetGreen(x, y), 200) << "image " << i;
    }
    // Sorted so that the order of images within the file does not matter.
    std::sort(sizes.begin(), sizes.end());
    EXPECT_EQ(sizes, (std::vector<int>{16, 16, 16, 32, 32, 32, 48, 48, 48}));
}
