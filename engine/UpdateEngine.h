#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/ITProtocol.h"
#include "engine/Progress.h"
#include "holt/protocol/ctrl/CtrlBase.h"
#include "vask/port/DevicePort.h"
#include "vask/port/TimeoutHandler.h"

// The conductor: the control-protocol client that follows an instrument from
// its arrival to the verified restart after an update. Created and owned by
// the dialog; registers itself with the port as the control protocol. GUI
// thread only. Every failure is reported in words through IProgress.
class CUpdateEngine : public Holt::Protocol::Ctrl::CCtrlBase,
                      public IITFinish,
                      public Vask::Port::CTimeoutHandler
{
public:
    enum EState
    {
        Idle = 0,
        Stopped = 1,
        WaitBootVersion = 5,
        WaitOsVersion = 6,
        WaitMode = 7,
        UpdateRebooting = 8,
        UpdateRebootSent = 9,
        WaitProtocols = 10,
        StartingTransfer = 11,
        Transferring = 12,
        RestartSent = 15,
        Restarting = 16,
    };

    // An OS version or build the instrument could not give.
    static constexpr uint16_t kUnknownVersion = 0xFFFF;

    // `done` is told of a verified update; without one the application object
    // is, when it serves IUpdateDone.
    CUpdateEngine(IProgress* progress, Vask::Port::CDevicePort* port, IUpdateDone* done = nullptr);
    virtual ~CUpdateEngine();

    // Validates the embedded container and shows the version it installs.
    bool CheckImage(const unsigned char* data, unsigned size);
    // Starts an update with the container; false when it cannot start (reported).
    // Only a container that passed CheckImage is ever sent.
    bool StartUpdate(const unsigned char* data, unsigned size);
    bool IsBusy() const;

    int GetState() const { return m_state; }
    CITProtocol* GetTransfer() const { return m_transfer.get(); }
    static wxString FormatVersion(unsigned version, unsigned build);

    void OnConnect() override;
    void OnDisconnect() override;
    void OnError(const Holt::Port::CPortError* error) override;

    void OnQryVersion(const Holt::Protocol::Ctrl::CQryVersion&) override { }
    void OnRpyVersion(const Holt::Protocol::Ctrl::CRpyVersion& reply) override;
    void OnQryProtocol(const Holt::Protocol::Ctrl::CQryProtocol&) override { }
    void OnRpyProtocol(const Holt::Protocol::Ctrl::CRpyProtocol& reply) override;
    void OnReqReboot(const Holt::Protocol::Ctrl::CReqReboot&) override { }
    void OnReqBoot(const Holt::Protocol::Ctrl::CReqBoot&) override { }
    void OnQryVersionSpec(const Holt::Protocol::Ctrl::CQryVersionSpec&) override { }
    void OnRpyVersionSpec(const Holt::Protocol::Ctrl::CRpyVersionSpec& reply) override;
    void OnReqSetSerial(const Holt::Protocol::Ctrl::CReqSetSerial&) override { }
    void OnAckSetSerial(const Holt::Protocol::Ctrl::CAckSetSerial&) override { }

    virtual void OnConnected(unsigned short version, unsigned short build);
    virtual void OnDisconnected();

    void ITProtocolFinished(bool success) override;
    void OnTimeout() override;

private:
    bool PrepareSend();
    // Sizes the send buffer for the open device.
    void SizeSendBuffer();
    void QueryOsVersion();
    void QueryMode();
    void StartTransfer();
    void ShowCurrentOs(unsigned version, unsigned build);
    bool SendControl(Holt::Port::CMsgBase& msg, bool expectReply);
    void SendVersionSpecQuery(uint8_t kind);
    void SendReboot(uint8_t mode);
    void Verify(unsigned short version, unsigned short build);
    wxString ProductName(const wxString& fallback) const;
    void Unexpected(const char* what);
    // Into Stopped from anywhere an update may be under way.
    void StopUpdate();

    bool m_displayUsable = false;
    uint16_t m_osVersion = 0;
    uint16_t m_osBuild = 0;
    int m_state = Stopped;
    IProgress* m_progress;
    Vask::Port::CDevicePort* m_port;
    std::unique_ptr<CITProtocol> m_transfer;
    int m_rebootAttempts = 0;
    uint32_t m_imageSize = 0;
    const unsigned char* m_imageData = nullptr;
    uint16_t m_expectedBuild = 0;
    uint16_t m_expectedVersion = 0;
    std::vector<uint8_t> m_sendBuffer;
    IUpdateDone* m_done;
    // The container that passed CheckImage; StartUpdate sends nothing else.
    const unsigned char* m_checkedData = nullptr;
    uint32_t m_checkedSize = 0;
};
