#include "holt/protocol/ui/UIMessages.h"

#include <algorithm>
#include <cstring>

namespace Holt::Protocol::UI {

namespace {

// The text on the wire: its character count, then the characters.
struct CCountedText
{
    uint32_t length = 0;
    const uint8_t* chars = nullptr;

    template <class TFields> void Fields(TFields& f) { f.U32(length).Chars(chars, length); }
};

} // namespace

void CRpyInfo::DecodeRest(Port::CFieldReader&)
{
    count = std::min(count, kMaxElements);
    for (uint32_t i = count; i < kMaxElements; ++i)
        elements[i] = Element();
}

void CReqText::SetText(std::string_view value)
{
    const size_t n = std::min<size_t>(value.size(), kMaxSent);
    std::memcpy(text, value.data(), n);
    text[n] = '\0';
}

std::string_view CReqText::GetText() const
{
    return std::string_view(text, strnlen(text, kMaxSent));
}

void CReqText::EncodeRest(Port::CFieldWriter& writer)
{
    const std::string_view value = GetText();
    CCountedText sent{uint32_t(value.size()), reinterpret_cast<const uint8_t*>(value.data())};
    writer.Item(sent);
}

void CReqText::DecodeRest(Port::CFieldReader& reader)
{
    // The whole counted text belongs to the message, also the part not kept.
    CCountedText received;
    reader.Item(received);
    if (!reader.Ok())
        return;
    const uint32_t kept = std::min(received.length, kMaxKept);
    std::memcpy(text, received.chars, kept);
    text[kept] = '\0';
}

} // namespace Holt::Protocol::UI
