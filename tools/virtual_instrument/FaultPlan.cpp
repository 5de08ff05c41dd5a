/*
 * Decides what faults do to one request and builds the transfers that answer it. Next counts the
 * request and folds the matching faults into a plan; AnswerTransfers applies the plan's noise and
 * damage to the finished replies. The counts by name are the only state kept between calls, so
 * Next must run exactly once per request.
 */
#include "tools/virtual_instrument/FaultPlan.h"

#include "holt/port/PortUSBBase.h"
#include "holt/port/UsbFrame.h"
#include "tools/virtual_instrument/RequestNames.h"

namespace VirtualOrbit {

using Bytes = std::vector<uint8_t>;

namespace {

void PutBig32(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

// A well-formed frame for protocol slot 0, which no client occupies: noise the host drains.
// Its message id is its place in the flood, its 32 body bytes count up from there.
Bytes FillerFrame(uint32_t sequence)
{
    constexpr uint32_t kUnusedSlot = 0;
    Bytes body(32);
    for (std::size_t i = 0; i < body.size(); ++i)
        body[i] = uint8_t(Holt::Port::CPortUSBBase::kHeaderSize + i + sequence);
    return Holt::Port::BuildUsbFrame(kUnusedSlot, 0, sequence, body);
}

// Bytes that are no frame: the length field disagrees with the transfer.
Bytes GarbageTransfer()
{
    Bytes junk(40);
    // A fixed seed makes the junk the same on every call. It must not be zero, which these shifts
    // would keep at zero.
    uint32_t x = 0x9E3779B9;
    for (auto& b : junk) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = uint8_t(x);
    }
    PutBig32(&junk[0], 0xDEADBEEF);
    return junk;
}

} // namespace

CRequestPlan CFaultPlan::Next(const std::string& name, const std::vector<CRequestFault>& faults)
{
    CRequestPlan r;
    // A new name starts at 0, so its first request is occurrence 1. It counts even when no fault
    // matches.
    r.occurrence = ++m_seen[name];
    for (const CRequestFault& f : faults) {
        // Counts are per name, so "*:2" hits the second request of each name.
        if ((f.request != "*" && f.request != name) || (f.occurrence != 0 && f.occurrence != r.occurrence))
            continue;
        switch (f.action) {
        case EFaultAction::NoReply:
            r.noReply = true;
            break;
        case EFaultAction::Refuse:
            if (CanBeRefused(name))
                r.refusal = f.value ? f.value : uint32_t(RESULT_INJECTED);
            break;
        case EFaultAction::Delay:
            // Delays add up: "*=100" and "ReqReboot:2=500" hold the second ReqReboot for 600 ms.
            r.delay += Milliseconds(f.value);
            break;
        case EFaultAction::BadCrc:
            r.badCrc = true;
            break;
        case EFaultAction::BadLength:
            r.badLength = true;
            break;
        case EFaultAction::Garbage:
            r.garbage = true;
            break;
        case EFaultAction::Flood:
            r.flood += f.value;
            break;
        case EFaultAction::Unplug:
            r.unplugFor = f.value;
            break;
        case EFaultAction::StallOut:
            r.bulk = VUsb::BulkOutReply::Hold();
            break;
        case EFaultAction::FailOut:
            r.bulk = VUsb::BulkOutReply::Fail();
            break;
        case EFaultAction::HaltIn:
        case EFaultAction::TransactionError:
        case EFaultAction::Babble:
        case EFaultAction::HaltInterrupt:
            // One field for all four, so the last match wins.
            r.usb = f.action;
            break;
        }
    }
    return r;
}

std::vector<Bytes> AnswerTransfers(const CRequestPlan& plan, std::vector<Bytes> replies)
{
    std::vector<Bytes> transfers;
    for (uint32_t i = 0; i < plan.flood; ++i)
        transfers.push_back(FillerFrame(i));
    if (plan.garbage)
        transfers.push_back(GarbageTransfer());
    // Flood and garbage go out even when the reply is withheld.
    if (plan.noReply)
        return transfers;
    for (Bytes& reply : replies) {
        // Flipping every bit guarantees a different last byte; the reply must not be empty.
        if (plan.badCrc)
            reply.back() ^= 0xFF;
        // Overwrites the first four bytes: a reply of 44 bytes claims 45.
        if (plan.badLength)
            PutBig32(reply.data(), uint32_t(reply.size() + 1));
        transfers.push_back(std::move(reply));
    }
    return transfers;
}

} // namespace VirtualOrbit
