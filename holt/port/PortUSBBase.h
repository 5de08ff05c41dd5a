#pragma once

#include "holt/port/PortBase.h"

namespace Holt::Port {

// The frame of one message over USB, big-endian:
//   0  total length N (4)   4  protocol id (4)   8  version (4)   12  message id (4)
//   16 body (N - 18)        N-2 CRC-16/IBM-3740 over bytes 0..N-3 (2)
// One USB transfer carries exactly one frame.
class CPortUSBBase : public CPortBase
{
public:
    static constexpr uint32_t kHeaderSize = 16;
    static constexpr uint32_t kTrailerSize = 2;
    static constexpr uint32_t kMinFrameSize = kHeaderSize + kTrailerSize;

    // Checks length, CRC and protocol id of the frame that buffer covers exactly
    // (position 0) and calls Receive on the protocol of its slot. Returns 0, or
    // 3 when the length field differs from the bytes received (a transfer shorter
    // than 18 bytes is also 3, and nothing past its end is read), 2 for a CRC
    // mismatch, 4 for a protocol id above 14.
    uint32_t ReceiveFrame(CBitBuffer& buffer) override;

    uint32_t GetHeaderSize() const override { return kHeaderSize; }
    uint32_t GetTrailerSize() const override { return kTrailerSize; }
    uint32_t GetBufferSize() const override { return 0; }

    void ReadHeader(CProtocolBase* protocol, CBitBuffer& buffer, uint32_t messageId,
                    CMsgHeader* header) override;
    void WriteHeader(CProtocolBase* protocol, CBitBuffer& buffer, uint32_t messageId, bool* septet) override;
    uint16_t ReadTrailer(CProtocolBase* protocol, CBitBuffer& buffer) override;
    void WriteTrailer(CProtocolBase* protocol, CBitBuffer& buffer) override;

    const CMsgHeader& GetLastHeader() const { return m_header; }

    // The framing itself, for frames built without a protocol (UsbFrame.h): the header after
    // the length field's place, and, at the buffer's position, the length field and the CRC.
    static void WriteFrameHeader(CBitBuffer& buffer, uint32_t protocolId, uint32_t version,
                                 uint32_t messageId);
    static void WriteFrameTrailer(CBitBuffer& buffer);

private:
    CMsgHeader m_header;
};

} // namespace Holt::Port
