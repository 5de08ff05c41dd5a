#include "app/TextWrap.h"

#include <wx/arrstr.h>
#include <wx/window.h>

namespace {

// Ideographs, kana and their punctuation, full-width forms: text without spaces between words.
bool IsWide(wxUniChar c)
{
    const auto v = c.GetValue();
    return (v >= 0x2E80 && v <= 0x9FFF) || (v >= 0xF900 && v <= 0xFAFF) || (v >= 0xFE30 && v <= 0xFE4F) ||
           (v >= 0xFF00 && v <= 0xFFEF);
}

// Characters that do not start a line: closing punctuation, small kana, the long vowel mark.
bool ClosesLine(wxUniChar c)
{
    static const wxString kClosing =
        L".,:;!?)]}%、。，．・：；？！ー…）〕］｝〉》」』】ぁぃぅぇぉっゃゅょゎァィゥェォッャュョヮヵヶ々";
    return kClosing.find(c) != wxString::npos;
}

// Characters that do not end a line: opening punctuation.
bool OpensLine(wxUniChar c)
{
    static const wxString kOpening = L"([{（〔［｛〈《「『【";
    return kOpening.find(c) != wxString::npos;
}

// Whether a line may start at the character at `at`; the spaces before it end the line before.
bool MayBreakBefore(const wxString& text, size_t at)
{
    const wxUniChar before = text[at - 1];
    const wxUniChar next = text[at];
    if (next == ' ')
        return false;
    if (before == ' ')
        return true;
    if (ClosesLine(next) || OpensLine(before))
        return false;
    return IsWide(before) || IsWide(next);
}

wxString Line(const wxString& text, size_t from, size_t to)
{
    return text.Mid(from, to - from).Trim(true);
}

size_t PastSpaces(const wxString& text, size_t at)
{
    while (at < text.length() && text[at] == ' ')
        ++at;
    return at;
}

void WrapParagraph(const wxWindow& window, const wxString& text, int width, std::vector<wxString>& lines)
{
    std::vector<size_t> breaks;
    for (size_t at = 1; at < text.length(); ++at)
        if (MayBreakBefore(text, at))
            breaks.push_back(at);
    breaks.push_back(text.length());

    const auto fits = [&](size_t from, size_t to) {
        return window.GetTextExtent(Line(text, from, to)).GetWidth() <= width;
    };
    size_t start = 0;
    size_t end = 0; // the line so far: start to end, which fits or is a single word
    for (size_t next : breaks) {
        if (end > start && !fits(start, next)) {
            lines.push_back(Line(text, start, end));
            start = PastSpaces(text, end);
        }
        end = next;
    }
    lines.push_back(Line(text, start, end));
}

} // namespace

std::vector<wxString> WrapText(const wxWindow& window, const wxString& text, int width)
{
    std::vector<wxString> lines;
    for (const wxString& paragraph : wxSplit(text, '\n', '\0'))
        WrapParagraph(window, paragraph, width, lines);
    if (lines.empty())
        lines.emplace_back();
    return lines;
}
