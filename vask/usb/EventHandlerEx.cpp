#include "vask/usb/EventHandlerEx.h"

#include <wx/window.h>

namespace Vask {

namespace {

// Windows take no part in the toolkit's handler links (they refuse them); a window may
// only end a chain.
void SetPrevious(wxEvtHandler* h, wxEvtHandler* previous)
{
    if (h && !dynamic_cast<wxWindow*>(h))
        h->SetPreviousHandler(previous);
}

} // namespace

CEventHandlerEx::CEventHandlerEx(int id) : m_id(id) { }

CEventHandlerEx::~CEventHandlerEx()
{
    // The base would unlink this handler from its neighbours, a window among them.
    SetNextHandler(nullptr);
    SetPreviousHandler(nullptr);
}

wxEvtHandler* CEventHandlerEx::Head() const
{
    wxEvtHandler* sink = m_sink.load();
    return sink ? sink : const_cast<CEventHandlerEx*>(this);
}

void CEventHandlerEx::PushHandler(wxEvtHandler* h)
{
    wxEvtHandler* head = Head();
    h->SetNextHandler(head);
    SetPrevious(head, h);
    m_sink.store(h);
}

bool CEventHandlerEx::RemoveHandler(wxEvtHandler* h)
{
    wxEvtHandler* previous = nullptr;
    for (wxEvtHandler* at = Head(); at; previous = at, at = at->GetNextHandler()) {
        if (at != h)
            continue;
        wxEvtHandler* next = h->GetNextHandler();
        if (previous)
            previous->SetNextHandler(next);
        else
            m_sink.store(next);
        SetPrevious(next, previous);
        h->SetNextHandler(nullptr);
        SetPrevious(h, nullptr);
        return true;
    }
    return false;
}

void CEventHandlerEx::PostEvent(wxEvent& event)
{
    event.SetId(m_id);
    Head()->QueueEvent(event.Clone());
}

} // namespace Vask
