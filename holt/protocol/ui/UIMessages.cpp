#include "holt/protocol/ui/UIMessages.h"

#include <algorithm>
#include <cstring>

namespace Holt::Protocol::UI {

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
    writer.U32(value.size()).Data(reinterpret_cast<const uint8_t*>(value.data()), uint32_t(value.size()));
}

void CReqText::DecodeRest(Port::CFieldReader& reader)
{
    uint32_t length = 0;
    const uint8_t* chars = nullptr;
    // The whole counted text belongs to the message, also the part not kept.
    reader.U32(length).Data(chars, length);
    if (!reader.Ok())
        return;
    const uint32_t kept = std::min(length, kMaxKept);
    std::memcpy(text, chars, kept);
    text[kept] = '\0';
}

} // namespace Holt::Protocol::UI
