#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>
#include <wx/event.h>

#include "holt/port/PortTypes.h"
#include "holt/port/ProtocolBase.h"
#include "vask/port/DevicePort.h"
#include "vask/usb/DeviceInfo.h"

namespace TestSupport {

// A loopback link: two USB-framed ports joined back to back, the host side (where
// the program's protocols sit) and the instrument side (where a test's scripted
// instrument sits). Frames are encoded by the sending protocol, copied, and
// handed to the other port's ReceiveFrame, which checks length and CRC and
// dispatches to the protocol in the frame's slot; a frame it rejects reaches
// that port's protocols as OnError with the frame error code, as over USB.
//
// Everything runs on the GUI thread of a wx test (orbit_test(... WX ...)).
// Nothing is called back from inside Send: every write completion, delivery and
// queued notification is posted to the wx event loop, one event each, and runs
// in the order it was posted (one FIFO for both directions). Drive the loop with
// TestSupport::RunUntil. A write's completion (OnSent) is posted before its
// delivery, so the sender hears OnSent before any reply to that frame.
//
// Connection: the link starts disconnected. Connect() opens both sides and tells
// the instrument's protocols, then the host's, OnConnect; a protocol registering
// while connected hears OnConnect inside Register (as with the USB port).
// Disconnect() closes both and tells them OnDisconnect; frames and completions
// still queued from before are then dropped (also after a later Connect), as a
// device that leaves the bus loses what was in flight. Destroying the link
// tells both sides OnDisconnect, and nothing queued runs afterwards.
//
// Hooks: one frame hook, called inside Send for every frame that is sent (either
// direction) before anything is queued; it may inspect the frame, change its
// bytes (corrupt it) and choose what happens to it (EFrameAction). Held frames
// wait until ReleaseHeld() queues them for delivery, behind anything already queued.
//
// Typical use:
//   CLoopbackLink link(4118);                  // both sides' GetBufferSize()
//   CScriptedInstrument instrument(&link.Instrument()); // registers its protocols there
//   CUpdateEngine engine(..., &link.Host());   // registers on the host side
//   link.Host().SetDeviceInfo(info);           // what GetDeviceInfo() reports while connected
//   link.Connect();                            // OnConnect on both sides
//   ASSERT_TRUE(RunUntil([&] { return done; }));
//   EXPECT_EQ(link.Host().BadSends(), 0u);
// The instrument answers from its handlers with its own Send; to restart it,
// it calls QueueDisconnect() and QueueConnect() after its last reply.
// Destroy (or unregister) the protocols before the link, or with it; never
// destroy the link from inside one of its own callbacks.
class CLoopbackLink;

enum class ESide
{
    Host,
    Instrument,
};

// One frame as it was sent.
struct CLoopbackFrame
{
    ESide from = ESide::Host;
    int32_t writeId = -1;
    Holt::Port::CProtocolBase* sender = nullptr;
    std::vector<uint8_t> bytes; // the whole frame; a hook may change it

    // Header fields read from the bytes (UsbFrame.h); ~0u when the frame is shorter than a header.
    uint32_t ProtocolId() const;
    uint32_t Version() const;
    uint32_t MessageId() const;
    // The bytes between header and CRC; empty for frames shorter than 18 bytes.
    std::vector<uint8_t> Payload() const;
};

enum class EFrameAction
{
    Deliver,   // OnSent to the sender, then the frame to the other side
    Drop,      // OnSent to the sender; the frame is lost on the way
    Hold,      // OnSent to the sender; the frame waits for ReleaseHeld()
    FailWrite, // the write completes with an error: the sender's port reports
               // CPortError{kWriteFailedCode, kWriteFailedSystemError} to its
               // protocols; no OnSent, no delivery
};

// One side of the link. Built only by CLoopbackLink.
class CLoopbackPort : public Vask::Port::CDevicePort
{
public:
    // Port code of a failed bulk write on the USB port (USB result 8 + 12), and
    // the system error the loopback reports with it.
    static constexpr uint32_t kWriteFailedCode = 20;
    static constexpr uint32_t kWriteFailedSystemError = 31;

    CLoopbackPort(const CLoopbackPort&) = delete;
    CLoopbackPort& operator=(const CLoopbackPort&) = delete;

    // The base's Register, then OnConnect at once when the link is connected.
    int Register(Holt::Port::CProtocolBase* protocol) override;

    // Copies the frame (its first GetPos()/8 bytes), runs the hook and posts the
    // completion and the delivery. Returns the write id (0, 1, 2, ... per port).
    // Returns -1 without posting anything when: the link is disconnected; the
    // frame did not fit the sender's buffer (Overrun) or is shorter than 18
    // bytes (counted by BadSends, a fault of the sending protocol); sends are set
    // to fail or the frame is above the maximum transfer size (the port's
    // protocols then first hear OnError{kWriteFailedCode, kWriteFailedSystemError},
    // as the USB port reports a write that did not start).
    int32_t Send(Holt::Port::CProtocolBase* protocol, CBitBuffer& buffer) override;
    // As Send, but no OnSent follows; returns the frame length or -1.
    int32_t SendSync(Holt::Port::CProtocolBase* protocol, CBitBuffer& buffer) override;

    // SetBufferSize's value; Connect takes the device record's vendorValue8
    // instead when a record with a non-zero value is set (as the USB port does).
    uint32_t GetBufferSize() const override { return m_bufferSize; }
    std::string GetPortErrorText(const Holt::Port::CPortError& error) const override;

    bool IsOpen() const override;
    // The record set with SetDeviceInfo while the link is connected; null otherwise.
    const CDeviceInfo* GetDeviceInfo() const override;

    void SetBufferSize(uint32_t bytes) { m_bufferSize = bytes; }
    void SetDeviceInfo(const CDeviceInfo& info) { m_info = info; }
    void ClearDeviceInfo() { m_info.reset(); }
    // Makes every later Send fail to start (see Send); `notify` false makes it
    // fail silently, returning -1 only.
    void FailSends(bool fail, bool notify = true)
    {
        m_failSends = fail;
        m_notifyFailedSend = notify;
    }
    // Frames longer than this fail to start like FailSends; 0 (the default) for no limit.
    void SetMaxTransfer(uint32_t bytes) { m_maxTransfer = bytes; }

    // Received frames that ReceiveFrame rejected, and the code of the last one (0 if none).
    uint32_t ReceiveErrors() const { return m_receiveErrors; }
    uint32_t LastReceiveError() const { return m_lastReceiveError; }
    // Frames this port dispatched (ReceiveFrame returned 0).
    uint32_t FramesReceived() const { return m_framesReceived; }
    // Sends refused because the protocol built a frame that did not fit or had no header.
    uint32_t BadSends() const { return m_badSends; }

private:
    friend class CLoopbackLink;
    CLoopbackPort(CLoopbackLink& link, ESide side, uint32_t bufferSize);

    int32_t Write(Holt::Port::CProtocolBase* protocol, CBitBuffer& buffer, bool notifySent);
    void Receive(std::vector<uint8_t> bytes);

    CLoopbackLink& m_link;
    ESide m_side;
    uint32_t m_bufferSize;
    std::optional<CDeviceInfo> m_info;
    int32_t m_nextWriteId = 0;
    bool m_failSends = false;
    bool m_notifyFailedSend = true;
    uint32_t m_maxTransfer = 0;
    uint32_t m_receiveErrors = 0;
    uint32_t m_lastReceiveError = 0;
    uint32_t m_framesReceived = 0;
    uint32_t m_badSends = 0;
};

class CLoopbackLink
{
public:
    using FrameHook = std::function<EFrameAction(CLoopbackFrame& frame)>;

    // Both sides start with `bufferSize` as their buffer size, disconnected.
    explicit CLoopbackLink(uint32_t bufferSize = 4096);
    ~CLoopbackLink();
    CLoopbackLink(const CLoopbackLink&) = delete;
    CLoopbackLink& operator=(const CLoopbackLink&) = delete;

    CLoopbackPort& Host() { return m_host; }
    CLoopbackPort& Instrument() { return m_instrument; }
    CLoopbackPort& Side(ESide side) { return side == ESide::Host ? m_host : m_instrument; }

    // Now, from the caller: open/close both sides and notify (see the file comment).
    // Connecting a connected link or disconnecting a disconnected one does nothing.
    void Connect();
    void Disconnect();
    bool IsConnected() const { return m_connected; }
    // Now: the side's protocols hear OnError(error).
    void ReportError(ESide side, Holt::Port::CPortError error);

    // The same, posted behind everything already queued: a scripted instrument
    // can leave the bus and come back after its last reply (a reboot).
    void QueueConnect();
    void QueueDisconnect();
    void QueueError(ESide side, Holt::Port::CPortError error);
    // Runs `action` from the event loop behind everything already queued.
    void QueueCall(std::function<void()> action);

    // Replaces the frame hook; an empty hook delivers everything.
    void SetHook(FrameHook hook) { m_hook = std::move(hook); }

    size_t HeldCount() const { return m_held.size(); }
    // Queues the held frames for delivery in the order they were sent.
    void ReleaseHeld();
    void DropHeld() { m_held.clear(); }

    // Posted events that have not run yet.
    size_t Pending() const { return m_pending; }
    // Runs the oldest of them now, from the caller; false when none is queued. For a driver
    // that steps the link itself, one event at a time, instead of running an event loop.
    bool RunOne();
    // Frames posted for delivery but dropped because their connection had ended.
    uint32_t LostFrames() const { return m_lost; }

private:
    friend class CLoopbackPort;

    struct Held
    {
        ESide to;
        uint64_t connection;
        std::vector<uint8_t> bytes;
    };

    void Post(std::function<void()> action);
    void PostDelivery(ESide to, uint64_t connection, std::vector<uint8_t> bytes);
    EFrameAction RunHook(CLoopbackFrame& frame) { return m_hook ? m_hook(frame) : EFrameAction::Deliver; }

    CLoopbackPort m_host;
    CLoopbackPort m_instrument;
    bool m_connected = false;
    uint64_t m_connection = 0; // changes at every connect and disconnect
    FrameHook m_hook;
    std::deque<Held> m_held;
    size_t m_pending = 0;
    uint32_t m_lost = 0;
    wxEvtHandler m_events; // last member: destroyed first, dropping whatever is still posted
};

} // namespace TestSupport
