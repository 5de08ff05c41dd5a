// Arbitrary payloads for every control and image-transfer message, in both
// forms and all versions: the decoders must stay inside the frame, and data they
// hand out must lie in it (the handlers read all of it).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "holt/protocol/ctrl/CtrlBase.h"
#include "holt/protocol/it/ITBase.h"
#include "holt/protocol/tests/FrameTestSupport.h"
#include "tools/ignoring_sides/IgnoringCtrl.h"
#include "tools/ignoring_sides/IgnoringIT.h"

using namespace Holt::Protocol;

namespace {

// Bounds of the frame being delivered, set by the fuzz entry before the port runs any handler and
// compared by Touch with the pointers a message hands out.
const uint8_t* g_frame = nullptr;
size_t g_frameSize = 0;
// Running total that the handlers add decoded values to. It is unsigned, so overflow wraps and is
// well defined.
uint32_t g_sum = 0;

// Aborts when a data range leaves the current frame, then reads each byte of it. A length of 0
// passes with any pointer, null included, as nothing is read. The comparison works only because
// messages point into the receive buffer instead of holding a copy.
void Touch(const uint8_t* data, uint32_t length)
{
    if (length && (data < g_frame || data + length > g_frame + g_frameSize))
        std::abort();
    for (uint32_t k = 0; k < length; ++k)
        g_sum += data[k];
}

class CCtrlSink final : public IgnoringSides::CIgnoringCtrl
{
public:
    using CIgnoringCtrl::CIgnoringCtrl;
    void OnReqSetSerial(const Ctrl::CReqSetSerial& m) override { g_sum += m.serial; }
    void OnQryVersionSpec(const Ctrl::CQryVersionSpec& m) override { g_sum += m.kind; }
    void OnReqBoot(const Ctrl::CReqBoot& m) override { g_sum += m.address; }
    void OnReqReboot(const Ctrl::CReqReboot& m) override { g_sum += m.mode; }
    void OnAckSetSerial(const Ctrl::CAckSetSerial& m) override { g_sum += m.result; }
    void OnRpyVersionSpec(const Ctrl::CRpyVersionSpec& m) override { g_sum += m.version + m.build; }
    // Asks for ids up to 19, past the last one a reply holds (14), so both lookups also run with
    // ids out of range.
    void OnRpyProtocol(const Ctrl::CRpyProtocol& m) override
    {
        for (uint32_t id = 0; id < 20; ++id)
            g_sum += m.IsSupported(id) + m.GetVersion(id);
    }
    void OnRpyVersion(const Ctrl::CRpyVersion& m) override { g_sum += m.imageKind + m.info7; }
};

// Messages that carry data go through Touch, which checks pointer and length together; the others
// only add their fields to the sum. A new message with a data pointer needs Touch too, or its
// range goes unchecked.
class CITSink final : public IgnoringSides::CIgnoringIT
{
public:
    using CIgnoringIT::CIgnoringIT;
    void OnReqChecksum(const IT::CReqChecksum& m) override { g_sum += m.address + m.length; }
    void OnReqMemWrite(const IT::CReqMemWrite& m) override { Touch(m.data, m.length); }
    void OnReqMemDump(const IT::CReqMemDump& m) override { g_sum += m.length; }
    void OnReqErase(const IT::CReqErase& m) override { g_sum += m.block; }
    void OnReqXfrEnd(const IT::CReqXfrEnd& m) override { g_sum += m.checksum; }
    void OnReqXfrData(const IT::CReqXfrData& m) override { Touch(m.data, m.length); }
    void OnReqXfrBegin(const IT::CReqXfrBegin& m) override { g_sum += m.length; }
    void OnAckUpdRefChecksum(const IT::CAckUpdRefChecksum& m) override { g_sum += m.result; }
    void OnRpyChecksum(const IT::CRpyChecksum& m) override { g_sum += m.checksum; }
    void OnAckMemWrite(const IT::CAckMemWrite& m) override { g_sum += m.value; }
    void OnAckMemDump(const IT::CAckMemDump& m) override { Touch(m.data, m.length); }
    void OnAckReset(const IT::CAckReset& m) override { g_sum += m.result; }
    void OnAckErase(const IT::CAckErase& m) override { g_sum += m.result; }
    void OnAckXfrEnd(const IT::CAckXfrEnd& m) override { g_sum += m.result; }
    void OnAckXfrData(const IT::CAckXfrData& m) override { g_sum += m.result; }
    void OnAckXfrBegin(const IT::CAckXfrBegin& m) override { g_sum += m.result; }
    void OnRpyInfo(const IT::CRpyInfo& m) override
    {
        // GetUsableCount is the only limit on the index into entries, so a result larger than the
        // array would be read past its end here.
        for (const auto& table : m.tables)
            for (uint32_t k = 0; k < table.GetUsableCount(); ++k)
                g_sum += table.entries[k].start + table.entries[k].blockSize;
    }
};

// Joins a port to one control and one image-transfer sink. The port is given the addresses of the
// two members, so a CEnd must stay where it was built and not be copied or moved.
struct CEnd
{
    TestSupport::CRecordingPort* port;
    CCtrlSink ctrl;
    CITSink it;
    explicit CEnd(TestSupport::CRecordingPort* p) : port(p), ctrl(p), it(p, 1)
    {
        p->Register(&ctrl);
        p->Register(&it);
    }
};

} // namespace

// The first byte selects the route: bit 0 the protocol, bit 1 the septet port, bits 2 and 3 the
// version. The second gives the message id and the rest is payload. Input 07 05 therefore sends
// image-transfer message 5, version 1, in septet form with an empty payload.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Built on the first run and kept for later ones. The ports come before the ends, whose
    // constructors register with them.
    static TestSupport::CRecordingPort plainPort;
    static ProtocolTest::CSeptetPort septetPort;
    static CEnd plain(&plainPort);
    static CEnd septet(&septetPort);
    if (size < 2)
        return 0;
    const bool it = data[0] & 1;
    CEnd& end = (data[0] & 2) ? septet : plain;
    const uint32_t version = (data[0] >> 2) & 3;
    // The range 0 to 23 goes beyond the control protocol's last id, 9, so unknown ids are tried as
    // well.
    const uint32_t id = data[1] % 24;
    const ProtocolTest::Bytes payload(data + 2, data + size);
    // An exact copy, so that the sanitizer sees the frame's real end.
    ProtocolTest::Bytes frame = ProtocolTest::Frame(it ? 2 : 7, version, id, payload);
    CBitBuffer buffer(frame.data(), uint32_t(frame.size() * 8));
    g_frame = frame.data();
    g_frameSize = frame.size();
    // Frame supplies a well-formed header and trailer, so the port must accept the frame whatever
    // the payload, version or id; any other result counts as a failure.
    if (end.port->ReceiveFrame(buffer) != 0)
        std::abort();
    return 0;
}
