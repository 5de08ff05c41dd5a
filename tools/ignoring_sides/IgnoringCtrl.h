#pragma once
// A control-protocol side that ignores every message, both the computer's requests and the
// instrument's answers: a double derives from it and overrides what it handles. Registering
// and threads as for CCtrlBase.

#include "holt/protocol/ctrl/CtrlBase.h"

namespace IgnoringSides {

class CIgnoringCtrl : public Holt::Protocol::Ctrl::CCtrlBase
{
public:
    using CCtrlBase::CCtrlBase;
    virtual ~CIgnoringCtrl() = default;

    void OnReqSetSerial(const Holt::Protocol::Ctrl::CReqSetSerial&) override { }
    void OnQryVersionSpec(const Holt::Protocol::Ctrl::CQryVersionSpec&) override { }
    void OnReqBoot(const Holt::Protocol::Ctrl::CReqBoot&) override { }
    void OnReqReboot(const Holt::Protocol::Ctrl::CReqReboot&) override { }
    void OnQryProtocol(const Holt::Protocol::Ctrl::CQryProtocol&) override { }
    void OnQryVersion(const Holt::Protocol::Ctrl::CQryVersion&) override { }
    void OnAckSetSerial(const Holt::Protocol::Ctrl::CAckSetSerial&) override { }
    void OnRpyVersionSpec(const Holt::Protocol::Ctrl::CRpyVersionSpec&) override { }
    void OnRpyProtocol(const Holt::Protocol::Ctrl::CRpyProtocol&) override { }
    void OnRpyVersion(const Holt::Protocol::Ctrl::CRpyVersion&) override { }
};

} // namespace IgnoringSides
