#pragma once
// An image-transfer side that ignores every message, both the computer's requests and the
// instrument's answers: a double derives from it and overrides what it handles. Registering
// and threads as for CITBase; it speaks the image transfer's version unless told otherwise.

#include <cstdint>

#include "holt/protocol/it/ITBase.h"

namespace IgnoringSides {

class CIgnoringIT : public Holt::Protocol::IT::CITBase
{
public:
    explicit CIgnoringIT(Holt::Port::CPortBase* port, uint32_t version = kClientVersion)
        : CITBase(port, version)
    { }
    virtual ~CIgnoringIT() = default;

    void OnReqUpdRefChecksum(const Holt::Protocol::IT::CReqUpdRefChecksum&) override { }
    void OnReqChecksum(const Holt::Protocol::IT::CReqChecksum&) override { }
    void OnReqMemWrite(const Holt::Protocol::IT::CReqMemWrite&) override { }
    void OnReqMemDump(const Holt::Protocol::IT::CReqMemDump&) override { }
    void OnReqReset(const Holt::Protocol::IT::CReqReset&) override { }
    void OnReqErase(const Holt::Protocol::IT::CReqErase&) override { }
    void OnReqXfrEnd(const Holt::Protocol::IT::CReqXfrEnd&) override { }
    void OnReqXfrData(const Holt::Protocol::IT::CReqXfrData&) override { }
    void OnReqXfrBegin(const Holt::Protocol::IT::CReqXfrBegin&) override { }
    void OnQryInfo(const Holt::Protocol::IT::CQryInfo&) override { }
    void OnAckUpdRefChecksum(const Holt::Protocol::IT::CAckUpdRefChecksum&) override { }
    void OnRpyChecksum(const Holt::Protocol::IT::CRpyChecksum&) override { }
    void OnAckMemWrite(const Holt::Protocol::IT::CAckMemWrite&) override { }
    void OnAckMemDump(const Holt::Protocol::IT::CAckMemDump&) override { }
    void OnAckReset(const Holt::Protocol::IT::CAckReset&) override { }
    void OnAckErase(const Holt::Protocol::IT::CAckErase&) override { }
    void OnAckXfrEnd(const Holt::Protocol::IT::CAckXfrEnd&) override { }
    void OnAckXfrData(const Holt::Protocol::IT::CAckXfrData&) override { }
    void OnAckXfrBegin(const Holt::Protocol::IT::CAckXfrBegin&) override { }
    void OnRpyInfo(const Holt::Protocol::IT::CRpyInfo&) override { }
};

} // namespace IgnoringSides
