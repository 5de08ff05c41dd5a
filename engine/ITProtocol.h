#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/Progress.h"
#include "holt/protocol/it/ITBase.h"
#include "vask/port/DevicePort.h"
#include "vask/port/TimeoutHandler.h"
#include "vask/protocol/UIProtocol.h"

// The image transfer's report of its end to the engine: once, with success or after a
// failure of its own (port errors and removals the engine hears from the port).
class IITFinish
{
public:
    virtual void ITProtocolFinished(bool success) = 0;

protected:
    ~IITFinish() = default;
};

// Writes the update container into an instrument in update mode: memory
// information, block-by-block erase, one transfer of the whole container in
// acknowledged blocks, closed by the 16-bit byte sum. Progress goes to the
// dialog and, when usable, to the instrument's display. One object serves one
// Start; the engine registers it with the port and deletes it. GUI thread only.
class CITProtocol : public Holt::Protocol::IT::CITBase,
                    public Vask::Protocol::UI::IUIFinish,
                    public Vask::Port::CTimeoutHandler
{
public:
    enum EState
    {
        Created = 0,
        Completed = 1,
        Failed = 2,
        DisplayStarting = 3,
        DisplayDataProgress = 4,
        DisplayEraseText = 5,
        DisplayEraseStart = 6,
        DisplayEraseProgress = 7,
        DisplaySendText = 8,
        WaitRpyInfo = 9,
        WaitAckErase = 11,
        WaitAckBegin = 12,
        WaitAckData = 14,
        WaitAckEnd = 15,
    };

    static constexpr uint32_t kMaxBlock = 0x10000;
    // The instrument settles after its last erase; the GUI thread waits this long.
    static constexpr unsigned kSettleAfterEraseMs = 50;

    // `sendBuffer` (the engine's, `sendBufferSize` bytes) receives every request.
    CITProtocol(Vask::Port::CDevicePort* port, IITFinish* finish, IProgress* progress, uint8_t* sendBuffer,
                uint32_t sendBufferSize, bool useDisplay);
    ~CITProtocol();

    // Starts sending the container; it must stay valid until the transfer ends.
    // False, with nothing sent, when the send buffer cannot hold a data block
    // or the largest of the other requests (reported).
    bool Start(const unsigned char* data, unsigned size);
    using Vask::Port::CTimeoutHandler::Start; // the timer's own, kept visible

    int GetState() const { return m_state; }
    uint32_t GetBlockCapacity() const { return m_blockCapacity; }
    uint32_t GetBlockCount() const { return m_blockCount; }
    Vask::Protocol::UI::CUIProtocol* GetDisplay() const { return m_display.get(); }

    // The engine has given up the update: the transfer is over for good, nothing more is
    // sent, said or reported, and nothing that arrives later (a display giving up, a reply)
    // may start it again. A completed transfer stays completed.
    void Abandon();

    // Outside Completed the error is said once and ends the transfer as Abandon does: the
    // engine hears of it from the port and stops.
    void OnError(const Holt::Port::CPortError* error) override;
    // The instrument is gone: abandoned, the engine hears of it from the port.
    void OnDisconnect() override;

    void OnQryInfo(const Holt::Protocol::IT::CQryInfo&) override { }
    void OnReqXfrBegin(const Holt::Protocol::IT::CReqXfrBegin&) override { }
    void OnReqXfrData(const Holt::Protocol::IT::CReqXfrData&) override { }
    void OnReqXfrEnd(const Holt::Protocol::IT::CReqXfrEnd&) override { }
    void OnReqErase(const Holt::Protocol::IT::CReqErase&) override { }
    void OnReqReset(const Holt::Protocol::IT::CReqReset&) override { }
    void OnReqChecksum(const Holt::Protocol::IT::CReqChecksum&) override { }
    void OnRpyChecksum(const Holt::Protocol::IT::CRpyChecksum&) override { }
    void OnReqMemDump(const Holt::Protocol::IT::CReqMemDump&) override { }
    void OnReqMemWrite(const Holt::Protocol::IT::CReqMemWrite&) override { }
    void OnReqUpdRefChecksum(const Holt::Protocol::IT::CReqUpdRefChecksum&) override { }
    void OnAckUpdRefChecksum(const Holt::Protocol::IT::CAckUpdRefChecksum&) override { }
    void OnAckMemWrite(const Holt::Protocol::IT::CAckMemWrite&) override { }
    void OnAckMemDump(const Holt::Protocol::IT::CAckMemDump&) override { }
    // Never asked for: it must not disarm the wait for the reply that is.
    void OnAckReset(const Holt::Protocol::IT::CAckReset&) override { }
    void OnAckErase(const Holt::Protocol::IT::CAckErase& ack) override;
    void OnAckXfrEnd(const Holt::Protocol::IT::CAckXfrEnd& ack) override;
    void OnAckXfrData(const Holt::Protocol::IT::CAckXfrData& ack) override;
    void OnAckXfrBegin(const Holt::Protocol::IT::CAckXfrBegin& ack) override;
    void OnRpyInfo(const Holt::Protocol::IT::CRpyInfo& reply) override;

    void AfterUIBegin(bool failed) override;
    void AfterUIEnd(bool failed) override;
    void OnInfoRecevied(bool failed, unsigned count,
                        const Vask::Protocol::UI::ElementInfo* elements) override;

    void OnTimeout() override;

private:
    void StartDisplay();
    void QueryMemory();
    void EraseFirstBlock();
    void EraseNextBlock();
    void BeginTransfer();
    void SendNext();
    void AfterProgressSent();
    void AfterUIText();
    void Finish();
    void FinishWithDisplay();
    // Ends the transfer for good and tells the engine.
    void Refused(const wxString& what, unsigned result);
    void Fail();

    uint32_t LargestFixedRequest();
    // The largest frame the transfer has the display send.
    uint32_t LargestDisplayMessage();
    void SendRequest(Holt::Port::CMsgBase& msg, EState next);
    void Unexpected(const char* what);

    uint32_t m_blockCount = 0;
    uint32_t m_nextBlock = 0;
    uint32_t m_address = 0;
    uint32_t m_checksum = 0;
    uint32_t m_remaining = 0;
    uint32_t m_offset = 0;
    const unsigned char* m_imageData = nullptr;
    uint32_t m_imageSize = 0;
    IProgress* m_progress;
    IITFinish* m_finish;
    Vask::Port::CDevicePort* m_port;
    int m_state = Created;
    std::unique_ptr<Vask::Protocol::UI::CUIProtocol> m_display;
    std::vector<uint8_t> m_blockBuffer;
    uint32_t m_blockCapacity = 0;
    uint8_t* m_sendBuffer;
    uint32_t m_sendBufferSize;
    bool m_useDisplay;
    bool m_displayHasText = false;
    bool m_success = false;
    bool m_finishReported = false;
    bool m_abandoned = false;
};
