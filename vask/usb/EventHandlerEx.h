#pragma once

#include <atomic>
#include <wx/event.h>

namespace Vask {

// An event handler that posts its events to a sink and keeps a chain of handlers in
// front of itself: the sink is both the target of PostEvent and the head of that chain
// (this handler itself while there is no sink). Events queued on the head travel down the
// next-handler links until one handles them without skipping.
class CEventHandlerEx : public wxEvtHandler
{
public:
    explicit CEventHandlerEx(int id);
    ~CEventHandlerEx() override;

    // GUI thread.
    void SetSink(wxEvtHandler* sink) { m_sink.store(sink); }
    wxEvtHandler* GetSink() const { return m_sink.load(); }
    int GetId() const { return m_id; }

    // GUI thread. Puts h at the head of the chain, in front of the current head.
    void PushHandler(wxEvtHandler* h);
    // GUI thread. Takes h out of the chain and clears its links; false (and nothing
    // changes) when h is not in it.
    bool RemoveHandler(wxEvtHandler* h);

    // Any thread. Stamps the event with this handler's id and queues a clone of it on the
    // head, to be handled on the GUI thread in posting order. The caller keeps its event.
    void PostEvent(wxEvent& event);

private:
    wxEvtHandler* Head() const;

    std::atomic<wxEvtHandler*> m_sink{nullptr};
    const int m_id;
};

} // namespace Vask
