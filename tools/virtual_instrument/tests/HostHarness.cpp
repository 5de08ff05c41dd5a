/*
 * Plays the computer's side of the connection for the tests: it finds device nodes, sends framed
 * requests, collects replies and can run a whole installation. A host talks either through an
 * overlapped file handle on a node path or through a libusb handle lent by the caller, and Receive
 * and Write choose between them by whether m_usb is set. On a file handle one read is kept pending
 * from Open onwards, and Receive takes its result and starts the next. Writes go out one at a
 * time, and their state is shared by StartWrite, WaitWrite and the destructor. RunTransfer builds
 * the full sequence from these pieces.
 */
#include "tools/virtual_instrument/tests/HostHarness.h"

#include <libusb.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <thread>
#include <unistd.h>

#include "holt/port/Checksum.h"
#include "holt/protocol/ctrl/CtrlMessages.h"
#include "holt/protocol/it/ITMessages.h"
#include "holt/protocol/ui/UIMessages.h"
#include "platform/DriverInterface.h"
#include "platform/linux/BusProtocol.h"
#include "tools/ignoring_sides/IgnoringFactoryCallback.h"
#include "vask/usb/CapabilityQuery.h"
#include "vask/usb/DeviceRequests.h"

namespace HostHarness {

namespace Ctrl = Holt::Protocol::Ctrl;
namespace IT = Holt::Protocol::IT;
namespace UI = Holt::Protocol::UI;
namespace Usb = Vask::USB;
using Clock = std::chrono::steady_clock;

namespace {

// Share mode 0 asks for exclusive use, so a second open of the same node is expected to fail while
// this handle lives.
HANDLE OpenNode(const std::string& path, DWORD access, DWORD flags)
{
    return CreateFileA(path.c_str(), access, 0, nullptr, OPEN_EXISTING, flags, nullptr);
}

} // namespace

CCapabilities QueryCapabilities(const std::string& path)
{
    // Reports of a class outside the driver's table go nowhere: the harness asks for the
    // instrument's own class.
    CIgnoringFactoryCallback owner;
    CCapabilities r;
    r.status = Vask::USB::QueryDeviceCapabilities(path, Driver::kGuidGenericControl, r, owner);
    // A filled answer can still carry the notIdentified mark, so both conditions must hold.
    r.identified = r.status == Vask::USB::QueryFilled && !r.notIdentified;
    return r;
}

std::optional<Bytes> ControlRequest(const std::string& path, uint8_t requestType, uint8_t request,
                                    uint16_t value, uint16_t index, uint16_t length, DWORD* error)
{
    // Uses a handle of its own without the overlapped flag, so the call waits for its result. It
    // cannot be used beside an open CHostHarness, because nodes are opened unshared.
    HANDLE h = OpenNode(path, GENERIC_READ, 0);
    if (h == INVALID_HANDLE_VALUE) {
        if (error)
            *error = GetLastError();
        return std::nullopt;
    }
    Bytes data(length);
    const auto n = Usb::ControlTransferIn(h, requestType, request, value, index, length, data.data());
    // The error is read before CloseHandle, which could overwrite it.
    if (error)
        *error = n ? 0 : GetLastError();
    CloseHandle(h);
    if (!n)
        return std::nullopt;
    // The device may return fewer bytes than asked for; the buffer is cut to what arrived, so its
    // size is the answer's length.
    data.resize(*n);
    return data;
}

std::optional<std::string> WaitForDevice(const std::string& folder, Milliseconds limit,
                                         const std::string& except)
{
    const auto deadline = Clock::now() + limit;
    const std::string prefix = VUsb::ClassText(Driver::kGuidGenericControl) + "#";
    for (;;) {
        std::error_code ec;
        // With the error code a folder that does not exist yet gives an empty listing instead of
        // an exception, and the loop tries again.
        for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
            const std::string name = entry.path().filename().string();
            if (name.starts_with(prefix) && entry.path().string() != except)
                return entry.path().string();
        }
        // The time is checked after the scan, so a limit of 0 still looks once.
        if (Clock::now() >= deadline)
            return std::nullopt;
        std::this_thread::sleep_for(Milliseconds(2));
    }
}

bool WaitForGone(const std::string& path, Milliseconds limit)
{
    const auto deadline = Clock::now() + limit;
    while (::access(path.c_str(), F_OK) == 0) {
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(Milliseconds(2));
    }
    return true;
}

// ---- the connection ------------------------------------------------------------------------

// The host's framing; frames the protocols send land in the host's send buffer.
class CHostHarness::CPort final : public Holt::Port::CPortUSBBase
{
public:
    // Sending through the port is refused: messages leave only through CHostHarness::Send, which
    // encodes and writes them itself. The port serves to check received frames and to give the
    // protocols something to belong to.
    int32_t SendSync(Holt::Port::CProtocolBase*, CBitBuffer&) override { return -1; }
    int32_t Send(Holt::Port::CProtocolBase*, CBitBuffer&) override { return -1; }
    uint32_t GetBufferSize() const override { return 0xC000; }
    std::string GetPortErrorText(const Holt::Port::CPortError&) const override { return "host port error"; }
};

// The protocol objects receive the port's raw pointer, so m_port must be declared before them in
// the class; members are initialised in declaration order, whatever the order written here.
CHostHarness::CHostHarness()
    : m_readBuffer(0xC000), m_sendBuffer(0xC000), m_port(std::make_unique<CPort>()),
      m_ctrl(std::make_unique<IgnoringSides::CIgnoringCtrl>(m_port.get())),
      m_it(std::make_unique<IgnoringSides::CIgnoringIT>(m_port.get())),
      m_ui(std::make_unique<IgnoringSides::CIgnoringUI>(m_port.get()))
{
    // Both events are manual-reset and start unsignalled. A finished transfer keeps its event set
    // until the next start resets it, so a wait that comes late still returns at once.
    m_readEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    m_writeEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
}

CHostHarness::~CHostHarness()
{
    // A host made by OnLibusb opens no file handle, and its libusb handle stays the caller's to
    // close.
    if (m_handle != INVALID_HANDLE_VALUE) {
        CloseHandle(m_handle);
        // Closing ends the pending transfers; their buffers must outlive that.
        if (m_readPending)
            WaitForSingleObject(m_readEvent, DWORD(kLimit.count()));
        if (m_writePending)
            WaitForSingleObject(m_writeEvent, DWORD(kLimit.count()));
    }
    // The events go last, since the waits above and the pending transfers still use them.
    CloseHandle(m_readEvent);
    CloseHandle(m_writeEvent);
}

Ctrl::CCtrlBase* CHostHarness::Ctrl()
{
    return m_ctrl.get();
}
IT::CITBase* CHostHarness::IT()
{
    return m_it.get();
}
UI::CUIBase* CHostHarness::UI()
{
    return m_ui.get();
}

std::unique_ptr<CHostHarness> CHostHarness::Open(const std::string& path, DWORD* error)
{
    std::unique_ptr<CHostHarness> host(new CHostHarness());
    host->m_handle = OpenNode(path, GENERIC_READ | GENERIC_WRITE, FILE_FLAG_OVERLAPPED);
    // The error is taken directly after the open, before another call can change it; success is
    // reported as 0.
    if (error)
        *error = host->m_handle == INVALID_HANDLE_VALUE ? GetLastError() : 0;
    if (host->m_handle == INVALID_HANDLE_VALUE)
        return nullptr;
    // Receive only collects a read that is already pending, so the first one has to be started
    // here.
    host->StartRead();
    return host;
}

// The handle is borrowed and must outlive the host. No read is started, because libusb transfers
// here are synchronous. packetSize must not be 0, as Write divides by it: with 512, a transfer of
// 1024 bytes needs a closing empty one, while 1000 bytes end with a short packet of 488.
std::unique_ptr<CHostHarness> CHostHarness::OnLibusb(libusb_device_handle* handle, uint8_t bulkIn, uint8_t bulkOut,
                                                     uint16_t packetSize)
{
    std::unique_ptr<CHostHarness> host(new CHostHarness());
    host->m_usb = handle;
    host->m_bulkIn = bulkIn;
    host->m_bulkOut = bulkOut;
    host->m_packetSize = packetSize;
    return host;
}

void CHostHarness::StartRead()
{
    m_readOverlapped = {};
    m_readOverlapped.hEvent = m_readEvent;
    ResetEvent(m_readEvent);
    DWORD n = 0;
    // ERROR_IO_PENDING is the normal case. A read that completes at once also signals the event,
    // so it is treated as pending too and Receive handles both alike.
    if (!ReadFile(m_handle, m_readBuffer.data(), DWORD(m_readBuffer.size()), &n, &m_readOverlapped) &&
        GetLastError() != ERROR_IO_PENDING) {
        // With no read pending, later calls to Receive return nothing at once, and ReadError tells
        // why.
        m_readError = GetLastError();
        m_readPending = false;
        return;
    }
    m_readPending = true;
}

std::optional<Bytes> CHostHarness::Receive(Milliseconds limit)
{
    if (m_usb) {
        int n = 0;
        const int rc = libusb_bulk_transfer(m_usb, m_bulkIn, m_readBuffer.data(), int(m_readBuffer.size()), &n,
                                            unsigned(limit.count()));
        if (rc != 0)
            return std::nullopt;
        return Bytes(m_readBuffer.begin(), m_readBuffer.begin() + n);
    }
    // After a timeout the read stays pending, so a late transfer is still delivered by a later
    // call.
    if (!m_readPending || WaitForSingleObject(m_readEvent, DWORD(limit.count())) != WAIT_OBJECT_0)
        return std::nullopt;
    DWORD n = 0;
    // Cleared before the result is known: if the transfer failed, no new read is started and the
    // destructor has nothing to wait for.
    m_readPending = false;
    if (!GetOverlappedResult(m_handle, &m_readOverlapped, &n, FALSE)) {
        m_readError = GetLastError();
        return std::nullopt;
    }
    // The bytes are copied out before StartRead hands the same buffer to the next transfer.
    Bytes transfer(m_readBuffer.begin(), m_readBuffer.begin() + n);
    StartRead();
    return transfer;
}

bool CHostHarness::StartWrite(const Bytes& bytes)
{
    if (m_writePending)
        return false;
    // The transfer reads from this copy until it completes, so the caller's bytes may go away
    // earlier. That is also why a second write is refused while one is pending.
    m_writeBuffer = bytes;
    m_writeOverlapped = {};
    m_writeOverlapped.hEvent = m_writeEvent;
    ResetEvent(m_writeEvent);
    DWORD n = 0;
    if (!WriteFile(m_handle, m_writeBuffer.data(), DWORD(m_writeBuffer.size()), &n, &m_writeOverlapped) &&
        GetLastError() != ERROR_IO_PENDING)
        return false;
    m_writePending = true;
    return true;
}

// Empty means the write is still under way and can be waited for again. Otherwise the value is the
// final error, with 0 for success.
std::optional<DWORD> CHostHarness::WaitWrite(Milliseconds limit)
{
    if (!m_writePending)
        return DWORD(ERROR_INVALID_PARAMETER);
    if (WaitForSingleObject(m_writeEvent, DWORD(limit.count())) != WAIT_OBJECT_0)
        return std::nullopt;
    m_writePending = false;
    DWORD n = 0;
    if (!GetOverlappedResult(m_handle, &m_writeOverlapped, &n, FALSE))
        return GetLastError();
    // A transfer that took only part of the bytes counts as a failure.
    return n == m_writeBuffer.size() ? DWORD(0) : DWORD(ERROR_GEN_FAILURE);
}

DWORD CHostHarness::Write(const Bytes& bytes, Milliseconds limit)
{
    if (m_usb) {
        int n = 0;
        // libusb uses one non-const pointer type for both directions; an OUT transfer only reads
        // from it.
        auto* data = const_cast<uint8_t*>(bytes.data());
        if (libusb_bulk_transfer(m_usb, m_bulkOut, data, int(bytes.size()), &n, unsigned(limit.count())) != 0 ||
            n != int(bytes.size()))
            return ERROR_GEN_FAILURE;
        // The device sees where a transfer of whole packets ends only by a zero-length one.
        if (bytes.size() % m_packetSize == 0 &&
            libusb_bulk_transfer(m_usb, m_bulkOut, data, 0, &n, unsigned(limit.count())) != 0)
            return ERROR_GEN_FAILURE;
        return 0;
    }
    // StartWrite fails for two reasons, told apart by m_writePending: an earlier write still under
    // way, or an error from WriteFile. After a WAIT_TIMEOUT from here the write remains pending,
    // so the next call reports ERROR_IO_PENDING.
    if (!StartWrite(bytes))
        return m_writePending ? DWORD(ERROR_IO_PENDING) : GetLastError();
    return WaitWrite(limit).value_or(DWORD(WAIT_TIMEOUT));
}

DWORD CHostHarness::Send(Holt::Port::CMsgBase& msg, Milliseconds limit)
{
    // The bit buffer is measured in bits, hence the factor 8, while Encode's result is used as a
    // byte count. A count of 0 is taken to mean that the message did not fit.
    CBitBuffer bits(m_sendBuffer.data(), uint32_t(m_sendBuffer.size() * 8));
    const uint32_t size = msg.Encode(bits);
    if (size == 0)
        return ERROR_INSUFFICIENT_BUFFER;
    return Write(Bytes(m_sendBuffer.begin(), m_sendBuffer.begin() + size), limit);
}

// Runs the framing's check over one received transfer; 0 means a good frame, and other values name
// what was wrong with it.
uint32_t CHostHarness::CheckFrame(const Bytes& frame)
{
    CBitBuffer bits(frame.data(), uint32_t(frame.size() * 8));
    return m_port->ReceiveFrame(bits);
}

// ---- a whole transfer ----------------------------------------------------------------------

CTransferOutcome RunTransfer(CHostHarness& host, const Bytes& container, uint32_t bufferSize, bool display)
{
    CTransferOutcome outcome;
    // The counters keep their values on failure, so the outcome shows how far the transfer got as
    // well as the step that failed.
    auto fail = [&](const std::string& step) {
        outcome.failure = step;
        return outcome;
    };
    // Text and progress requests have no acknowledgement to wait for; true only means that the
    // write went out.
    auto text = [&](const char* line) {
        UI::CReqText request(host.UI());
        request.SetText(line);
        return host.Send(request) == 0;
    };
    auto progress = [&](uint32_t percent) {
        UI::CReqProgress request(host.UI());
        request.percent = percent;
        return host.Send(request) == 0;
    };
    if (display) {
        UI::CQryInfo query(host.UI());
        const auto info = host.Ask<UI::CRpyInfo>(query);
        if (!info || info->result != 0 || info->count == 0 || info->elements[0].kind != 0)
            return fail("display info");
        UI::CReqBegin begin(host.UI());
        const auto ack = host.Ask<UI::CAckBegin>(begin);
        if (!ack || ack->result != 0)
            return fail("display begin");
    }
    IT::CQryInfo query(host.IT());
    const auto info = host.Ask<IT::CRpyInfo>(query);
    // The block size is checked because it is the divisor below.
    if (!info || info->tables[0].GetUsableCount() == 0 || info->tables[0].entries[0].blockSize == 0)
        return fail("memory info");
    const auto& memory = info->tables[0].entries[0];
    // Rounds up so that the last, partly used block is erased too: 100000 bytes in blocks of 65536
    // give 1.53, so 2 blocks.
    const uint32_t blocks = uint32_t(std::ceil(double(container.size()) / memory.blockSize));
    if (display && (!text("Erasing...      ") || !progress(0)))
        return fail("display erase text");
    for (uint32_t block = 0; block < blocks; ++block) {
        // Erasing covers the first 30 percent. With 4 blocks the steps are 7, 15 and 22; block 0
        // is skipped because 0 was already sent.
        if (display && block > 0 && !progress(block * 30 / blocks))
            return fail("display erase progress");
        IT::CReqErase erase(host.IT());
        erase.block = block;
        const auto ack = host.Ask<IT::CAckErase>(erase);
        if (!ack || ack->result != 0)
            return fail("erase " + std::to_string(block));
        ++outcome.blocksErased;
    }
    if (display && !text("Receiving...    "))
        return fail("display receive text");
    IT::CReqXfrBegin begin(host.IT());
    begin.address = memory.start;
    begin.length = uint32_t(container.size());
    const auto opened = host.Ask<IT::CAckXfrBegin>(begin);
    if (!opened || opened->result != 0)
        return fail("transfer begin");
    // 22 bytes of each buffer are kept back from the data, so a buffer of 49152 leaves 49130 per
    // block, and no block exceeds 65536. bufferSize must be larger than 22, since the subtraction
    // is unsigned.
    const uint32_t capacity = std::min<uint32_t>(bufferSize - 22, 0x10000);
    uint16_t checksum = 0;
    for (std::size_t offset = 0; offset < container.size();) {
        const uint32_t n = uint32_t(std::min<std::size_t>(capacity, container.size() - offset));
        // Data covers the remaining 70 percent. At offset 49130 of 100000 this gives 30 + 34.39,
        // sent as 64. The floating-point factor keeps the division from dropping the fraction
        // early.
        if (display && !progress(uint32_t(30 + 70.0 * offset / container.size())))
            return fail("display data progress");
        IT::CReqXfrData data(host.IT());
        data.length = n;
        // Points into the container without copying, so the container must stay unchanged until
        // the request is encoded.
        data.data = container.data() + offset;
        const auto ack = host.Ask<IT::CAckXfrData>(data);
        if (!ack || ack->result != 0)
            return fail("data block at " + std::to_string(offset));
        // Each call continues from the previous checksum, so the final value covers the whole
        // container and not just the last block.
        checksum = Checksum16(container.data() + offset, n, checksum);
        offset += n;
        ++outcome.dataBlocks;
    }
    if (display && !progress(100))
        return fail("display final progress");
    IT::CReqXfrEnd end(host.IT());
    end.checksum = checksum;
    const auto closed = host.Ask<IT::CAckXfrEnd>(end);
    if (!closed || closed->result != 0)
        return fail("transfer end");
    // The display is closed only after the transfer end was accepted; any earlier failure returns
    // with the display still open on the instrument.
    if (display) {
        UI::CReqEnd request(host.UI());
        const auto ack = host.Ask<UI::CAckEnd>(request);
        if (!ack || ack->result != 0)
            return fail("display end");
    }
    outcome.ok = true;
    return outcome;
}

} // namespace HostHarness
