#include "engine/ITProtocol.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <wx/translation.h>
#include <wx/utils.h>

#include "engine/PortErrorText.h"
#include "holt/port/Checksum.h"
#include "holt/protocol/ui/UIMessages.h"

using namespace Holt::Protocol::IT;

namespace {

// The instrument shows these on its own display as they are: 8-bit text, padded to its
// 16-character line. They are its words, not the computer's, and stay out of the catalogs.
const char kEraseText[] = "Erasing...      ";
const char kSendText[] = "Receiving...    ";

// The frame size of a request, whatever the buffer: encoding into an empty
// view writes nothing but moves the position as if it had.
uint32_t FrameSize(Holt::Port::CMsgBase& msg)
{
    uint8_t none = 0;
    CBitBuffer buffer(&none, 0);
    msg.Encode(buffer);
    return buffer.GetPos() / 8;
}

} // namespace

CITProtocol::CITProtocol(Vask::Port::CDevicePort* port, IITFinish* finish, IProgress* progress,
                         uint8_t* sendBuffer, uint32_t sendBufferSize, bool useDisplay)
    : CITBase(port, kClientVersion), m_progress(progress), m_finish(finish), m_port(port),
      m_sendBuffer(sendBuffer), m_sendBufferSize(sendBufferSize), m_useDisplay(useDisplay)
{
    // A full data frame fills the send buffer exactly: header, trailer, the length field.
    const uint32_t overhead = port->GetHeaderSize() + port->GetTrailerSize() + 4;
    m_blockCapacity = sendBufferSize > overhead ? std::min(sendBufferSize - overhead, kMaxBlock) : 0;
    m_blockBuffer.resize(m_blockCapacity);
}

CITProtocol::~CITProtocol()
{
    StopTimeout();
    m_port->Unregister(this);
}

bool CITProtocol::Start(const unsigned char* data, unsigned size)
{
    m_success = false;
    m_imageData = data;
    m_imageSize = size;
    if (m_blockCapacity == 0 || m_sendBufferSize < LargestFixedRequest()) {
        // A request that cannot be built would stop the transfer half-way,
        // with blocks erased; refuse before anything is sent.
        m_state = Failed;
        m_progress->Message(_("ERROR: Send buffer too small for the update."));
        return false;
    }
    if (m_useDisplay) {
        m_state = DisplayStarting;
        StartDisplay();
    } else {
        QueryMemory();
    }
    return true;
}

uint32_t CITProtocol::LargestDisplayMessage()
{
    Holt::Protocol::UI::CReqText text(m_display.get());
    text.SetText(kSendText); // as long as the other text
    Holt::Protocol::UI::CReqProgress progress(m_display.get());
    Holt::Protocol::UI::CQryInfo query(m_display.get());
    return std::max({FrameSize(text), FrameSize(progress), FrameSize(query)});
}

uint32_t CITProtocol::LargestFixedRequest()
{
    CQryInfo info(this);
    CReqErase erase(this);
    CReqXfrBegin begin(this);
    CReqXfrEnd end(this);
    return std::max({FrameSize(info), FrameSize(erase), FrameSize(begin), FrameSize(end)});
}

void CITProtocol::SendRequest(Holt::Port::CMsgBase& msg, EState next)
{
    CBitBuffer buffer(m_sendBuffer, m_sendBufferSize * 8);
    const bool fits = msg.Encode(buffer) != 0 && !buffer.Overrun();
    m_state = next;
    if (!fits) {
        Fail();
        m_progress->Message(_("ERROR: Send buffer too small for the update."));
        return;
    }
    // A write that fails to start reaches OnError before Send returns, which
    // fails the transfer: then there is no reply to wait for.
    Send(buffer);
    if (m_state == next)
        StartTimeout(Vask::Port::kReplyTimeoutMs);
}

void CITProtocol::Unexpected(const char* what)
{
    // Whatever reaches a transfer that was let go comes too late to mean anything.
    if (m_abandoned)
        return;
    m_progress->Message(wxString::Format(_("Unexpected %s. State seems broken (%d)."), what, m_state));
    Fail();
}

// Display start ---------------------------------------------------------------

void CITProtocol::StartDisplay()
{
    m_display.reset();
    m_display = std::make_unique<Vask::Protocol::UI::CUIProtocol>(m_port, this);
    // The display has a buffer of its own, but the instrument takes no frame larger than the
    // send buffer it reported: a display it could not take is left out, as one it lacks.
    if (m_sendBufferSize < LargestDisplayMessage()) {
        m_display.reset();
        m_useDisplay = false;
        QueryMemory();
        return;
    }
    m_display->QueryInfo();
}

void CITProtocol::OnInfoRecevied(bool, unsigned count, const Vask::Protocol::UI::ElementInfo* elements)
{
    if (m_state == Failed)
        return; // a display report after the transfer already failed changes nothing
    m_displayHasText = false;
    for (unsigned i = 0; elements && i < count; ++i)
        if (elements[i].kind == 0)
            m_displayHasText = true;
    if (m_state != DisplayStarting) {
        Unexpected("OnInfoRecevied");
        return;
    }
    if (m_display->Begin() != 0)
        AfterUIBegin(true);
}

void CITProtocol::AfterUIBegin(bool)
{
    if (m_state == Failed)
        return;
    if (m_state == DisplayStarting)
        QueryMemory();
    else
        Unexpected("AfterUIBegin");
}

void CITProtocol::QueryMemory()
{
    CQryInfo query(this);
    SendRequest(query, WaitRpyInfo);
}

void CITProtocol::OnRpyInfo(const CRpyInfo& reply)
{
    StopTimeout();
    if (m_state != WaitRpyInfo) {
        Unexpected("CRpyInfo message");
        return;
    }
    const auto& table = reply.tables[0];
    // A table above 16 entries carries none; a block size of 0 gives no block count.
    if (table.count == 0 || table.count > CRpyInfo::kMaxEntries || table.entries[0].blockSize == 0) {
        m_progress->Message(_("ERROR: No memory reported for the update."));
        Fail();
        return;
    }
    m_address = table.entries[0].start;
    m_blockCount = uint32_t(std::ceil(double(m_imageSize) / double(table.entries[0].blockSize)));
    m_nextBlock = 0;
    if (m_useDisplay && m_displayHasText) {
        m_state = DisplayEraseText;
        m_display->SetText(kEraseText);
        AfterUIText();
    } else if (m_useDisplay) {
        m_state = DisplayEraseStart;
        m_display->SetProgress(0);
        AfterProgressSent();
    } else {
        EraseFirstBlock();
    }
}

void CITProtocol::AfterUIText()
{
    if (m_state == DisplayEraseText) {
        m_state = DisplayEraseStart;
        m_display->SetProgress(0);
        AfterProgressSent();
    } else if (m_state == DisplaySendText) {
        BeginTransfer();
    } else {
        Unexpected("AfterUIText");
    }
}

void CITProtocol::AfterProgressSent()
{
    switch (m_state) {
    case DisplayDataProgress:
        SendNext();
        break;
    case DisplayEraseStart:
        EraseFirstBlock();
        break;
    case DisplayEraseProgress:
        EraseNextBlock();
        break;
    default:
        m_progress->Message(_("ERROR: Progress sending failed"));
        Fail();
        break;
    }
}

// Erasing ---------------------------------------------------------------------

void CITProtocol::EraseFirstBlock()
{
    m_progress->Message(_("Freeing space for update..."));
    m_progress->SetProgress(0);
    EraseNextBlock();
}

void CITProtocol::EraseNextBlock()
{
    CReqErase erase(this);
    erase.target = TARGET_OS_MEMORY;
    erase.reserved = 0;
    erase.block = m_nextBlock;
    SendRequest(erase, WaitAckErase);
}

void CITProtocol::OnAckErase(const CAckErase& ack)
{
    StopTimeout();
    if (m_state != WaitAckErase) {
        Unexpected("CAckErase message");
        return;
    }
    if (ack.result != 0) {
        // TRANSLATORS: follows "ERROR: " (see "ERROR: %s (error %u).").
        Refused(_("Memory erase refused"), ack.result);
        return;
    }
    ++m_nextBlock;
    if (m_nextBlock < m_blockCount) {
        const int percent = int(double(m_nextBlock) / double(m_blockCount) * 30.0);
        m_progress->SetProgress(percent);
        if (m_useDisplay) {
            m_state = DisplayEraseProgress;
            m_display->SetProgress(percent);
            AfterProgressSent();
        } else {
            EraseNextBlock();
        }
        return;
    }
    m_progress->SetProgress(50);
    wxMilliSleep(kSettleAfterEraseMs);
    if (m_useDisplay && m_displayHasText) {
        m_state = DisplaySendText;
        m_display->SetText(kSendText);
        AfterUIText();
    } else {
        BeginTransfer();
    }
}

// Sending ---------------------------------------------------------------------

void CITProtocol::BeginTransfer()
{
    m_progress->Message(_("Sending update..."));
    m_success = false;
    m_checksum = 0;
    m_remaining = m_imageSize;
    m_offset = 0;
    CReqXfrBegin begin(this);
    begin.target = TARGET_OS_MEMORY;
    begin.reserved = 0;
    begin.address = m_address;
    begin.length = m_imageSize;
    SendRequest(begin, WaitAckBegin);
}

void CITProtocol::OnAckXfrBegin(const CAckXfrBegin& ack)
{
    StopTimeout();
    if (m_state != WaitAckBegin) {
        Unexpected("CAckXfrBegin message");
        return;
    }
    if (ack.result != 0) {
        m_progress->Message(_("ERROR: Unable to initiate data transfer."));
        Fail();
        return;
    }
    m_state = WaitAckData;
    StartTimeout(Vask::Port::kReplyTimeoutMs);
    CAckXfrData first(this);
    first.result = 0;
    OnAckXfrData(first);
}

void CITProtocol::OnAckXfrData(const CAckXfrData& ack)
{
    StopTimeout();
    if (m_state != WaitAckData) {
        Unexpected("CAckXfrData message");
        return;
    }
    if (ack.result != 0) {
        Refused(_("Data block refused"), ack.result);
        return;
    }
    const double sent = double(m_imageSize - m_remaining);
    const int percent = m_imageSize ? int(sent / double(m_imageSize) * 70.0 + 30.0) : 100;
    m_progress->SetProgress(percent);
    if (m_useDisplay) {
        m_state = DisplayDataProgress;
        m_display->SetProgress(percent);
        AfterProgressSent();
    } else {
        SendNext();
    }
}

void CITProtocol::SendNext()
{
    if (m_remaining > 0) {
        const uint32_t n = std::min(m_blockCapacity, m_remaining);
        std::memcpy(m_blockBuffer.data(), m_imageData + m_offset, n);
        CReqXfrData block(this);
        block.length = n;
        block.data = m_blockBuffer.data();
        m_checksum += Checksum16(m_blockBuffer.data(), n, 0);
        m_offset += n;
        m_remaining -= n;
        SendRequest(block, WaitAckData);
    } else {
        CReqXfrEnd end(this);
        end.checksum = uint16_t(m_checksum);
        SendRequest(end, WaitAckEnd);
    }
}

// End -------------------------------------------------------------------------

void CITProtocol::OnAckXfrEnd(const CAckXfrEnd& ack)
{
    StopTimeout();
    if (m_state != WaitAckEnd) {
        Unexpected("CAckXfrEnd message");
        return;
    }
    if (ack.result != 0) {
        Refused(_("Data transfer end refused"), ack.result);
        return;
    }
    m_state = Completed;
    m_success = true;
    if (m_useDisplay)
        FinishWithDisplay();
    else
        Finish();
}

void CITProtocol::FinishWithDisplay()
{
    if (!m_display || m_display->End() != 0)
        Finish();
}

void CITProtocol::AfterUIEnd(bool)
{
    if (m_state == Completed)
        Finish();
}

void CITProtocol::Finish()
{
    if (m_finishReported)
        return;
    m_finishReported = true;
    m_finish->ITProtocolFinished(m_success);
}

void CITProtocol::OnError(const Holt::Port::CPortError* error)
{
    if (m_state == Completed) {
        // The data is all in. While the display's closing is outstanding, the
        // display gives up on this error too, and that must not pass for the
        // end of the transfer: the engine hears of the error from the port and
        // stops, and nothing restarts the instrument. Once the end has been
        // reported, the error belongs to the restart.
        m_finishReported = true;
        return;
    }
    if (m_abandoned)
        return;
    m_progress->Message(
        wxString::Format("CITProtocol::OnError %d (%s)", int(error->code), PortErrorText(*this, *error)));
    // The answer may still follow what spoiled it: it must neither revive the transfer nor
    // bury the error's words under its own.
    Abandon();
}

void CITProtocol::Abandon()
{
    StopTimeout();
    m_abandoned = true;
    m_finishReported = true;
    if (m_state != Completed)
        m_state = Failed;
}

void CITProtocol::OnDisconnect()
{
    Abandon();
}

void CITProtocol::OnTimeout()
{
    m_progress->Message(_("ERROR: Timeout: No reply from synth"));
    Fail();
}

// A refusal is as much a failure as any other: the user reads it in words.
void CITProtocol::Refused(const wxString& what, unsigned result)
{
    // TRANSLATORS: %s is a refusal ("Memory erase refused"), %u the instrument's error code.
    m_progress->Message(wxString::Format(_("ERROR: %s (error %u)."), what, result));
    Fail();
}

void CITProtocol::Fail()
{
    // A failure may come from the display while a reply is awaited: it waits for nothing now.
    StopTimeout();
    m_state = Failed;
    m_success = false;
    // The engine hears of it, or it would wait for ever. A port error or a removal reaches
    // the engine from the port instead, and a transfer it has let go tells it nothing more.
    Finish();
}
