#pragma once

#include <vector>
#include <wx/arrstr.h>
#include <wx/string.h>

// The domain of the program's catalogs: their files are <language>/LC_MESSAGES/orbit-update.mo,
// their Windows resources "orbit-update_<language>".
inline constexpr char kTextDomain[] = "orbit-update";

// The variables the C library reads for the language of its messages; unset ones are empty.
struct CLocaleVariables
{
    wxString lcAll;
    wxString lcMessages;
    wxString lang;
    wxString language; // GNU gettext's list, "fr:de"
};

// The user's languages, most wanted first, as GNU gettext takes them from the variables: none
// when the messages' locale is C or POSIX (their texts are untranslated then), else LANGUAGE's
// list, or the locale's own language when LANGUAGE is empty. Codesets and modifiers are left out.
std::vector<wxString> GettextLanguages(const CLocaleVariables& variables);

// The language of the program's texts: the first wanted one the catalogs offer, tried as it is
// written ("de_AT") and by its language alone ("de"). Empty for English, the texts' own
// language, when English is wanted before any offered language or none is offered.
wxString ChooseLanguage(const std::vector<wxString>& wanted, const wxArrayString& offered);

// The languages the program's catalogs are offered in, where this program finds them: on
// Windows inside it, elsewhere in a folder "locale" beside it and under its install prefix
// (/usr/share/locale).
wxArrayString OfferedLanguages();

// Puts the program's texts and the toolkit's own words into the user's language when the
// catalogs offer it: the user's locale (wxUILocale::UseDefault), the toolkit's catalog and
// ours; on Linux GTK's words follow the same language. Otherwise, or when the user's locale
// cannot be set, every text stays English, the toolkit's too, in the C locale. Returns the
// language, empty for English. GUI thread, once, before the first window and any USB work.
wxString UseUserLanguage();

// Translates the program's texts and the toolkit's own into the language from then on (empty:
// none, English), leaving the locale as it is. GUI thread.
void UseCatalogs(const wxString& language);
