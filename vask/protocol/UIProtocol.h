#pragma once

#include <cstdint>
#include <memory>
#include <wx/string.h>

#include "holt/protocol/ui/UIBase.h"
#include "vask/port/TimeoutHandler.h"
#include "vask/protocol/UIFinish.h"

namespace Vask::Protocol::UI {

// The computer's client of the instrument's display: one request outstanding at
// a time, a 20 s reply time-out, reports to its owner through IUIFinish.
// Registers itself with the port when built and unregisters when destroyed; the
// port must outlive it. GUI thread only. Nothing throws.
//
// Return codes of the requests:
//   0  sent (QueryInfo, Begin, End: exactly one owner callback follows, possibly
//      from inside this call when the port could not send the request)
//   1  SetText/SetProgress/SendText/SendProgress only: the port did not start
//      the write (the state does not change)
//   2  refused: the client is not Ready (waiting, or Failed for good)
//   3  refused: no display element (none listed, or an index above 7)
class CUIProtocol : public Holt::Protocol::UI::CUIBase, public Vask::Port::CTimeoutHandler
{
public:
    enum EState
    {
        Ready,     // no request outstanding
        WaitInfo,  // CQryInfo sent (also after a refused CRpyInfo: every request is refused then)
        WaitBegin, // CReqBegin sent
        WaitEnd,   // CReqEnd sent
        Failed,    // given up for this client's life
    };

    static constexpr uint32_t kSendBufferSize = 4096;
    static constexpr uint32_t kMaxElements = 8;
    static constexpr size_t kMaxTextLength = 33;

    // `owner` is not owned and must outlive the client.
    CUIProtocol(Holt::Port::CPortBase* port, IUIFinish* owner);
    ~CUIProtocol();
    CUIProtocol(const CUIProtocol&) = delete;
    CUIProtocol& operator=(const CUIProtocol&) = delete;

    // Requests that expect a reply; each arms the time-out.
    int QueryInfo();
    int Begin();
    int End();

    // One-way: element 0. The text is cut to its first 33 characters, each sent
    // as one 8-bit character (Latin-1; others become '?').
    int SetText(const wxString& text);
    // One-way: element 0, percent 0 to 100; mode 1 when the element's param1 is above 1.
    int SetProgress(unsigned percent);
    // The same for element 0 to 7, without the check that any element was listed.
    int SendText(const wxString& text, unsigned element);
    int SendProgress(unsigned percent, unsigned element);

    EState GetState() const { return m_state; }
    unsigned GetElementCount() const { return m_count; }
    const ElementInfo* GetElements() const { return m_elements; }

    // The instrument's side of the protocol: nothing to do here.
    void OnReqProgress(const Holt::Protocol::UI::CReqProgress&) override { }
    void OnReqText(const Holt::Protocol::UI::CReqText&) override { }
    void OnQryInfo(const Holt::Protocol::UI::CQryInfo&) override { }
    void OnReqEnd(const Holt::Protocol::UI::CReqEnd&) override { }
    void OnReqBegin(const Holt::Protocol::UI::CReqBegin&) override { }

    void OnRpyInfo(const Holt::Protocol::UI::CRpyInfo& reply) override;
    void OnAckEnd(const Holt::Protocol::UI::CAckEnd& ack) override;
    void OnAckBegin(const Holt::Protocol::UI::CAckBegin& ack) override;

    // Outside Ready: Failed, and the awaited exchange is reported as failed.
    void OnError(const Holt::Port::CPortError* error) override;
    // Failed, and the awaited exchange is reported as failed.
    void OnTimeout() override;

private:
    int SendRequest(Holt::Port::CMsgBase& request, EState waiting);
    int SendOneWay(Holt::Port::CMsgBase& message);
    void GiveUp();

    IUIFinish* m_owner;
    std::unique_ptr<uint8_t[]> m_sendBuffer;
    EState m_state = Ready;
    bool m_awaiting = false; // the owner has yet to hear of the outstanding request
    unsigned m_count = 0;
    ElementInfo m_elements[kMaxElements];
};

} // namespace Vask::Protocol::UI
