#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "holt/protocol/ctrl/CtrlBase.h"
#include "holt/protocol/ctrl/ImageKind.h"
#include "holt/protocol/it/ITBase.h"
#include "holt/protocol/ui/UIBase.h"
#include "tests/support/LoopbackPort.h"

namespace EngineTest {

// What the scripted instrument is and how it misbehaves.
struct CInstrumentScript
{
    enum class EDisplay
    {
        None,         // the display protocol is not listed
        WithText,     // one text element (kind 0)
        ProgressOnly, // one element of kind 1, param1 2
        Refuses,      // listed, but CQryInfo is refused
        Version2,     // listed in version 2
    };

    uint32_t runningKind = Holt::Protocol::Ctrl::IMAGE_KIND_OS; // or IMAGE_KIND_UPDATE
    uint16_t osVersion = 130;
    uint16_t osBuild = 300;
    uint16_t bootVersion = 7;
    uint16_t bootBuild = 8;
    bool osVersionUnknown = false;   // CRpyVersionSpec kind 3 for kind 0
    bool bootVersionUnknown = false; // the same for kind 4
    bool speaksImageTransfer = true;
    bool staysInOsAfterReboot = false;
    EDisplay display = EDisplay::WithText;
    uint32_t memoryStart = 0x00100000;
    uint32_t memorySpan = 0x00400000;
    uint32_t blockSize = 4096;
    uint16_t tableCount = 1;           // entries in the first CRpyInfo table
    int buildAfterRestartDelta = 0;    // added to the installed build after the restart
    uint32_t updateModeBufferSize = 0; // the send buffer its update mode reports; 0: as its OS

    // Request name ("ReqErase", "UI.QryInfo", ...) and occurrence (0 = first)
    // answered with this non-zero result, or not at all (silent).
    struct CFault
    {
        std::string request;
        int occurrence = 0;
        uint32_t result = 0; // 0: no answer at all
    };
    std::vector<CFault> faults;
};

// An instrument written in the test: answers the three protocols on the
// instrument side of a loopback link, keeps what it is sent, checks the
// transfer, and leaves and rejoins the bus when told to reboot.
class CScriptedInstrument
{
public:
    CScriptedInstrument(TestSupport::CLoopbackLink& link, CInstrumentScript script, uint32_t bufferSize);
    ~CScriptedInstrument();

    // Sets the host's device record from the script and connects the link.
    void PlugIn();

    // Every request received, in order, e.g. "QryVersionSpec 0", "ReqErase 3",
    // "ReqXfrData 4096", "UI.ReqText Erasing...      ", "UI.ReqProgress 12 mode 0".
    const std::vector<std::string>& Log() const { return m_log; }
    std::vector<std::string> Requests(const std::string& prefix) const;
    const std::vector<uint8_t>& Received() const { return m_received; }
    bool TransferVerified() const { return m_verified; }
    uint16_t ClosingChecksum() const { return m_closingChecksum; }
    uint32_t Erased() const { return m_erased; }
    uint32_t RunningKind() const { return m_script.runningKind; }
    CInstrumentScript& Script() { return m_script; }

    // Leaves the bus behind what is queued and comes back: in update mode after
    // mode 4, running what it installed after mode 0.
    void Reboot(uint32_t mode);

    // For sending messages the script would not: bind a message to one of these
    // and hand it to Send.
    Holt::Protocol::Ctrl::CCtrlBase& CtrlSide();
    Holt::Protocol::IT::CITBase& ITSide();
    Holt::Protocol::UI::CUIBase& UISide();
    void Send(Holt::Port::CMsgBase& msg);

private:
    class CCtrl;
    class CIT;
    class CUI;
    friend class CCtrl;
    friend class CIT;
    friend class CUI;

    // Logs the request; true when it should be answered with `result` (0 or a fault's).
    bool Answer(const std::string& name, const std::string& entry, uint32_t& result);
    void UpdateHostRecord();

    TestSupport::CLoopbackLink& m_link;
    CInstrumentScript m_script;
    uint32_t m_bufferSize;
    std::vector<std::string> m_log;
    std::map<std::string, int> m_seen;
    std::vector<uint8_t> m_received;
    uint32_t m_declared = 0;
    uint32_t m_erased = 0;
    bool m_verified = false;
    uint16_t m_closingChecksum = 0;
    CCtrl* m_ctrl;
    CIT* m_it;
    CUI* m_ui;
};

} // namespace EngineTest
