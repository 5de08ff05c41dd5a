#pragma once
// The instrument as a fuzz input plays it, on the instrument side of a loopback link: it
// hears the host's requests of the three protocols and answers them as told, in order or
// not at all, or sends whatever the input says: any message of any protocol with any
// fields, and frames that no port should take. It keeps the little a real instrument would
// (its mode and its OS) so that answering as told can carry a whole update through.
// GUI thread only, like the link.

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "tests/fuzz/FuzzInput.h"
#include "tests/support/LoopbackPort.h"
#include "vask/usb/DeviceInfo.h"

namespace FuzzSupport {

// A host request that expects an answer, as the instrument heard it.
struct CHostRequest
{
    uint32_t protocolId = 0;
    uint32_t messageId = 0;
    uint32_t value = 0; // the queried kind, the block, the checksum; 0 for the others
};

// What the instrument is: the record it connects with follows from it.
struct CInstrumentModel
{
    bool updateMode = false;
    uint16_t osVersion = 130;
    uint16_t osBuild = 300;
    // The closing checksum it accepted last, and whether that transfer is still to be installed.
    bool installPending = false;
    uint16_t pendingVersion = 0;
    uint16_t pendingBuild = 0;
};

class CPlayedInstrument
{
public:
    // `imageSum` closes a transfer of the image the host sends; `imageVersion` and
    // `imageBuild` are what the instrument runs after installing it.
    CPlayedInstrument(TestSupport::CLoopbackLink& link, uint16_t imageSum, uint16_t imageVersion,
                      uint16_t imageBuild);
    ~CPlayedInstrument();
    CPlayedInstrument(const CPlayedInstrument&) = delete;
    CPlayedInstrument& operator=(const CPlayedInstrument&) = delete;

    // Answers the oldest request still unanswered the way an instrument would; the input
    // varies results and fields. Nothing when no request waits.
    void AnswerNext(CFuzzInput& in);
    // Forgets the oldest unanswered request: it is never answered.
    void SkipNext();
    // Any message of the control, image-transfer or display protocol (FuzzFrames.h).
    void SendAnyMessage(CFuzzInput& in);
    // A frame the host's port must reject (FuzzFrames.h).
    void SendBrokenFrame(CFuzzInput& in);

    // The record it shows when it connects now; the input may make any of it up.
    CDeviceInfo Record(CFuzzInput& in, uint16_t imageVersion, uint16_t imageBuild);
    // Carries out the reboot the host asked for last (the caller takes it off the bus and
    // puts it back); false when none was asked for.
    bool Reboot();

    // For the link's hook: the bytes a frame of the instrument goes out with instead.
    void Rewrite(TestSupport::CLoopbackFrame& frame);

    size_t PendingCount() const { return m_pending.size(); }
    const CInstrumentModel& Model() const { return m_model; }

private:
    class CSides;
    friend class CSides;

    void Heard(const CHostRequest& request) { m_pending.push_back(request); }
    void HeardReboot(uint32_t mode) { m_rebootMode = mode; }
    void SendBytes(std::vector<uint8_t> bytes);
    std::vector<uint8_t> AnswerBody(const CHostRequest& request, CFuzzInput& in, uint32_t& messageId);

    std::unique_ptr<CSides> m_sides;
    std::deque<CHostRequest> m_pending;
    std::optional<uint32_t> m_rebootMode;
    std::optional<std::vector<uint8_t>> m_rewrite; // for the next frame it sends
    CInstrumentModel m_model;
    uint16_t m_imageSum;
    uint16_t m_imageVersion;
    uint16_t m_imageBuild;
};

} // namespace FuzzSupport
