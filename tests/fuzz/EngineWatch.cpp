/*
 * Follows an update from outside and ends the process at the first breach. Host frames are checked
 * for framing and routed by protocol id; transfer requests are tracked from the query through
 * erasing and data to the closing sum, and an OS restart is accepted only after a closed transfer.
 * That restart, a disconnection and the next connection together set the flags under which a
 * success message, and then the done report, may come. Connection events must therefore be passed
 * in their real order. CheckWaiting stands apart: it only reads the states of the engine, transfer
 * and display.
 */
#include "tests/fuzz/EngineWatch.h"

#include <cstdio>
#include <cstdlib>

#include "holt/port/Checksum.h"
#include "holt/port/UsbFrame.h"
#include "holt/protocol/ctrl/CtrlMessages.h"
#include "holt/protocol/ctrl/ImageKind.h"
#include "holt/protocol/it/ITMessages.h"
#include "holt/protocol/ui/UIBase.h"

namespace FuzzSupport {

namespace Ctrl = Holt::Protocol::Ctrl;
namespace IT = Holt::Protocol::IT;
using Vask::Protocol::UI::CUIProtocol;

namespace {

// The most one USB transfer carries.
constexpr uint32_t kMaxTransfer = 0xC000;

// Reads big-endian. A field that runs past the end gives ~0u, which no 16-bit value equals, so a
// truncated body fails the callers' comparisons without a length check of their own.
uint32_t Get16(std::span<const uint8_t> b, size_t at)
{
    return at + 2 <= b.size() ? uint32_t(b[at] << 8 | b[at + 1]) : ~0u;
}

uint32_t Get32(std::span<const uint8_t> b, size_t at)
{
    // The full four bytes are tested first, so neither half can come back as ~0u. Bytes 00 01 00
    // 02 give 1 << 16 | 2, or 65538.
    return at + 4 <= b.size() ? Get16(b, at) << 16 | Get16(b, at + 2) : ~0u;
}

std::string Number(uint64_t n)
{
    return std::to_string(n);
}

bool AwaitsReply(int engineState)
{
    return engineState == CUpdateEngine::WaitOsVersion || engineState == CUpdateEngine::WaitBootVersion ||
           engineState == CUpdateEngine::WaitMode || engineState == CUpdateEngine::WaitProtocols;
}

// CheckWaiting lets the engine be busy in these states with no time-out armed.
bool AwaitsReboot(int engineState)
{
    return engineState == CUpdateEngine::UpdateRebootSent || engineState == CUpdateEngine::UpdateRebooting ||
           engineState == CUpdateEngine::RestartSent || engineState == CUpdateEngine::Restarting;
}

bool TransferAwaitsReply(int transferState)
{
    return transferState == CITProtocol::WaitRpyInfo || transferState == CITProtocol::WaitAckErase ||
           transferState == CITProtocol::WaitAckBegin || transferState == CITProtocol::WaitAckData ||
           transferState == CITProtocol::WaitAckEnd;
}

bool DisplayAwaitsReply(const CUIProtocol* display)
{
    // A null display counts as awaiting nothing. The armed time-out is part of this test, whereas
    // TransferAwaitsReply looks at the state alone and leaves IsRunning to its caller.
    return display && display->IsRunning() &&
           (display->GetState() == CUIProtocol::WaitInfo || display->GetState() == CUIProtocol::WaitBegin ||
            display->GetState() == CUIProtocol::WaitEnd);
}

} // namespace

void Broken(const std::string& why)
{
    std::fprintf(stderr, "PROPERTY BROKEN: %s\n", why.c_str());
    std::fflush(stderr);
    std::abort();
}

// The span is only a view, so the image bytes must outlive the watch. The sum is taken once, from
// the same starting value 0 that a transfer's running sum gets.
CEngineWatch::CEngineWatch(std::span<const uint8_t> image, uint16_t version, uint16_t build)
    : m_image(image), m_version(version), m_build(build),
      m_imageSum(Checksum16(image.data(), uint32_t(image.size()), 0))
{ }

void CEngineWatch::OnHostFrame(const TestSupport::CLoopbackFrame& frame, uint32_t bufferSize)
{
    const size_t size = frame.bytes.size();
    if (size > bufferSize)
        Broken("the host sent a frame of " + Number(size) + " bytes; the send buffer holds " +
               Number(bufferSize));
    if (size > kMaxTransfer)
        Broken("the host sent a frame of " + Number(size) + " bytes, more than one USB transfer");
    const auto header = Holt::Port::ReadUsbFrameHeader(frame.bytes);
    if (!header || header->length != size)
        Broken("the host sent a frame whose length field is not its size");
    const auto body = Holt::Port::UsbFrameBody(frame.bytes);
    // Display frames get the framing checks above and nothing more.
    if (header->protocolId == Ctrl::CCtrlBase::kProtocolId)
        OnControlRequest(header->messageId, body);
    else if (header->protocolId == IT::CITBase::kProtocolId)
        OnTransferRequest(header->messageId, body);
    else if (header->protocolId != Holt::Protocol::UI::CUIBase::kProtocolId)
        Broken("the host sent a frame for protocol " + Number(header->protocolId));
}

void CEngineWatch::OnControlRequest(uint32_t messageId, std::span<const uint8_t> body)
{
    // Other control messages, and reboots into another image kind, carry no condition. The empty
    // test must come before body[0] is read.
    if (messageId != Ctrl::CReqReboot::kId || body.empty() || body[0] != Ctrl::IMAGE_KIND_OS)
        return;
    // A restart after the transfer: only once the whole image went out and was closed.
    if (!m_closedWhole)
        Broken("the host restarts the instrument without a whole transfer behind it");
    // The closed transfer is used up here, so a second OS restart needs another whole transfer. A
    // disconnection from before this request no longer counts towards verifying it.
    m_closedWhole = false;
    m_restartAsked = true;
    m_goneSinceRestart = false;
}

// The image goes out as it is: blocks erased from 0 up, one transfer of the whole
// container in order, closed by its sum.
void CEngineWatch::OnTransferRequest(uint32_t messageId, std::span<const uint8_t> body)
{
    switch (messageId) {
    case IT::CQryInfo::kId:
        // A query starts the sequence over: erasing must begin at block 0 again, and an earlier
        // closed transfer no longer permits a restart.
        m_nextErase = 0;
        m_open = false;
        m_closedWhole = false;
        break;
    case IT::CReqErase::kId:
        // m_nextErase is both the block expected now and the number erased so far. After blocks 0,
        // 1 and 2 it is 3, so a repeated 2 or a jump to 4 is a breach.
        if (Get16(body, 0) != IT::TARGET_OS_MEMORY || Get32(body, 4) != m_nextErase)
            Broken("the host erased block " + Number(Get32(body, 4)) + " where block " + Number(m_nextErase) +
                   " was next");
        ++m_nextErase;
        break;
    case IT::CReqXfrBegin::kId:
        // The announced size must be that of the whole container, so an image split over several
        // transfers fails here.
        if (m_nextErase == 0 || Get16(body, 0) != IT::TARGET_OS_MEMORY || Get32(body, 8) != m_image.size())
            Broken("the host opened a transfer of " + Number(Get32(body, 8)) + " bytes after " +
                   Number(m_nextErase) + " erased blocks");
        m_open = true;
        m_sent = 0;
        m_sum = 0;
        break;
    case IT::CReqXfrData::kId: {
        const uint32_t length = Get32(body, 0);
        // The length must count exactly the bytes behind its own four. m_sent never exceeds the
        // image size, so the subtraction cannot wrap: with 19000 of 20000 bytes sent, a block of
        // 1001 is refused. This also keeps the comparison below inside the image.
        if (!m_open || length != body.size() - 4 || length > m_image.size() - m_sent)
            Broken("the host sent a data block of " + Number(length) + " bytes outside an open transfer");
        const auto data = body.subspan(4);
        if (!std::equal(data.begin(), data.end(), m_image.begin() + m_sent))
            Broken("the host sent bytes that are not the image's at offset " + Number(m_sent));
        // Each block's sum is seeded with the previous one; at closing, the chained result must
        // equal m_imageSum, which came from a single call.
        m_sum = Checksum16(data.data(), length, m_sum);
        m_sent += length;
        break;
    }
    case IT::CReqXfrEnd::kId:
        if (!m_open || m_sent != m_image.size() || Get16(body, 0) != m_sum || m_sum != m_imageSum)
            Broken("the host closed a transfer after " + Number(m_sent) + " bytes with checksum " +
                   Number(Get16(body, 0)));
        m_open = false;
        m_closedWhole = true;
        break;
    default:
        Broken("the host sent image-transfer message " + Number(messageId));
    }
}

void CEngineWatch::BeginConnect(uint16_t osVersion, uint16_t osBuild)
{
    // Reports made while the link connects are judged against this record, so it has to be set
    // before the link's own Connect.
    m_connecting = true;
    m_connectMatches = osVersion == m_version && osBuild == m_build;
    m_successSaid = false;
}

void CEngineWatch::EndConnect()
{
    m_connecting = false;
    m_successSaid = false;
    // The first arrival after the restart is the one that verifies it.
    if (m_goneSinceRestart)
        m_restartAsked = false;
}

void CEngineWatch::OnDisconnect()
{
    if (m_restartAsked)
        m_goneSinceRestart = true;
    // A transfer does not survive a removal: data sent after reconnecting needs a new begin.
    m_open = false;
}

void CEngineWatch::SetProgress(int value)
{
    if (value < 0 || value > 100)
        Broken("progress " + Number(uint64_t(value)));
}

void CEngineWatch::Message(const wxString& text)
{
    // The match is on the exact text, so a change of wording in the engine has to be made here
    // too.
    if (text != "Update completed successfully.")
        return;
    if (!m_connecting || !m_restartAsked || !m_goneSinceRestart || !m_connectMatches)
        Broken("success reported without the instrument back with the image's version after a restart");
    m_successSaid = true;
}

void CEngineWatch::UpdateDone()
{
    if (!m_successSaid)
        Broken("done without the success message in the same arrival");
    // Clearing both flags allows one completion per restart: a second success message or a second
    // done report in this arrival is a breach.
    m_successSaid = false;
    m_restartAsked = false;
    ++m_done;
}

void CEngineWatch::CheckWaiting(const CUpdateEngine& engine) const
{
    const int state = engine.GetState();
    const CITProtocol* transfer = engine.GetTransfer();
    const std::string where = "engine state " + Number(state) +
                              (transfer ? ", transfer state " + Number(transfer->GetState()) : std::string());
    // The engine's own time-out must be armed exactly when its state awaits a reply, so a mismatch
    // in either direction fails. While transferring, it is the transfer's or the display's
    // time-out that runs instead.
    if (AwaitsReply(state) != engine.IsRunning())
        Broken(where + (engine.IsRunning() ? ": a time-out is armed while no reply is awaited"
                                           : ": a reply is awaited without a time-out"));
    if (transfer && transfer->IsRunning() &&
        (state != CUpdateEngine::Transferring || !TransferAwaitsReply(transfer->GetState())))
        Broken(where + ": the transfer's time-out is armed while it awaits no reply");
    // A state that awaits a reply was shown above to have its time-out armed, so from here on only
    // Transferring can explain a busy engine.
    if (!engine.IsBusy() || AwaitsReply(state) || AwaitsReboot(state))
        return;
    if (state != CUpdateEngine::Transferring || !transfer)
        Broken(where + ": busy and awaiting nothing");
    const int transferState = transfer->GetState();
    if (TransferAwaitsReply(transferState) && transfer->IsRunning())
        return;
    // The display opens before the data and closes after it.
    if ((transferState == CITProtocol::DisplayStarting || transferState == CITProtocol::Completed) &&
        DisplayAwaitsReply(transfer->GetDisplay()))
        return;
    Broken(where + ": busy and awaiting nothing");
}

} // namespace FuzzSupport
