#pragma once
// A display-protocol side that ignores every message, both the computer's requests and the
// instrument's answers: a double derives from it and overrides what it handles. Registering
// and threads as for CUIBase.

#include "holt/protocol/ui/UIBase.h"

namespace IgnoringSides {

class CIgnoringUI : public Holt::Protocol::UI::CUIBase
{
public:
    using CUIBase::CUIBase;
    virtual ~CIgnoringUI() = default;

    void OnReqProgress(const Holt::Protocol::UI::CReqProgress&) override { }
    void OnReqText(const Holt::Protocol::UI::CReqText&) override { }
    void OnQryInfo(const Holt::Protocol::UI::CQryInfo&) override { }
    void OnReqEnd(const Holt::Protocol::UI::CReqEnd&) override { }
    void OnReqBegin(const Holt::Protocol::UI::CReqBegin&) override { }
    void OnRpyInfo(const Holt::Protocol::UI::CRpyInfo&) override { }
    void OnAckEnd(const Holt::Protocol::UI::CAckEnd&) override { }
    void OnAckBegin(const Holt::Protocol::UI::CAckBegin&) override { }
};

} // namespace IgnoringSides
