#pragma once
// What must hold of the update engine and its image transfer whatever the instrument does,
// checked as it happens: every host frame as it is sent, every report as it is made, and
// the waiting after every step. A broken property ends the process with its reason
// (a fuzzer's finding). GUI thread only.

#include <cstdint>
#include <span>
#include <string>

#include "engine/Progress.h"
#include "engine/UpdateEngine.h"
#include "tests/support/LoopbackPort.h"

namespace FuzzSupport {

// Ends the process with `why` on stderr.
[[noreturn]] void Broken(const std::string& why);

class CEngineWatch : public IProgress, public IUpdateDone
{
public:
    // The container the update sends, and the version and build it installs.
    CEngineWatch(std::span<const uint8_t> image, uint16_t version, uint16_t build);

    // Every frame the host sends, with the host port's send-buffer size at that moment.
    void OnHostFrame(const TestSupport::CLoopbackFrame& frame, uint32_t bufferSize);
    // Around the link's connection and disconnection; `osVersion` and `osBuild` are what the
    // connecting instrument's record says.
    void BeginConnect(uint16_t osVersion, uint16_t osBuild);
    void EndConnect();
    void OnDisconnect();

    // Busy only while a reply is awaited under an armed time-out, or a reboot is awaited;
    // no time-out armed where no reply is awaited.
    void CheckWaiting(const CUpdateEngine& engine) const;

    int Completions() const { return m_done; }

    void SetProgress(int value) override;
    void Message(const wxString& text) override;
    void SetStatus(const wxString&) override { }
    void SetVersionText(const wxString&) override { }
    void EnableUpdate(bool) override { }
    void UpdateDone() override;

private:
    void OnControlRequest(uint32_t messageId, std::span<const uint8_t> body);
    void OnTransferRequest(uint32_t messageId, std::span<const uint8_t> body);

    std::span<const uint8_t> m_image;
    uint16_t m_version;
    uint16_t m_build;
    uint16_t m_imageSum = 0;

    // The transfer as the host sends it.
    uint32_t m_nextErase = 0;
    bool m_open = false;
    uint32_t m_sent = 0;
    uint16_t m_sum = 0;
    bool m_closedWhole = false; // the last transfer closed with the whole image and its sum

    // The road to a verified update.
    bool m_restartAsked = false; // a restart after a whole transfer, not yet seen through
    bool m_goneSinceRestart = false;
    bool m_connecting = false;
    bool m_connectMatches = false; // the connecting instrument runs the image's OS
    bool m_successSaid = false;    // "Update completed successfully." in this connection
    int m_done = 0;
};

} // namespace FuzzSupport
