#pragma once
// The instrument's side of the control protocol: its versions and protocol list for the
// firmware it runs, and reboots. Boot requests are ignored and serial numbers refused, as
// the real firmware does. Handlers run under the instrument's lock (RequestDesk.h).

#include "tools/ignoring_sides/IgnoringCtrl.h"
#include "tools/virtual_instrument/RequestDesk.h"

namespace VirtualOrbit {

class CCtrlSide final : public CDeskSide<IgnoringSides::CIgnoringCtrl>
{
public:
    CCtrlSide(CRequestDesk& desk, Holt::Port::CPortBase* port) : CDeskSide(desk, port) { }

    void OnQryVersion(const Holt::Protocol::Ctrl::CQryVersion& query) override;
    void OnQryProtocol(const Holt::Protocol::Ctrl::CQryProtocol& query) override;
    void OnQryVersionSpec(const Holt::Protocol::Ctrl::CQryVersionSpec& query) override;
    void OnReqReboot(const Holt::Protocol::Ctrl::CReqReboot& request) override;
    void OnReqBoot(const Holt::Protocol::Ctrl::CReqBoot& request) override;
    void OnReqSetSerial(const Holt::Protocol::Ctrl::CReqSetSerial& request) override;
};

} // namespace VirtualOrbit
