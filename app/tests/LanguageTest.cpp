// The language of the program's texts: which one the user's settings choose, and that the
// program and the toolkit (its own catalog, and GTK's words on Linux) then speak it together, or
// English together.
#include "app/Language.h"
#ifdef _WIN32
#include "platform/Windows.h"
#include "vask/usb/USBResult.h"
#endif

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <string>
#include <vector>
#include <wx/stockitem.h>
#include <wx/tokenzr.h>
#include <wx/translation.h>
#ifndef _WIN32
#include <libintl.h>
#endif

namespace {

std::vector<std::string> Utf8(const std::vector<wxString>& texts)
{
    std::vector<std::string> out;
    for (const wxString& text : texts)
        out.push_back(text.utf8_string());
    return out;
}

wxArrayString ListedLanguages()
{
    return wxStringTokenize(ORBIT_LANGUAGES, ",");
}

// The catalogs as the program finds them: on Windows inside this test, elsewhere in the build's
// folder beside the program.
wxArrayString Offered()
{
#ifndef _WIN32
    wxFileTranslationsLoader::AddCatalogLookupPathPrefix(ORBIT_CATALOG_DIR);
#endif
    return OfferedLanguages();
}

// Whether each of three speaks the program's language: our text, the toolkit's own stock label
// and, on Linux, GTK's button word. English in one and not in the others is a box half in one
// language, half in another.
struct CSpoken
{
    bool ours;
    bool toolkits;
    bool gtks;
};

CSpoken Spoken()
{
    CSpoken spoken{};
    spoken.ours = wxGetTranslation("&Update") != "&Update";
    spoken.toolkits = wxGetStockLabel(wxID_YES) != "&Yes";
#ifdef _WIN32
    spoken.gtks = spoken.toolkits; // Windows words no button of ours
#else
    // The label GTK gives the stock "Yes" button the boxes use.
    spoken.gtks = std::string(dgettext("gtk30", "Stock label\004_Yes")) != "Stock label\004_Yes";
#endif
    return spoken;
}

} // namespace

TEST(GettextLanguages, ReadTheVariablesAsGettextDoes)
{
    struct Case
    {
        const char* what;
        CLocaleVariables variables; // LC_ALL, LC_MESSAGES, LANG, LANGUAGE
        std::vector<std::string> languages;
    };
    const Case cases[] = {
        {"nothing set is the C locale", {}, {}},
        {"LANG", {"", "", "de_DE.UTF-8", ""}, {"de_DE"}},
        {"LC_MESSAGES before LANG", {"", "fr_FR.UTF-8", "de_DE.UTF-8", ""}, {"fr_FR"}},
        {"LC_ALL before both", {"es_ES.UTF-8", "fr_FR.UTF-8", "de_DE.UTF-8", ""}, {"es_ES"}},
        {"LANGUAGE's list before the locale", {"", "", "de_DE.UTF-8", "fr:ja_JP"}, {"fr", "ja_JP"}},
        {"LANGUAGE's empty entries", {"", "", "ja_JP.UTF-8", ":fr:"}, {"fr"}},
        {"LANG=C, whatever LANGUAGE says", {"", "", "C", "de"}, {}},
        {"LC_ALL=C over LANG", {"C", "", "de_DE.UTF-8", "de"}, {}},
        {"C.UTF-8 is C", {"", "", "C.UTF-8", "de"}, {}},
        {"POSIX is C", {"", "POSIX", "de_DE.UTF-8", ""}, {}},
        {"a modifier left out", {"", "", "de_DE.ISO-8859-15@euro", ""}, {"de_DE"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Utf8(GettextLanguages(c.variables)), c.languages) << c.what;
}

TEST(ChooseLanguage, TakesTheFirstOfferedLanguageUnlessEnglishComesFirst)
{
    const wxArrayString offered = wxStringTokenize("de,es,fr,ja,pt_BR", ",");
    struct Case
    {
        const char* what;
        std::vector<wxString> wanted;
        const char* chosen;
    };
    const Case cases[] = {
        {"the first wanted that is offered", {"it_IT", "fr_FR", "de_DE"}, "fr"},
        {"by the language alone", {"de_AT"}, "de"},
        {"as written, where offered so", {"pt_BR"}, "pt_BR"},
        {"not another country's", {"pt_PT"}, ""},
        {"English first keeps English", {"en_GB", "de"}, ""},
        {"none offered", {"it_IT", "nl"}, ""},
        {"nothing wanted", {}, ""},
        {"a Windows name", {"ja-JP"}, "ja"},
        {"C in LANGUAGE's list ends it", {"C", "de"}, ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ChooseLanguage(c.wanted, offered).utf8_string(), c.chosen) << c.what;
}

TEST(Catalogs, AreThereForEveryListedLanguage)
{
    const wxArrayString offered = Offered();
    for (const wxString& language : ListedLanguages())
        EXPECT_NE(offered.Index(language), wxNOT_FOUND) << language.utf8_string();
}

#ifndef _WIN32

// The variables the C library reads for the language of its messages, as they were.
class UserLanguage : public testing::Test
{
protected:
    static constexpr const char* kVariables[] = {"LC_ALL", "LC_MESSAGES", "LANG", "LANGUAGE"};

    void SetUp() override
    {
        for (const char* name : kVariables) {
            const char* value = std::getenv(name);
            m_saved.emplace_back(value ? value : "");
        }
    }
    void TearDown() override
    {
        for (size_t i = 0; i < std::size(kVariables); ++i)
            Set(kVariables[i], m_saved[i]);
        Reset();
    }

    static void Set(const char* name, const std::string& value)
    {
        if (value.empty())
            ::unsetenv(name);
        else
            ::setenv(name, value.c_str(), 1);
    }
    static void Use(const CLocaleVariables& v)
    {
        Set("LC_ALL", v.lcAll.utf8_string());
        Set("LC_MESSAGES", v.lcMessages.utf8_string());
        Set("LANG", v.lang.utf8_string());
        Set("LANGUAGE", v.language.utf8_string());
    }
    // As a program that set no locale.
    static void Reset()
    {
        wxTranslations::Set(nullptr);
        std::setlocale(LC_ALL, "C");
    }

    std::vector<std::string> m_saved;
};

TEST_F(UserLanguage, TheProgramAndTheToolkitSpeakItTogether)
{
    Offered();
    struct Case
    {
        const char* what;
        CLocaleVariables variables; // LC_ALL, LC_MESSAGES, LANG, LANGUAGE
        const char* language;
    };
    const Case cases[] = {
        {"German", {"", "", "de_DE.UTF-8", ""}, "de"},
        {"Japanese", {"", "", "ja_JP.UTF-8", ""}, "ja"},
        {"Spanish as LC_MESSAGES says", {"", "es_ES.UTF-8", "de_DE.UTF-8", ""}, "es"},
        // GTK alone would take Italian from the list.
        {"French, the first of LANGUAGE's with a catalog", {"", "", "de_DE.UTF-8", "it:fr:de"}, "fr"},
        {"Italian, which has no catalog", {"", "", "it_IT.UTF-8", ""}, ""},
        {"English", {"", "", "en_US.UTF-8", ""}, ""},
        {"LC_ALL=C", {"C", "", "de_DE.UTF-8", ""}, ""},
        {"LANG=C with LANGUAGE", {"", "", "C", "de"}, ""},
        {"a locale this system lacks", {"", "", "de_XX.UTF-8", ""}, ""},
    };
    for (const Case& c : cases) {
        Use(c.variables);
        EXPECT_EQ(UseUserLanguage().utf8_string(), c.language) << c.what;
        const bool translated = *c.language != '\0';
        const CSpoken spoken = Spoken();
        EXPECT_EQ(spoken.ours, translated) << c.what << ": our texts";
        EXPECT_EQ(spoken.toolkits, translated) << c.what << ": the toolkit's words";
        EXPECT_EQ(spoken.gtks, translated) << c.what << ": GTK's words";
        // GTK's gettext would follow LANGUAGE's list to a language of its own choice.
        if (translated) {
            EXPECT_STREQ(std::getenv("LANGUAGE"), c.language) << c.what;
        }
        Reset();
    }
}

#else

// Wine takes the user's language from LANG: the test runs once for each of several (see
// CMakeLists.txt), and the program must follow whichever it is.
TEST(UserLanguage, TheProgramAndTheToolkitSpeakTheUsersTogether)
{
    const char* lang = std::getenv("LANG");
    const wxString wanted = wxString(lang ? lang : "").BeforeFirst('.');
    const wxString expected = ChooseLanguage({wanted}, Offered());
    EXPECT_EQ(UseUserLanguage(), expected) << "LANG=" << (lang ? lang : "");
    const bool translated = !expected.empty();
    const CSpoken spoken = Spoken();
    EXPECT_EQ(spoken.ours, translated) << "our texts";
    EXPECT_EQ(spoken.toolkits, translated) << "the toolkit's words";
    // What the system says within our words, for the report: in the same language.
    RecordProperty("usb_text", ResultText({ResultOpenFailed, ERROR_ACCESS_DENIED}).utf8_string());
}

#endif
