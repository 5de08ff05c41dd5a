#pragma once
// A small host for driving a virtual instrument through the real bus: the capability
// query as device discovery makes it, and one open connection carrying the computer's
// side of the control, image-transfer and display protocols, all through the platform's
// driver calls (CreateFileA, overlapped ReadFile/WriteFile, DeviceIoControl).
//
// Everything here blocks the calling thread and bounds every wait.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "holt/port/PortUSBBase.h"
#include "holt/port/UsbFrame.h"
#include "holt/protocol/ctrl/CtrlBase.h"
#include "holt/protocol/it/ITBase.h"
#include "holt/protocol/ui/UIBase.h"
#include "platform/Windows.h"
#include "tools/ignoring_sides/IgnoringCtrl.h"
#include "tools/ignoring_sides/IgnoringIT.h"
#include "tools/ignoring_sides/IgnoringUI.h"
#include "vask/usb/DeviceInfo.h"

struct libusb_device_handle;

namespace HostHarness {

using Bytes = std::vector<uint8_t>;
using Milliseconds = std::chrono::milliseconds;

inline constexpr Milliseconds kLimit{10000}; // bounds a broken exchange; never a speed check

// What the program's capability query finds (its defaults where a step failed), and whether
// it could ask at all: 0 filled, 1 held by another application, 2 any other failure.
struct CCapabilities : CDeviceInfo
{
    int status = 2;
    bool identified = false;
};

CCapabilities QueryCapabilities(const std::string& path);

// One control transfer (device to host) through a read-only handle; the data stage, or
// nothing with the Windows error when the open or the transfer failed (a stall: ERROR_GEN_FAILURE).
std::optional<Bytes> ControlRequest(const std::string& path, uint8_t requestType, uint8_t request,
                                    uint16_t value, uint16_t index, uint16_t length, DWORD* error = nullptr);

// The path of a node of the control class in `folder` other than `except`, once there is one.
std::optional<std::string> WaitForDevice(const std::string& folder, Milliseconds limit = kLimit,
                                         const std::string& except = {});
bool WaitForGone(const std::string& path, Milliseconds limit = kLimit);

// The harness's open connection, with the computer's side of the three protocols.
class CHostHarness
{
public:
    // Opens the node overlapped for reading and writing; null with the Windows error.
    static std::unique_ptr<CHostHarness> Open(const std::string& path, DWORD* error = nullptr);
    // A bare libusb host instead: `handle` has the instrument's interface claimed (the caller
    // keeps and closes it); frames go as synchronous bulk transfers on the endpoints given,
    // a zero-length packet after a transfer of whole packets of `packetSize`.
    static std::unique_ptr<CHostHarness> OnLibusb(libusb_device_handle* handle, uint8_t bulkIn, uint8_t bulkOut,
                                                  uint16_t packetSize);
    ~CHostHarness();
    CHostHarness(const CHostHarness&) = delete;
    CHostHarness& operator=(const CHostHarness&) = delete;

    HANDLE Handle() const { return m_handle; }
    Holt::Protocol::Ctrl::CCtrlBase* Ctrl();
    Holt::Protocol::IT::CITBase* IT();
    Holt::Protocol::UI::CUIBase* UI();

    // Encodes the message and writes it; the Windows error of the write (0 when acknowledged).
    DWORD Send(Holt::Port::CMsgBase& msg, Milliseconds limit = kLimit);
    // Writes raw bytes as one bulk-out transfer and waits for its acknowledgement.
    DWORD Write(const Bytes& bytes, Milliseconds limit = kLimit);
    // Starts a write without waiting; WaitWrite gives its error, or nothing while it is in flight.
    bool StartWrite(const Bytes& bytes);
    std::optional<DWORD> WaitWrite(Milliseconds limit);

    // The next bulk-in transfer; nothing when none came in time or the read failed.
    std::optional<Bytes> Receive(Milliseconds limit = kLimit);
    DWORD ReadError() const { return m_readError; }

    // The frame's check by the USB framing: 0, or the port error code.
    uint32_t CheckFrame(const Bytes& frame);
    // Decodes a received frame as TReply when it is one (protocol, message id and payload).
    template <class TReply> std::optional<TReply> Decode(const Bytes& frame);
    // Sends the request and decodes the next frame as TReply.
    template <class TReply, class TRequest>
    std::optional<TReply> Ask(TRequest& request, Milliseconds limit = kLimit)
    {
        if (Send(request) != 0)
            return std::nullopt;
        const auto frame = Receive(limit);
        if (!frame)
            return std::nullopt;
        return Decode<TReply>(*frame);
    }

private:
    class CPort;

    CHostHarness();
    void StartRead();
    template <class TReply> auto* ProtocolFor();

    HANDLE m_handle = INVALID_HANDLE_VALUE;
    libusb_device_handle* m_usb = nullptr;
    uint8_t m_bulkIn = 0, m_bulkOut = 0;
    uint16_t m_packetSize = 0;
    HANDLE m_readEvent = nullptr, m_writeEvent = nullptr;
    OVERLAPPED m_readOverlapped{}, m_writeOverlapped{};
    bool m_readPending = false, m_writePending = false;
    DWORD m_readError = 0;
    Bytes m_readBuffer, m_writeBuffer, m_sendBuffer;
    std::unique_ptr<CPort> m_port;
    // The computer's side of each protocol: they only encode and decode, the harness reads
    // the answers itself.
    std::unique_ptr<IgnoringSides::CIgnoringCtrl> m_ctrl;
    std::unique_ptr<IgnoringSides::CIgnoringIT> m_it;
    std::unique_ptr<IgnoringSides::CIgnoringUI> m_ui;
};

template <class TReply> auto* CHostHarness::ProtocolFor()
{
    if constexpr (std::is_constructible_v<TReply, Holt::Protocol::Ctrl::CCtrlBase*>)
        return Ctrl();
    else if constexpr (std::is_constructible_v<TReply, Holt::Protocol::IT::CITBase*>)
        return IT();
    else
        return UI();
}

template <class TReply> std::optional<TReply> CHostHarness::Decode(const Bytes& frame)
{
    auto* protocol = ProtocolFor<TReply>();
    if (CheckFrame(frame) != 0)
        return std::nullopt;
    const auto header = Holt::Port::ReadUsbFrameHeader(frame);
    if (header->protocolId != protocol->GetProtocolId() || header->messageId != TReply::kId)
        return std::nullopt;
    CBitBuffer bits(frame.data(), uint32_t(frame.size() * 8));
    bits.SetPos(Holt::Port::CPortUSBBase::kHeaderSize * 8);
    TReply reply(protocol);
    if (reply.Decode(bits) == 0)
        return std::nullopt;
    return reply;
}

// The image transfer as the program makes it: memory information, the erase of every
// block the container needs, one transfer in blocks that fill a send buffer of
// `bufferSize` bytes, and its end with the checksum; with `display`, the display's
// query, begin, texts, progress and end around it. False with the failing step.
struct CTransferOutcome
{
    bool ok = false;
    std::string failure;
    uint32_t blocksErased = 0;
    uint32_t dataBlocks = 0;
};
CTransferOutcome RunTransfer(CHostHarness& host, const Bytes& container, uint32_t bufferSize, bool display);

} // namespace HostHarness
