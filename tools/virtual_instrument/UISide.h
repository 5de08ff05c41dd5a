#pragma once
// The instrument's side of the display protocol, spoken in update mode: one text element of
// 16 characters on 2 lines, held by the computer between its begin and end. Text and
// progress that do not fit are ignored. Handlers run under the instrument's lock
// (RequestDesk.h).

#include "tools/ignoring_sides/IgnoringUI.h"
#include "tools/virtual_instrument/RequestDesk.h"

namespace VirtualOrbit {

class CUISide final : public CDeskSide<IgnoringSides::CIgnoringUI>
{
public:
    CUISide(CRequestDesk& desk, Holt::Port::CPortBase* port) : CDeskSide(desk, port) { }

    void OnQryInfo(const Holt::Protocol::UI::CQryInfo& query) override;
    void OnReqBegin(const Holt::Protocol::UI::CReqBegin& request) override;
    void OnReqEnd(const Holt::Protocol::UI::CReqEnd& request) override;
    void OnReqText(const Holt::Protocol::UI::CReqText& request) override;
    void OnReqProgress(const Holt::Protocol::UI::CReqProgress& request) override;
};

} // namespace VirtualOrbit
