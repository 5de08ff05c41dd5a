// Every text the status line can show, filled with its widest values, is readable whole in the
// dialog's own status control: in the control's font, each line of its word wrap fits the
// control's width, the lines fit its height, and the control lies inside the dialog.
#include "app/ImageTransferFrame.h"
#include "engine/ITProtocol.h"
#include "engine/Product.h"
#include "engine/UpdateEngine.h"
#include "tests/support/WxTestSupport.h"
#include "vask/port/PortUSB.h"
#include "vask/port/USBPortErrors.h"
#include "vask/usb/DeviceFilter.h"
#include "vask/usb/DriverClasses.h"
#include "vask/usb/Factory.h"
#include "vask/usb/USBResult.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>
#include <wx/app.h>
#include <wx/arrstr.h>
#include <wx/stattext.h>
#include <wx/weakref.h>
#include <wx/xrc/xmlres.h>

using namespace std::chrono_literals;

namespace {

// The widest values the texts carry: versions and builds and the instrument's refusal codes
// are 16 bits on the wire.
constexpr unsigned kWidestNumber = 65535;
constexpr unsigned kWidestResult = 65535;

// The longest text wins whatever the width of a single letter: these are few.
constexpr uint32_t kSystemErrorsTried = 16384;

struct CShownText
{
    wxString text;
    bool ours; // our own words fit one line; only a prescribed text may wrap
};

// The product names a message can carry: ours, the driver classes' and the record's default.
std::vector<wxString> ProductNames()
{
    std::vector<wxString> names = {kProductName, "(unknown)"};
    for (const auto& driverClass : Vask::USB::kDriverClasses)
        names.emplace_back(driverClass.productName);
    return names;
}

// The system message that makes a USB text longest, by its error number.
uint32_t LongestSystemError()
{
    uint32_t longest = 0;
    size_t length = 0;
    for (uint32_t error = 0; error < kSystemErrorsTried; ++error) {
        const size_t now = ResultText({ResultOpenFailed, error}).length();
        if (now > length) {
            length = now;
            longest = error;
        }
    }
    return longest;
}

// The port's error texts, as the engine and the transfer put them into their OnError lines,
// and the USB results the factory reports, each with the longest system message.
void AddTransportTexts(std::vector<CShownText>& texts)
{
    const uint32_t systemError = LongestSystemError();
    for (uint32_t code = ResultSuccess; code <= ResultUnset; ++code)
        texts.push_back({ResultText({code, systemError}), false});

    wxEvtHandler sink;
    Vask::USB::CFactory factory(&sink, -1);
    Vask::Port::CPortUSB port(&factory, CDeviceFilter{{37}, 0}, &sink);
    for (uint32_t code = Holt::Port::PORT_FAILURE; code <= Vask::Port::PORT_USB_UNKNOWN_RESULT; ++code) {
        const wxString text = wxString::FromUTF8(port.GetErrorText({code, systemError}));
        texts.push_back({wxString::Format("CtrlProtocol::OnError %d (%s)", int(code), text), false});
        texts.push_back({wxString::Format("CITProtocol::OnError %d (%s)", int(code), text), false});
    }
}

std::vector<CShownText> EveryStatusText()
{
    std::vector<CShownText> texts = {
        // The dialog's own.
        {wxString::Format("Please connect your %s to the USB port.", kProductName), false},
        {"ERROR: FindResource: Unable to find resource.", false},
        {"ERROR: LoadResource: Unable to load bin file resource.", false},
        {"ERROR: LockResource: Unable to lock bin file resource.", false},
        // The engine's.
        {"ERROR: Resource CAB-file does not validate.", false},
        {"ERROR: Resource CAB-file does note validate.", false},
        {"ERROR: Resource CAB-file parse error.", false},
        {"ERROR: OS BinFile seems broken. Checksum does not match.", false},
        {"Cannot process files if not idle.", false},
        {wxString::Format("ERROR: No %s connected.", kProductName), false},
        {"ERROR: CAB-file header is invalid.", false},
        {"Connected, but unable to get OS version and build.", false},
        {"Connected, but unable to get boot version and build.", false},
        {wxString::Format("Your current OS is %s.",
                          CUpdateEngine::FormatVersion(kWidestNumber, kWidestNumber)),
         false},
        {"ERROR: Synth is still not in update mode after reboot.", false},
        {"ERROR: Instrument does not support IT-protocol.", false},
        {"Restarting...", false},
        {"Rebooting to update mode...", false},
        {"Waiting for reboot to complete...", false},
        {"Update completed successfully.", false},
        {"ERROR: Lost contact with instrument", false},
        {"ERROR: Timeout: No reply from synth", false},
        {"ERROR: No valid update image. Nothing was sent.", true},
        {"ERROR: The instrument's send buffer is too small.", true},
        {"ERROR: Unable to send the reboot request.", true},
        // The image transfer's.
        {"Freeing space for update...", false},
        {"Sending update...", false},
        {"ERROR: Unable to initiate data transfer.", false},
        {"ERROR: Progress sending failed", false},
        {"ERROR: Send buffer too small for the update.", true},
        {"ERROR: No memory reported for the update.", true},
        {wxString::Format("ERROR: Memory erase refused (error %u).", kWidestResult), true},
        {wxString::Format("ERROR: Data block refused (error %u).", kWidestResult), true},
        {wxString::Format("ERROR: Data transfer end refused (error %u).", kWidestResult), true},
    };
    for (const char* what : {"CRpyVersion message", "CRpyProtocol message", "ITProtocolFinished"})
        texts.push_back({wxString::Format("Unexpected %s. State seems broken (%d).", what,
                                          int(CUpdateEngine::Restarting)),
                         false});
    for (const char* what :
         {"OnInfoRecevied", "AfterUIBegin", "CRpyInfo message", "AfterUIText", "CAckErase message",
          "CAckXfrBegin message", "CAckXfrData message", "CAckXfrEnd message"})
        texts.push_back(
            {wxString::Format("Unexpected %s. State seems broken (%d).", what, int(CITProtocol::WaitAckEnd)),
             false});
    for (const wxString& name : ProductNames()) {
        texts.push_back({wxString::Format("%s disconnected.", name), false});
        texts.push_back({wxString::Format("ERROR: Lost contact with %s.", name), false});
        texts.push_back({wxString::Format("ERROR: Update seems to have failed. %s has version %d, build %d",
                                          name, int(kWidestNumber), int(kWidestNumber)),
                         false});
    }
    AddTransportTexts(texts);
    return texts;
}

// The text's word wrap at the width, measured in the control's font.
struct CWrap
{
    int lines = 0;
    int widest = 0;
};

CWrap WrapAt(const wxWindow& control, const wxString& text, int width)
{
    CWrap wrap;
    wxString line;
    const auto close = [&] {
        wrap.widest = std::max(wrap.widest, control.GetTextExtent(line).GetWidth());
        ++wrap.lines;
    };
    for (const wxString& word : wxSplit(text, ' ', '\0')) {
        const wxString longer = line.empty() ? word : line + ' ' + word;
        if (!line.empty() && control.GetTextExtent(longer).GetWidth() > width) {
            close();
            line = word;
        } else {
            line = longer;
        }
    }
    close();
    return wrap;
}

testing::AssertionResult ShownWhole(const wxWindow& dialog, const wxStaticText& status,
                                    const CShownText& shown)
{
    if (status.GetLabel() != shown.text)
        return testing::AssertionFailure()
               << "the status line reads \"" << status.GetLabel().utf8_str() << '"';
    const wxSize size = status.GetSize();
    const CWrap wrap = WrapAt(status, shown.text, size.GetWidth());
    const int lineHeight = status.GetTextExtent(shown.text).GetHeight();
    wxRect inDialog = status.GetScreenRect();
    inDialog.Offset(-dialog.ClientToScreen(wxPoint(0, 0)));
    if (wrap.widest > size.GetWidth())
        return testing::AssertionFailure()
               << "a line of " << wrap.widest << " px in " << size.GetWidth() << " px";
    if (wrap.lines * lineHeight > size.GetHeight())
        return testing::AssertionFailure()
               << wrap.lines << " lines of " << lineHeight << " px in " << size.GetHeight() << " px";
    if (shown.ours && wrap.lines > 1)
        return testing::AssertionFailure() << "our own text takes " << wrap.lines << " lines";
    if (!wxRect(dialog.GetClientSize()).Contains(inDialog))
        return testing::AssertionFailure() << "the status line lies outside the dialog";
    return testing::AssertionSuccess();
}

// A layout settles within the event loop; a bound only for a broken case.
constexpr auto kLayoutLimit = 5s;

} // namespace

TEST(StatusLine, ShowsEveryTextWholeWithItsWidestValues)
{
    const std::vector<CShownText> texts = EveryStatusText();
    wxWeakRef<CImageTransferFrame> dialog =
        new CImageTransferFrame("Kelo Orbit 3 OS Update", wxDefaultPosition, wxDefaultSize);
    dialog->Show();
    auto* status = wxDynamicCast(dialog->FindWindow(XRCID("ID_STATIC_TEXT")), wxStaticText);
    ASSERT_TRUE(status);
    for (const CShownText& shown : texts) {
        dialog->Message(shown.text);
        TestSupport::RunUntil([&] { return bool(ShownWhole(*dialog, *status, shown)); }, kLayoutLimit);
        EXPECT_TRUE(ShownWhole(*dialog, *status, shown)) << '"' << shown.text.utf8_str() << '"';
    }
    dialog->Destroy();
    EXPECT_TRUE(TestSupport::RunUntil([&] {
        wxTheApp->ProcessIdle();
        return !dialog;
    }));
}
