#include "app/Language.h"

#include <memory>
#include <wx/filename.h>
#include <wx/stdpaths.h>
#include <wx/translation.h>
#include <wx/uilocale.h>
#include <wx/utils.h>

#include "platform/Windows.h"

namespace {

// "de_DE.UTF-8@euro" is "de_DE".
wxString WithoutCodeset(const wxString& name)
{
    return name.BeforeFirst('@').BeforeFirst('.');
}

bool IsCLocale(const wxString& name)
{
    const wxString base = WithoutCodeset(name);
    return base == "C" || base == "POSIX";
}

std::unique_ptr<wxTranslationsLoader> CatalogLoader()
{
#ifdef _WIN32
    return std::make_unique<wxResourceTranslationsLoader>();
#else
    // The toolkit searches the install prefix's share/locale itself.
    wxFileTranslationsLoader::AddCatalogLookupPathPrefix(
        wxFileName(wxStandardPaths::Get().GetExecutablePath()).GetPath() + "/locale");
    return std::make_unique<wxFileTranslationsLoader>();
#endif
}

#ifndef _WIN32
wxString Variable(const char* name)
{
    wxString value;
    wxGetEnv(name, &value);
    return value;
}
#endif

#ifdef _WIN32
wxString LocaleText(LANGID language, LCTYPE what)
{
    wchar_t text[LOCALE_NAME_MAX_LENGTH] = {};
    return GetLocaleInfoW(MAKELCID(language, SORT_DEFAULT), what, text, LOCALE_NAME_MAX_LENGTH) > 0
               ? wxString(text)
               : wxString();
}
#endif

std::vector<wxString> UserLanguages()
{
#ifdef _WIN32
    // The language of the user's display. The toolkit's list of preferred languages is empty
    // before Windows 10, and under Wine.
    const LANGID display = GetUserDefaultUILanguage();
    const wxString language = LocaleText(display, LOCALE_SISO639LANGNAME);
    const wxString country = LocaleText(display, LOCALE_SISO3166CTRYNAME);
    if (language.empty())
        return {};
    return {country.empty() ? language : language + "_" + country};
#else
    // The toolkit's own list takes the language of LANG under LC_ALL=C, and LANGUAGE's under
    // LANG=C, where GTK's words stay English: the program reads the variables as gettext does.
    return GettextLanguages(
        {Variable("LC_ALL"), Variable("LC_MESSAGES"), Variable("LANG"), Variable("LANGUAGE")});
#endif
}

} // namespace

std::vector<wxString> GettextLanguages(const CLocaleVariables& variables)
{
    const wxString& locale = !variables.lcAll.empty()        ? variables.lcAll
                             : !variables.lcMessages.empty() ? variables.lcMessages
                                                             : variables.lang;
    if (locale.empty() || IsCLocale(locale))
        return {};
    std::vector<wxString> languages;
    for (const wxString& entry : wxSplit(variables.language, ':', '\0'))
        if (!entry.empty())
            languages.push_back(WithoutCodeset(entry));
    if (languages.empty())
        languages.push_back(WithoutCodeset(locale));
    return languages;
}

wxString ChooseLanguage(const std::vector<wxString>& wanted, const wxArrayString& offered)
{
    for (wxString name : wanted) {
        name.Replace("-", "_"); // Windows writes "de-DE"
        const wxString language = name.BeforeFirst('_');
        if (language.Lower() == "en" || IsCLocale(name))
            return {};
        for (const wxString& candidate : {name, language}) {
            const int found = offered.Index(candidate, false);
            if (found != wxNOT_FOUND)
                return offered[found];
        }
    }
    return {};
}

wxArrayString OfferedLanguages()
{
    return CatalogLoader()->GetAvailableTranslations(kTextDomain);
}

wxString UseUserLanguage()
{
    const wxString language = ChooseLanguage(UserLanguages(), OfferedLanguages());
    // Without the user's locale GTK words its buttons in English: then so is everything else.
    if (language.empty() || !wxUILocale::UseDefault())
        return {};
#ifndef _WIN32
    // GTK takes its words from gettext, which would follow LANGUAGE's list to a language of its
    // own choice.
    wxSetEnv("LANGUAGE", language);
#endif
    UseCatalogs(language);
    return language;
}

void UseCatalogs(const wxString& language)
{
    if (language.empty()) {
        wxTranslations::Set(nullptr);
        return;
    }
    auto* translations = new wxTranslations;
    translations->SetLoader(CatalogLoader().release());
    translations->SetLanguage(language);
    // The toolkit's own words (its buttons' stock labels) before ours.
    translations->AddStdCatalog();
    translations->AddCatalog(kTextDomain);
    wxTranslations::Set(translations);
}
