// Results and their texts, the USB exception, the event classes and the handler chain.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>
#include <wx/frame.h>

#include "platform/Windows.h"
#include "tests/support/WxTestSupport.h"
#include "vask/usb/EventHandlerEx.h"
#include "vask/usb/USBEvents.h"
#include "vask/usb/USBException.h"
#include "vask/usb/USBResult.h"

namespace {

using Vask::USB::CEvent;
using Vask::USB::CIOEvent;
using Vask::USB::CResultEvent;

struct TextCase
{
    // Printed when the case fails, to tell the table's rows apart.
    const char* what;
    CUSBResult result;
    const char* text;
};

// Some codes take the system's text after the colon and others ignore the system error: "in use"
// carries ERROR_ACCESS_DENIED, yet its text stays fixed. Codes without a name, inside the range or
// above it, share one text.
const TextCase kTexts[] = {
    {"success", {ResultSuccess, 0}, "Success"},
    {"open failure with system text",
     {ResultOpenFailed, ERROR_FILE_NOT_FOUND},
     "Unable to open device: The system cannot find the file specified."},
    {"in use has no system text",
     {ResultDeviceInUse, ERROR_ACCESS_DENIED},
     "Device already opened by another application"},
    {"read pending", {ResultReadPending, 0}, "Unable to start an async bulk read: A read already sent out"},
    {"bulk read failure",
     {ResultBulkReadFailed, ERROR_DEVICE_NOT_CONNECTED},
     "Bulk pipe read failed: The device is not connected."},
    {"bulk write failure",
     {ResultBulkWriteFailed, ERROR_SEM_TIMEOUT},
     "Bulk pipe write failed: The semaphore timeout period has expired."},
    {"unknown system error leaves the place empty",
     {ResultInterruptReadFailed, 99999},
     "Interrupt pipe read failed: "},
    {"cancelled reads and writes", {ResultBulkWriteCancelled, 0}, "Bulk pipe write cancelled"},
    {"no matching overlapped", {ResultNoMatchingOverlapped, 0}, "No matching overlapped structure"},
    {"wait failure",
     {ResultWaitFailed, ERROR_INVALID_HANDLE},
     "WaitForMultiple failed: The handle is invalid."},
    {"completion port",
     {ResultCompletionPortFailed, ERROR_INVALID_PARAMETER},
     "Unable to create IOCompletionPort: The parameter is incorrect."},
    {"code 20 has no name", {20, 0}, "Unknown result"},
    {"code 32 has no name", {32, 0}, "Unknown result"},
    {"unknown error", {ResultUnknownError, 0}, "Unknown error"},
    {"unset", {ResultUnset, 0}, "Unknown result"},
    {"above unset", {35, 0}, "Unknown result"},
};

// The table carries Windows' English system texts, as our implementation elsewhere does. On
// Windows the text after the colon is the running system's own (Wine words some differently).
std::string Expected(const TextCase& c)
{
    std::string text = c.text;
#ifdef _WIN32
    const size_t colon = text.find(": ");
    // Only a text with a colon and a closing full stop has system words to replace. "Unable to
    // start an async bulk read: A read already sent out" has no full stop and "Interrupt pipe read
    // failed: " ends in a space, so both stay as in the table.
    if (colon != std::string::npos && !text.empty() && text.back() == '.') {
        LPSTR system = nullptr;
        // With ALLOCATE_BUFFER the call allocates the text and stores its address through the cast
        // pointer; LocalFree below releases it. IGNORE_INSERTS leaves placeholders in the message
        // alone, as no arguments are given.
        FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                           FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, c.result.systemError, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
                       reinterpret_cast<LPSTR>(&system), 0, nullptr);
        std::string words = system ? system : "";
        LocalFree(system);
        // System messages end in a line break, which the expected text does not have.
        while (!words.empty() && (words.back() == '\n' || words.back() == '\r' || words.back() == ' '))
            words.pop_back();
        // The 2 keeps the colon and the space, so "Bulk pipe read failed: " stays and only the
        // words after it change.
        text = text.substr(0, colon + 2) + words;
    }
#endif
    return text;
}

TEST(USBResultTest, TextsFollowTheCodeTable)
{
    for (const auto& c : kTexts)
        EXPECT_EQ(ResultText(c.result).ToStdString(), Expected(c)) << c.what;
}

TEST(USBResultTest, ExceptionCarriesItsResultByValue)
{
    try {
        throw Vask::USB::XUSBException({ResultBulkWriteFailed, ERROR_GEN_FAILURE});
    } catch (const std::exception& e) {
        // Caught by its standard base class, as general code would do; the pointer cast gives null
        // instead of throwing if the type is wrong.
        const auto* usb = dynamic_cast<const Vask::USB::XUSBException*>(&e);
        ASSERT_NE(usb, nullptr);
        const Vask::USB::XUSBException copy = *usb;
        EXPECT_EQ(copy.GetResult(), (CUSBResult{ResultBulkWriteFailed, ERROR_GEN_FAILURE}));
    }
}

// Records what reaches it, and skips it on when asked to.
class CSink : public wxEvtHandler
{
public:
    // The pass flag affects arrival events only; stream errors and finished reads always end at
    // this sink.
    explicit CSink(std::string name, bool pass = false) : m_name(std::move(name)), m_pass(pass)
    {
        Bind(EVT_USB_DEVICE_ARRIVED, &CSink::OnEvent, this);
        Bind(EVT_USB_STREAM_ERROR, &CSink::OnResult, this);
        Bind(EVT_USB_READ_DONE, &CSink::OnIO, this);
    }

    void OnEvent(CEvent& e)
    {
        seen->push_back(m_name + " " + std::to_string(e.GetValue()) + " id " + std::to_string(e.GetId()));
        // Skip(true) lets the search go on to the next handler in the chain, while Skip(false)
        // ends it here.
        e.Skip(m_pass);
    }
    void OnResult(CResultEvent& e)
    {
        results.push_back(e.GetResult());
        texts.push_back(ResultText(e.GetResult()).ToStdString());
    }
    void OnIO(CIOEvent& e)
    {
        // Null data gives an empty vector whatever the length says, so nothing is read through the
        // null pointer. A null buffer with length 5 is recorded as no bytes, length 5 and hadData
        // false.
        data.emplace_back(e.GetData(), e.GetData() + (e.GetData() ? e.GetLength() : 0));
        lengths.push_back(e.GetLength());
        hadData.push_back(e.GetData() != nullptr);
    }

    // Points to the sink's own list until a test aims several sinks at one shared list, which then
    // shows the order in which they were reached.
    std::vector<std::string>* seen = &ownSeen;
    std::vector<std::string> ownSeen;
    std::vector<CUSBResult> results;
    std::vector<std::string> texts;
    std::vector<std::vector<uint8_t>> data;
    std::vector<uint32_t> lengths;
    std::vector<bool> hadData;

private:
    std::string m_name;
    bool m_pass;
};

TEST(USBEventsTest, ResultEventPostedWithoutResultCarriesUnset)
{
    CSink sink("sink");
    Vask::CEventHandlerEx poster(7);
    poster.SetSink(&sink);
    // No result is set on purpose: the event must arrive as unset and not look like success, which
    // is code 0 with its own text.
    CResultEvent event(EVT_USB_STREAM_ERROR, 3, 0);
    poster.PostEvent(event);
    ASSERT_TRUE(TestSupport::RunUntil([&] { return !sink.results.empty(); }));
    EXPECT_EQ(sink.results[0].code, ResultUnset);
    EXPECT_EQ(sink.texts[0], "Unknown result");
}

TEST(USBEventsTest, DataIsCopiedIntoEveryClone)
{
    CSink sink("sink");
    Vask::CEventHandlerEx poster(1);
    poster.SetSink(&sink);
    {
        std::vector<uint8_t> bytes = {1, 2, 3, 4};
        CIOEvent event(EVT_USB_READ_DONE, 0, 0);
        event.SetData(bytes.data(), uint32_t(bytes.size()));
        // Queues a clone, as the event itself is gone at the end of this block, before the loop
        // delivers anything.
        poster.PostEvent(event);
        bytes.assign(4, 0xEE); // the poster's buffer is reused at once
        // Changing the original after posting must not reach the queued clone: the sink still has
        // to get 1, 2, 3, 4 and not two bytes of 0xEE.
        event.SetData(bytes.data(), 2);
    }
    CIOEvent none(EVT_USB_READ_DONE, 0, 0);
    // A length without data is kept, so a handler must test the pointer and not the length before
    // it reads.
    none.SetData(nullptr, 5);
    EXPECT_EQ(none.GetData(), nullptr);
    EXPECT_EQ(none.GetLength(), 5u);
    poster.PostEvent(none);

    ASSERT_TRUE(TestSupport::RunUntil([&] { return sink.data.size() == 2; }));
    EXPECT_EQ(sink.data[0], (std::vector<uint8_t>{1, 2, 3, 4}));
    EXPECT_FALSE(sink.hadData[1]);
    EXPECT_EQ(sink.lengths[1], 5u);
}

TEST(USBEventsTest, CloneKeepsEveryField)
{
    CIOEvent event(EVT_USB_READ_DONE, 9, 4);
    const uint8_t bytes[] = {7, 8};
    event.SetData(bytes, 2);
    event.SetContext(0xABCD);
    event.SetTransferId(42);
    event.SetResult({ResultBulkReadFailed, 31});
    std::unique_ptr<wxEvent> clone(event.Clone());
    // Clone returns a plain wxEvent pointer, which the caller owns; the cast shows that the copy
    // is still a full CIOEvent.
    auto* io = dynamic_cast<CIOEvent*>(clone.get());
    ASSERT_NE(io, nullptr);
    EXPECT_EQ(io->GetValue(), 9);
    EXPECT_EQ(io->GetId(), 4);
    EXPECT_EQ(io->GetContext(), 0xABCDu);
    EXPECT_EQ(io->GetTransferId(), 42);
    EXPECT_EQ(io->GetResult(), (CUSBResult{ResultBulkReadFailed, 31}));
    ASSERT_NE(io->GetData(), nullptr);
    // The clone has a buffer of its own, so either event can go first without harming the other.
    EXPECT_NE(io->GetData(), event.GetData());
    EXPECT_EQ(io->GetData()[1], 8);
}

TEST(EventHandlerExTest, PushedHandlersChainInFrontOfTheOldHead)
{
    std::vector<std::string> seen;
    CSink dialog("dialog"), a("A", true), b("B", true);
    dialog.seen = a.seen = b.seen = &seen;
    Vask::CEventHandlerEx factory(-1);
    factory.SetSink(&dialog);
    // Each push goes in front of the current head: first A, dialog, then B, A, dialog.
    factory.PushHandler(&a);
    factory.PushHandler(&b);
    EXPECT_EQ(factory.GetSink(), &b);
    EXPECT_EQ(b.GetNextHandler(), &a);
    EXPECT_EQ(a.GetNextHandler(), &dialog);

    CEvent event(EVT_USB_DEVICE_ARRIVED, 2, 0);
    factory.PostEvent(event);
    ASSERT_TRUE(TestSupport::RunUntil([&] { return seen.size() == 3; }));
    // The event was made with id 0 but arrives with -1, the id given to the posting handler's
    // constructor.
    EXPECT_EQ(seen, (std::vector<std::string>{"B 2 id -1", "A 2 id -1", "dialog 2 id -1"}));

    // Taking A out of the middle joins B to the dialog and clears both of A's links.
    EXPECT_TRUE(factory.RemoveHandler(&a));
    EXPECT_EQ(b.GetNextHandler(), &dialog);
    EXPECT_EQ(a.GetNextHandler(), nullptr);
    EXPECT_EQ(a.GetPreviousHandler(), nullptr);
    // B is the head, so here the sink itself has to move on to the next handler.
    EXPECT_TRUE(factory.RemoveHandler(&b));
    EXPECT_EQ(factory.GetSink(), &dialog);
}

TEST(EventHandlerExTest, RemovingAHandlerNeverPushedChangesNothing)
{
    CSink dialog("dialog"), a("A"), stranger("S");
    Vask::CEventHandlerEx factory(-1);
    factory.SetSink(&dialog);
    factory.PushHandler(&a);
    // The false result tells the caller that the handler was not in the chain; head and links stay
    // as they were.
    EXPECT_FALSE(factory.RemoveHandler(&stranger));
    EXPECT_EQ(factory.GetSink(), &a);
    EXPECT_EQ(a.GetNextHandler(), &dialog);
    // Unlinks the sink while all the handlers still exist, before the locals are destroyed.
    factory.RemoveHandler(&a);
}

TEST(EventHandlerExTest, HandlerWithoutSinkPostsToItselfAndHeadsItsOwnChain)
{
    std::vector<std::string> seen;
    CSink a("A", true);
    a.seen = &seen;
    Vask::CEventHandlerEx poster(5);
    poster.PushHandler(&a);
    // With no sink set, the handler is its own end of the chain, so a pushed handler gets the
    // poster as its next one.
    EXPECT_EQ(a.GetNextHandler(), &poster);
    CEvent event(EVT_USB_DEVICE_ARRIVED, 1, 0);
    poster.PostEvent(event);
    ASSERT_TRUE(TestSupport::RunUntil([&] { return !seen.empty(); }));
    EXPECT_EQ(seen[0], "A 1 id 5");
    EXPECT_TRUE(poster.RemoveHandler(&a));
    EXPECT_EQ(poster.GetSink(), &poster);
}

// A window ends the chain (the dialog) but takes no part in the toolkit's handler links.
class CWindowSink : public wxFrame
{
public:
    CWindowSink() : wxFrame(nullptr, wxID_ANY, "sink")
    {
        Bind(EVT_USB_DEVICE_ARRIVED, [this](CEvent& e) { seen.push_back(e.GetValue()); });
    }
    std::vector<int> seen;
};

TEST(EventHandlerExTest, WindowAtTheEndOfTheChainIsReachedAndLeftUnlinked)
{
    // Made with new because Destroy deletes the window itself; a frame on the stack would be
    // deleted twice.
    auto* dialog = new CWindowSink;
    CSink a("A", true);
    {
        // The inner block ends the factory's life before the window it points to is destroyed.
        Vask::CEventHandlerEx factory(-1);
        factory.SetSink(dialog);
        factory.PushHandler(&a);
        CEvent event(EVT_USB_DEVICE_ARRIVED, 6, 0);
        factory.PostEvent(event);
        ASSERT_TRUE(TestSupport::RunUntil([&] { return !dialog->seen.empty(); }));
        EXPECT_EQ(dialog->seen[0], 6);
        EXPECT_TRUE(factory.RemoveHandler(&a));
        EXPECT_EQ(factory.GetSink(), dialog);
    }
    dialog->Destroy();
}

TEST(EventHandlerExTest, EventsPostedFromManyThreadsArriveInEachThreadsOrder)
{
    CSink sink("sink");
    Vask::CEventHandlerEx poster(0);
    poster.SetSink(&sink);
    constexpr int kThreads = 4, kEach = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                CIOEvent event(EVT_USB_READ_DONE, uint8_t(t), 0);
                // Each event carries its thread and its place in that thread's sequence; 200
                // events per thread keep the place within one byte.
                const uint8_t bytes[2] = {uint8_t(t), uint8_t(i)};
                event.SetData(bytes, 2);
                poster.PostEvent(event);
            }
        });
    // The loop has not run yet, so all 800 events are queued first. They are then delivered on
    // this thread, and the sink's lists need no lock.
    for (auto& t : threads)
        t.join();
    ASSERT_TRUE(TestSupport::RunUntil([&] { return sink.data.size() == kThreads * kEach; }));
    std::vector<int> next(kThreads, 0);
    for (const auto& d : sink.data) {
        ASSERT_EQ(d.size(), 2u);
        // Threads may mix freely, but each one's numbers must come as 0, 1, 2 and so on. If thread
        // 2 has delivered 0 and 1, next[2] is 2 and its next event must carry 2.
        EXPECT_EQ(d[1], next[d[0]]++);
    }
}

} // namespace
