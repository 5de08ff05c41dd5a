// Every text the status line can show, filled with its widest values, is readable whole in the
// dialog's own status control, in English and in every language of the catalogs: in the
// control's font, each line of its word wrap fits the control's width, the lines fit its height,
// and the control lies inside the dialog.
#include "app/ImageTransferFrame.h"
#include "app/Language.h"
#include "app/TextWrap.h"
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
#include <wx/tokenzr.h>
#include <wx/translation.h>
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

// The text in the language in use. Outside English every text has a translation: a text of
// this table that the catalogs lack is not a text the program shows.
wxString Tr(const char* english)
{
    const wxTranslations* translations = wxTranslations::Get();
    if (!translations)
        return english;
    const wxString* translated = translations->GetTranslatedString(english);
    if (!translated) {
        ADD_FAILURE() << "no translation of \"" << english << '"';
        return english;
    }
    return *translated;
}

// The product names a message can carry: ours, the driver classes', the record's default and
// the engine's word for an instrument that named none.
std::vector<wxString> ProductNames()
{
    std::vector<wxString> names = {kProductName, Tr("(unknown)"), Tr("instrument")};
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
        const wxString shown = wxGetTranslation(text);
        texts.push_back({wxString::Format("CtrlProtocol::OnError %d (%s)", int(code), shown), false});
        texts.push_back({wxString::Format("CITProtocol::OnError %d (%s)", int(code), shown), false});
    }
}

std::vector<CShownText> EveryStatusText()
{
    std::vector<CShownText> texts = {
        // The dialog's own.
        {wxString::Format(Tr("Please connect your %s to the USB port."), kProductName), false},
        {Tr("ERROR: FindResource: Unable to find resource."), false},
        {Tr("ERROR: LoadResource: Unable to load bin file resource."), false},
        {Tr("ERROR: LockResource: Unable to lock bin file resource."), false},
        // The engine's.
        {Tr("ERROR: Resource CAB-file does not validate."), false},
        {Tr("ERROR: Resource CAB-file does note validate."), false},
        {Tr("ERROR: Resource CAB-file parse error."), false},
        {Tr("ERROR: OS BinFile seems broken. Checksum does not match."), false},
        {Tr("Cannot process files if not idle."), false},
        {wxString::Format(Tr("ERROR: No %s connected."), kProductName), false},
        {Tr("ERROR: CAB-file header is invalid."), false},
        {Tr("Connected, but unable to get OS version and build."), false},
        {Tr("Connected, but unable to get boot version and build."), false},
        {wxString::Format(Tr("Your current OS is %s."),
                          CUpdateEngine::FormatVersion(kWidestNumber, kWidestNumber)),
         false},
        {Tr("ERROR: Synth is still not in update mode after reboot."), false},
        {Tr("ERROR: Instrument does not support IT-protocol."), false},
        {Tr("Restarting..."), false},
        {Tr("Rebooting to update mode..."), false},
        {Tr("Waiting for reboot to complete..."), false},
        {Tr("Update completed successfully."), false},
        {Tr("ERROR: Lost contact with instrument"), false},
        {Tr("ERROR: Timeout: No reply from synth"), false},
        {Tr("ERROR: No valid update image. Nothing was sent."), true},
        {Tr("ERROR: The instrument's send buffer is too small."), true},
        {Tr("ERROR: Unable to send the reboot request."), true},
        // The image transfer's.
        {Tr("Freeing space for update..."), false},
        {Tr("Sending update..."), false},
        {Tr("ERROR: Unable to initiate data transfer."), false},
        {Tr("ERROR: Progress sending failed"), false},
        {Tr("ERROR: Send buffer too small for the update."), true},
        {Tr("ERROR: No memory reported for the update."), true},
        {wxString::Format(Tr("ERROR: %s (error %u)."), Tr("Memory erase refused"), kWidestResult), true},
        {wxString::Format(Tr("ERROR: %s (error %u)."), Tr("Data block refused"), kWidestResult), true},
        {wxString::Format(Tr("ERROR: %s (error %u)."), Tr("Data transfer end refused"), kWidestResult), true},
    };
    for (const char* what : {"CRpyVersion message", "CRpyProtocol message", "ITProtocolFinished"})
        texts.push_back({wxString::Format(Tr("Unexpected %s. State seems broken (%d)."), what,
                                          int(CUpdateEngine::Restarting)),
                         false});
    for (const char* what :
         {"OnInfoRecevied", "AfterUIBegin", "CRpyInfo message", "AfterUIText", "CAckErase message",
          "CAckXfrBegin message", "CAckXfrData message", "CAckXfrEnd message"})
        texts.push_back({wxString::Format(Tr("Unexpected %s. State seems broken (%d)."), what,
                                          int(CITProtocol::WaitAckEnd)),
                         false});
    for (const wxString& name : ProductNames()) {
        texts.push_back({wxString::Format(Tr("%s disconnected."), name), false});
        texts.push_back({wxString::Format(Tr("ERROR: Lost contact with %s."), name), false});
        texts.push_back(
            {wxString::Format(Tr("ERROR: Update seems to have failed. %s has version %d, build %d"), name,
                              int(kWidestNumber), int(kWidestNumber)),
             false});
    }
    AddTransportTexts(texts);
    return texts;
}

// The widest line of the text's word wrap at the width, measured in the control's font.
int WidestLine(const wxWindow& control, const std::vector<wxString>& lines)
{
    int widest = 0;
    for (const wxString& line : lines)
        widest = std::max(widest, control.GetTextExtent(line).GetWidth());
    return widest;
}

testing::AssertionResult ShownWhole(const wxWindow& dialog, const wxStaticText& status,
                                    const CShownText& shown)
{
    if (status.GetLabel() != shown.text)
        return testing::AssertionFailure()
               << "the status line reads \"" << status.GetLabel().utf8_str() << '"';
    const wxSize size = status.GetSize();
    const std::vector<wxString> lines = WrapText(status, shown.text, size.GetWidth());
    const int widest = WidestLine(status, lines);
    const int lineCount = int(lines.size());
    const int lineHeight = status.GetTextExtent(shown.text).GetHeight();
    wxRect inDialog = status.GetScreenRect();
    inDialog.Offset(-dialog.ClientToScreen(wxPoint(0, 0)));
    if (widest > size.GetWidth())
        return testing::AssertionFailure() << "a line of " << widest << " px in " << size.GetWidth() << " px";
    if (lineCount * lineHeight > size.GetHeight())
        return testing::AssertionFailure()
               << lineCount << " lines of " << lineHeight << " px in " << size.GetHeight() << " px";
    if (shown.ours && lineCount > 1)
        return testing::AssertionFailure() << "our own text takes " << lineCount << " lines";
    if (!wxRect(dialog.GetClientSize()).Contains(inDialog))
        return testing::AssertionFailure() << "the status line lies outside the dialog";
    return testing::AssertionSuccess();
}

// A layout settles within the event loop; a bound only for a broken case.
constexpr auto kLayoutLimit = 5s;

// The program's texts in one language for the life of a test; English when the name is empty.
class CInLanguage
{
public:
    explicit CInLanguage(const wxString& language)
    {
#ifndef _WIN32
        // The build's catalogs lie beside the program, not beside this test.
        wxFileTranslationsLoader::AddCatalogLookupPathPrefix(ORBIT_CATALOG_DIR);
#endif
        UseCatalogs(language);
    }
    ~CInLanguage()
    {
        UseCatalogs(wxString());
    }
    CInLanguage(const CInLanguage&) = delete;
    CInLanguage& operator=(const CInLanguage&) = delete;
};

// English, then every language of the catalogs' list.
std::vector<std::string> Languages()
{
    std::vector<std::string> languages = {std::string()};
    for (const wxString& language : wxStringTokenize(ORBIT_LANGUAGES, ","))
        languages.push_back(language.ToStdString());
    return languages;
}

class StatusLine : public testing::TestWithParam<std::string>
{ };

} // namespace

TEST_P(StatusLine, ShowsEveryTextWholeWithItsWidestValues)
{
    const CInLanguage language(GetParam());
    if (!GetParam().empty()) {
        ASSERT_TRUE(wxTranslations::Get()->IsLoaded(kTextDomain)) << "no catalog";
    }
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

INSTANTIATE_TEST_SUITE_P(Languages, StatusLine, testing::ValuesIn(Languages()),
                         [](const testing::TestParamInfo<std::string>& info) {
                             return info.param.empty() ? std::string("en") : info.param;
                         });
