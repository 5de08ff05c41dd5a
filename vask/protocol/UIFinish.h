#pragma once

#include <cstdint>

namespace Vask::Protocol::UI {

// One display element as the instrument listed it.
struct ElementInfo
{
    uint32_t kind = 0;   // 0: can show text
    uint32_t param1 = 0; // above 1: progress goes in mode 1
    uint32_t param2 = 0; // the instrument's
};

// How the display client reports each finished exchange to its owner. Called on
// the GUI thread from inside the client's reply handlers, its time-out or its
// port-error handling, always after the client has taken its new state, so the
// owner may issue the next request from inside the call. The owner must not
// delete the client from inside a call.
class IUIFinish
{
public:
    // CReqBegin answered; failed when the instrument refused, or when the client
    // gave up waiting (time-out, port error, request not sent).
    virtual void AfterUIBegin(bool failed) = 0;
    // CReqEnd answered; failed as above.
    virtual void AfterUIEnd(bool failed) = 0;
    // CQryInfo answered. On success the stored element list (count up to 8);
    // when refused or given up, failed is true and count 0. `elements` stays
    // valid while the client lives.
    virtual void OnInfoRecevied(bool failed, unsigned count, const ElementInfo* elements) = 0;

protected:
    ~IUIFinish() = default;
};

} // namespace Vask::Protocol::UI
