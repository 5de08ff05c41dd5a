#include "engine/UpdateEngine.h"

#include <wx/app.h>
#include <wx/translation.h>

#include "engine/PortErrorText.h"
#include "engine/Product.h"
#include "image/BinFile.h"
#include "image/CabFile.h"
#include "vask/port/USBPortErrors.h"

using namespace Holt::Protocol::Ctrl;
using Holt::Protocol::IT::CITBase;
using Holt::Protocol::UI::CUIBase;

namespace {

// Reads that fail while nothing is asked of the instrument, or while it leaves
// the bus to restart, are expected and not worth a word.
constexpr uint32_t kQuietReadErrors[] = {Vask::Port::PORT_USB_BULK_READ_FAILED,
                                         Vask::Port::PORT_USB_INTERRUPT_READ_FAILED};

bool IsQuietReadError(uint32_t code)
{
    for (uint32_t quiet : kQuietReadErrors)
        if (code == quiet)
            return true;
    return false;
}

} // namespace

CUpdateEngine::CUpdateEngine(IProgress* progress, Vask::Port::CDevicePort* port, IUpdateDone* done)
    : CCtrlBase(port), m_progress(progress), m_port(port), m_done(done)
{
    // In Stopped an already open device reported during registration changes
    // nothing: instruments are queried only on a connection after this.
    m_state = Stopped;
    m_port->Register(this);
    m_state = Idle;
}

CUpdateEngine::~CUpdateEngine()
{
    StopTimeout();
    m_port->Unregister(this);
    m_transfer.reset(); // unregisters itself
}

bool CUpdateEngine::IsBusy() const
{
    return m_state != Idle && m_state != Stopped;
}

wxString CUpdateEngine::FormatVersion(unsigned version, unsigned build)
{
    // TRANSLATORS: follows an OS version of the instrument, "v1.31, build 312".
    const wxString suffix = version % 2 ? wxString::Format(_(", build %u"), build) : wxString();
    // Whole numbers: a version keeps its point whatever the user's locale writes in numbers.
    return wxString::Format("v%u.%02u%s", version / 100, version % 100, suffix);
}

bool CUpdateEngine::CheckImage(const unsigned char* data, unsigned size)
{
    m_checkedData = nullptr;
    m_checkedSize = 0;
    CCabFile cab(data, data ? size : 0);
    if (!cab.IsValid()) {
        m_progress->SetStatus(_("ERROR: Resource CAB-file does not validate."));
        m_progress->Message(_("ERROR: Resource CAB-file does note validate."));
        return false;
    }
    // An empty entry 0 has no OS image to parse either.
    if (cab.GetEntryOffset(0) == 0 || !cab.IsOccupied(0)) {
        m_progress->SetStatus(_("ERROR: Resource CAB-file parse error."));
        m_progress->Message(_("ERROR: Resource CAB-file parse error."));
        return false;
    }
    CBinFile bin(data + cab.GetEntryOffset(0), cab.GetEntryLength(0));
    if (!bin.Validate()) {
        m_progress->SetStatus(_("ERROR: OS BinFile seems broken. Checksum does not match."));
        m_progress->Message(_("ERROR: OS BinFile seems broken. Checksum does not match."));
        return false;
    }
    m_expectedVersion = bin.GetVersion();
    m_expectedBuild = bin.GetBuild();
    m_checkedData = data;
    m_checkedSize = size;
    m_progress->SetVersionText(FormatVersion(m_expectedVersion, m_expectedBuild));
    return true;
}

bool CUpdateEngine::PrepareSend()
{
    if (m_state != Idle) {
        m_progress->Message(_("Cannot process files if not idle."));
        return false;
    }
    if (!m_port->IsOpen()) {
        m_progress->Message(wxString::Format(_("ERROR: No %s connected."), kProductName));
        return false;
    }
    SizeSendBuffer();
    return true;
}

void CUpdateEngine::SizeSendBuffer()
{
    // A finished transfer still points into the old buffer: it goes first.
    m_transfer.reset();
    m_sendBuffer.assign(m_port->GetBufferSize(), 0);
}

bool CUpdateEngine::StartUpdate(const unsigned char* data, unsigned size)
{
    if (!PrepareSend())
        return false;
    if (!data || data != m_checkedData || size != m_checkedSize) {
        m_progress->SetStatus(_("ERROR: No valid update image. Nothing was sent."));
        m_progress->Message(_("ERROR: No valid update image. Nothing was sent."));
        return false;
    }
    CCabFile cab(data, size);
    if (!cab.IsValid()) {
        m_progress->SetStatus(_("ERROR: CAB-file header is invalid."));
        m_progress->Message(_("ERROR: CAB-file header is invalid."));
        return false;
    }
    m_imageData = data;
    m_imageSize = size;
    QueryMode();
    return true;
}

bool CUpdateEngine::SendControl(Holt::Port::CMsgBase& msg, bool expectReply)
{
    CBitBuffer buffer(m_sendBuffer.data(), uint32_t(m_sendBuffer.size() * 8));
    if (msg.Encode(buffer) == 0 || buffer.Overrun()) {
        // An instrument that reports no room for a control message cannot be updated.
        m_state = Stopped;
        m_progress->Message(_("ERROR: The instrument's send buffer is too small."));
        return false;
    }
    // A write that fails to start reaches OnError before Send returns, which
    // moves the state on: then there is no reply to wait for.
    const int state = m_state;
    const bool sent = Send(buffer) >= 0;
    if (expectReply && m_state == state)
        StartTimeout(Vask::Port::kReplyTimeoutMs);
    return sent;
}

void CUpdateEngine::SendVersionSpecQuery(uint8_t kind)
{
    CQryVersionSpec query(this);
    query.kind = kind;
    SendControl(query, true);
}

void CUpdateEngine::SendReboot(uint8_t mode)
{
    CReqReboot reboot(this);
    reboot.mode = mode;
    const int state = m_state;
    // The answer to a reboot request is the instrument going away, and nothing times out
    // meanwhile: one that never left would be waited for without end. A failure that was
    // reported has already moved the state on.
    if (!SendControl(reboot, false) && m_state == state) {
        m_progress->Message(_("ERROR: Unable to send the reboot request."));
        m_state = Stopped;
    }
}

void CUpdateEngine::QueryOsVersion()
{
    m_state = WaitOsVersion;
    SendVersionSpecQuery(IMAGE_KIND_OS);
}

void CUpdateEngine::QueryMode()
{
    m_rebootAttempts = 0;
    m_state = WaitMode;
    CQryVersion query(this);
    SendControl(query, true);
}

void CUpdateEngine::ShowCurrentOs(unsigned version, unsigned build)
{
    m_progress->EnableUpdate(true);
    m_progress->SetStatus(wxString::Format(_("Your current OS is %s."), FormatVersion(version, build)));
}

wxString CUpdateEngine::ProductName(const wxString& fallback) const
{
    const CDeviceInfo* info = m_port->GetDeviceInfo();
    return info ? info->productName : fallback;
}

// Port notifications ------------------------------------------------------------

void CUpdateEngine::OnConnect()
{
    const CDeviceInfo* info = m_port->GetDeviceInfo();
    if (info)
        OnConnected(info->osVersion, info->osBuild);
    else
        OnConnected(kUnknownVersion, kUnknownVersion);
}

void CUpdateEngine::OnDisconnect()
{
    OnDisconnected();
}

void CUpdateEngine::OnConnected(unsigned short version, unsigned short build)
{
    switch (m_state) {
    case Idle:
        PrepareSend();
        QueryOsVersion();
        break;
    case UpdateRebooting: {
        // The update-mode firmware may take frames of another size than the OS did.
        SizeSendBuffer();
        m_state = WaitMode;
        CQryVersion query(this);
        SendControl(query, true);
        break;
    }
    case Restarting:
        Verify(version, build);
        break;
    default:
        // Whatever was awaited belongs to the instrument that was there before.
        StopUpdate();
        break;
    }
}

void CUpdateEngine::Verify(unsigned short version, unsigned short build)
{
    if (version == m_expectedVersion && build == m_expectedBuild) {
        m_progress->Message(_("Update completed successfully."));
        m_state = Idle;
        IUpdateDone* done = m_done ? m_done : dynamic_cast<IUpdateDone*>(wxTheApp);
        if (done)
            done->UpdateDone();
        return;
    }
    // TRANSLATORS: %s is the instrument's name, or the word "instrument" when it told none.
    m_progress->Message(wxString::Format(_("ERROR: Update seems to have failed. %s has version %d, build %d"),
                                         ProductName(_("instrument")), int(version), int(build)));
    m_state = Stopped;
}

void CUpdateEngine::OnDisconnected()
{
    // Whatever was asked of the instrument will not be answered now.
    StopTimeout();
    switch (m_state) {
    case Idle: {
        const CDeviceInfo* info = m_port->GetDeviceInfo();
        if (info)
            m_progress->Message(wxString::Format(_("%s disconnected."), info->productName));
        else
            m_progress->Message(wxString::Format(_("Please connect your %s to the USB port."), kProductName));
        m_progress->EnableUpdate(false);
        break;
    }
    case Stopped:
        m_state = Idle;
        break;
    case UpdateRebootSent:
        m_progress->Message(_("Rebooting to update mode..."));
        m_state = UpdateRebooting;
        break;
    case RestartSent:
        m_progress->Message(_("Waiting for reboot to complete..."));
        m_state = Restarting;
        break;
    default: {
        const CDeviceInfo* info = m_port->GetDeviceInfo();
        if (info)
            m_progress->Message(wxString::Format(_("ERROR: Lost contact with %s."), info->productName));
        else
            m_progress->Message(_("ERROR: Lost contact with instrument"));
        StopUpdate();
        break;
    }
    }
}

void CUpdateEngine::OnError(const Holt::Port::CPortError* error)
{
    const bool quiet =
        m_state == Idle || m_state == Stopped || m_state == UpdateRebootSent || m_state == RestartSent;
    if (quiet && IsQuietReadError(error->code))
        return;
    m_progress->Message(
        wxString::Format("CtrlProtocol::OnError %d (%s)", int(error->code), PortErrorText(*this, *error)));
    StopUpdate();
}

void CUpdateEngine::OnTimeout()
{
    StopUpdate();
    m_progress->Message(_("ERROR: Timeout: No reply from synth"));
}

// Replies -----------------------------------------------------------------------

void CUpdateEngine::OnRpyVersionSpec(const CRpyVersionSpec& reply)
{
    // Ignored elsewhere, and then it must not disarm the wait for another reply.
    if (m_state != WaitOsVersion && m_state != WaitBootVersion)
        return;
    StopTimeout();
    if (m_state == WaitOsVersion) {
        if (reply.kind == CRpyVersionSpec::kKindUnknown) {
            m_progress->SetStatus(_("Connected, but unable to get OS version and build."));
            m_osVersion = kUnknownVersion;
            m_osBuild = kUnknownVersion;
        } else {
            m_osVersion = reply.GetVersion();
            m_osBuild = reply.GetBuild();
        }
        m_state = WaitBootVersion;
        SendVersionSpecQuery(IMAGE_KIND_UPDATE);
    } else if (m_state == WaitBootVersion) {
        if (reply.kind == CRpyVersionSpec::kKindUnknown)
            m_progress->SetStatus(_("Connected, but unable to get boot version and build."));
        m_state = Idle;
        if (m_osVersion != kUnknownVersion && m_osBuild != kUnknownVersion)
            ShowCurrentOs(m_osVersion, m_osBuild);
        else
            m_progress->EnableUpdate(true);
    }
}

void CUpdateEngine::Unexpected(const char* what)
{
    // TRANSLATORS: %s names a message or step of the protocol, left as it is; %d is a number.
    m_progress->Message(wxString::Format(_("Unexpected %s. State seems broken (%d)."), what, m_state));
    StopUpdate();
}

void CUpdateEngine::StopUpdate()
{
    StopTimeout();
    // A stopped update sends nothing more: the transfer must not run on behind it, nor
    // report to an engine that no longer waits for it.
    if (m_transfer)
        m_transfer->Abandon();
    m_state = Stopped;
}

void CUpdateEngine::OnRpyVersion(const CRpyVersion& reply)
{
    StopTimeout();
    if (m_state != WaitMode) {
        Unexpected("CRpyVersion message");
        return;
    }
    if (reply.imageKind == IMAGE_KIND_UPDATE) {
        m_state = WaitProtocols;
        CQryProtocol query(this);
        SendControl(query, true);
    } else if (m_rebootAttempts == 0) {
        m_rebootAttempts = 1;
        m_state = UpdateRebootSent;
        SendReboot(IMAGE_KIND_UPDATE);
    } else {
        m_progress->Message(_("ERROR: Synth is still not in update mode after reboot."));
        m_state = Stopped;
    }
}

void CUpdateEngine::OnRpyProtocol(const CRpyProtocol& reply)
{
    StopTimeout();
    if (m_state != WaitProtocols) {
        Unexpected("CRpyProtocol message");
        return;
    }
    if (!reply.IsSupported(CITBase::kProtocolId)) {
        m_progress->Message(_("ERROR: Instrument does not support IT-protocol."));
        m_state = Stopped;
        return;
    }
    m_displayUsable = reply.IsSupported(CUIBase::kProtocolId) &&
                      reply.GetVersion(CUIBase::kProtocolId) == CUIBase::kVersion;
    m_state = StartingTransfer;
    StartTransfer();
}

void CUpdateEngine::StartTransfer()
{
    m_rebootAttempts = 0;
    m_transfer.reset();
    m_transfer = std::make_unique<CITProtocol>(m_port, this, m_progress, m_sendBuffer.data(),
                                               uint32_t(m_sendBuffer.size()), m_displayUsable);
    m_port->Register(m_transfer.get());
    m_state = Transferring;
    // A transfer that cannot even start has said why; the update is over.
    if (!m_transfer->Start(m_imageData, m_imageSize))
        StopUpdate();
}

void CUpdateEngine::ITProtocolFinished(bool success)
{
    if (m_state != Transferring) {
        Unexpected("ITProtocolFinished");
        return;
    }
    if (!success) {
        StopUpdate();
        return;
    }
    m_progress->Message(_("Restarting..."));
    m_state = RestartSent;
    SendReboot(IMAGE_KIND_OS);
}
