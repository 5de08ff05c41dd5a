/*
 * Joins two ports in memory: a send copies the frame, lets the link's hook judge it, and posts the
 * outcome as events on the one wxEvtHandler both sides share. Frame and completion events carry
 * the number of the connection they were sent under, which every connect and disconnect changes,
 * and are discarded when it no longer matches. The connection state lives in the link alone, and
 * the ports ask it.
 */
#include "tests/support/LoopbackPort.h"

#include <utility>

#include "holt/port/UsbFrame.h"

using Holt::Port::CPortError;
using Holt::Port::CProtocolBase;

namespace TestSupport {

uint32_t CLoopbackFrame::ProtocolId() const
{
    const auto header = Holt::Port::ReadUsbFrameHeader(bytes);
    return header ? header->protocolId : ~0u;
}
uint32_t CLoopbackFrame::Version() const
{
    const auto header = Holt::Port::ReadUsbFrameHeader(bytes);
    return header ? header->version : ~0u;
}
uint32_t CLoopbackFrame::MessageId() const
{
    const auto header = Holt::Port::ReadUsbFrameHeader(bytes);
    return header ? header->messageId : ~0u;
}

std::vector<uint8_t> CLoopbackFrame::Payload() const
{
    const auto body = Holt::Port::UsbFrameBody(bytes);
    return std::vector<uint8_t>(body.begin(), body.end());
}

// --- CLoopbackPort ----------------------------------------------------------

CLoopbackPort::CLoopbackPort(CLoopbackLink& link, ESide side, uint32_t bufferSize)
    : m_link(link), m_side(side), m_bufferSize(bufferSize)
{ }

int CLoopbackPort::Register(CProtocolBase* protocol)
{
    const int id = CDevicePort::Register(protocol);
    if (id >= 0 && IsOpen())
        protocol->OnConnect();
    return id;
}

int32_t CLoopbackPort::Send(CProtocolBase* protocol, CBitBuffer& buffer)
{
    return Write(protocol, buffer, true);
}

int32_t CLoopbackPort::SendSync(CProtocolBase* protocol, CBitBuffer& buffer)
{
    const uint32_t length = buffer.GetPos() / 8;
    return Write(protocol, buffer, false) < 0 ? -1 : int32_t(length);
}

int32_t CLoopbackPort::Write(CProtocolBase* protocol, CBitBuffer& buffer, bool notifySent)
{
    if (!IsOpen())
        return -1;
    const uint32_t length = buffer.GetPos() / 8;
    // A fault of the encoding protocol is only counted; no protocol hears an error for it.
    if (buffer.Overrun() || length > buffer.GetSize() / 8 || length < kMinFrameSize) {
        ++m_badSends;
        return -1;
    }
    if (m_failSends || (m_maxTransfer != 0 && length > m_maxTransfer)) {
        if (m_notifyFailedSend)
            NotifyError({kWriteFailedCode, kWriteFailedSystemError});
        return -1;
    }

    CLoopbackFrame frame;
    frame.from = m_side;
    frame.writeId = m_nextWriteId++;
    frame.sender = protocol;
    frame.bytes.assign(buffer.GetData(), buffer.GetData() + length);
    // The hook gets the port's own copy, so corrupting it leaves the sender's buffer intact.
    const EFrameAction action = m_link.RunHook(frame);

    const uint64_t connection = m_link.m_connection;
    const ESide to = m_side == ESide::Host ? ESide::Instrument : ESide::Host;
    // The caller still gets a valid id here and learns of the failure from the event loop, unlike
    // a send set to fail, which returns -1.
    if (action == EFrameAction::FailWrite) {
        m_link.Post([this, connection] {
            if (m_link.m_connection == connection)
                NotifyError({kWriteFailedCode, kWriteFailedSystemError});
        });
        return frame.writeId;
    }
    if (notifySent) {
        m_link.Post([this, connection, protocol, id = frame.writeId] {
            // As over USB: only a protocol still registered hears of its write.
            if (m_link.m_connection == connection && IsRegistered(protocol))
                protocol->OnSent(id);
        });
    }
    if (action == EFrameAction::Deliver)
        m_link.PostDelivery(to, connection, std::move(frame.bytes));
    else if (action == EFrameAction::Hold)
        m_link.m_held.push_back({to, connection, std::move(frame.bytes)});
    return frame.writeId;
}

void CLoopbackPort::Receive(std::vector<uint8_t> bytes)
{
    CBitBuffer buffer(bytes.data(), uint32_t(bytes.size() * 8));
    const uint32_t code = ReceiveFrame(buffer);
    if (code == 0) {
        ++m_framesReceived;
        return;
    }
    // The counters are updated before the notification, so that an OnError handler reads the
    // current values.
    ++m_receiveErrors;
    m_lastReceiveError = code;
    NotifyError({code, 0});
}

std::string CLoopbackPort::GetPortErrorText(const CPortError& error) const
{
    return "Loopback error " + std::to_string(error.code);
}

bool CLoopbackPort::IsOpen() const
{
    return m_link.m_connected;
}

const CDeviceInfo* CLoopbackPort::GetDeviceInfo() const
{
    return IsOpen() && m_info ? &*m_info : nullptr;
}

// --- CLoopbackLink ----------------------------------------------------------

CLoopbackLink::CLoopbackLink(uint32_t bufferSize)
    : m_host(*this, ESide::Host, bufferSize), m_instrument(*this, ESide::Instrument, bufferSize)
{ }

CLoopbackLink::~CLoopbackLink()
{
    // As the USB port does when it goes; the posted events die with m_events.
    m_connected = false;
    ++m_connection;
    m_host.NotifyDisconnect();
    m_instrument.NotifyDisconnect();
}

void CLoopbackLink::Connect()
{
    if (m_connected)
        return;
    // State, number and buffer sizes are settled first, so that an OnConnect handler can send at
    // once and sees the size it will have for this connection.
    m_connected = true;
    ++m_connection;
    for (CLoopbackPort* port : {&m_host, &m_instrument})
        if (port->m_info && port->m_info->vendorValue8 != 0)
            port->m_bufferSize = port->m_info->vendorValue8;
    m_instrument.NotifyConnect();
    m_host.NotifyConnect();
}

void CLoopbackLink::Disconnect()
{
    if (!m_connected)
        return;
    // Closed before anyone is told, so that a Send from an OnDisconnect handler returns -1 instead
    // of posting a frame.
    m_connected = false;
    ++m_connection;
    m_host.NotifyDisconnect();
    m_instrument.NotifyDisconnect();
}

void CLoopbackLink::ReportError(ESide side, CPortError error)
{
    Side(side).NotifyError(error);
}

void CLoopbackLink::QueueConnect()
{
    Post([this] { Connect(); });
}

void CLoopbackLink::QueueDisconnect()
{
    Post([this] { Disconnect(); });
}

void CLoopbackLink::QueueError(ESide side, CPortError error)
{
    Post([this, side, error] { ReportError(side, error); });
}

void CLoopbackLink::QueueCall(std::function<void()> action)
{
    Post(std::move(action));
}

void CLoopbackLink::ReleaseHeld()
{
    // Held frames keep the connection number they were sent under, so those held across a
    // disconnect are posted too, then counted as lost.
    std::deque<Held> held;
    held.swap(m_held);
    for (Held& h : held)
        PostDelivery(h.to, h.connection, std::move(h.bytes));
}

bool CLoopbackLink::RunOne()
{
    // Every event of m_events comes from Post, so the count says whether one is there.
    if (m_pending == 0)
        return false;
    // wx handles one pending event of the handler per call, which makes this a single step.
    m_events.ProcessPendingEvents();
    return true;
}

void CLoopbackLink::Post(std::function<void()> action)
{
    ++m_pending;
    m_events.CallAfter([this, action = std::move(action)] {
        // Counted down before the action runs, so that Pending() seen from inside it covers only
        // what is still queued, including anything it posts itself.
        --m_pending;
        action();
    });
}

void CLoopbackLink::PostDelivery(ESide to, uint64_t connection, std::vector<uint8_t> bytes)
{
    // std::function copies what it holds; sharing the bytes avoids copying the frame, and lets the
    // lambda, const by default, move them out.
    auto frame = std::make_shared<std::vector<uint8_t>>(std::move(bytes));
    Post([this, to, connection, frame] {
        // A reconnect alone must not revive a frame: sent under connection 1, it meets 3 after a
        // disconnect and a connect.
        if (!m_connected || m_connection != connection) {
            ++m_lost;
            return;
        }
        Side(to).Receive(std::move(*frame));
    });
}

} // namespace TestSupport
