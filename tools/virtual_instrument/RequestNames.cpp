/*
 * Maps protocol and message numbers to names through one fixed table per protocol, and sorts those
 * names by who sends them and whether they can be refused. RequestName goes from numbers to a
 * name; the other functions work on names alone. The request desk uses both steps, first naming a
 * message and then dropping it if the name is not one a computer sends.
 */
#include "tools/virtual_instrument/RequestNames.h"

#include <algorithm>
#include <array>

#include "holt/protocol/ctrl/CtrlBase.h"
#include "holt/protocol/it/ITBase.h"
#include "holt/protocol/ui/UIBase.h"

namespace VirtualOrbit {

namespace {

// The position in each table is the message id, so order matters: kCtrl[4] is "ReqReboot".
// Inserting a name in the middle would rename every message after it.
constexpr std::array<std::string_view, 10> kCtrl = {
    "QryVersion", "RpyVersion",     "QryProtocol",    "RpyProtocol",  "ReqReboot",
    "ReqBoot",    "QryVersionSpec", "RpyVersionSpec", "ReqSetSerial", "AckSetSerial"};
constexpr std::array<std::string_view, 20> kIT = {
    "QryInfo",    "RpyInfo",     "ReqXfrBegin", "AckXfrBegin",       "ReqXfrData",
    "AckXfrData", "ReqXfrEnd",   "AckXfrEnd",   "ReqErase",          "AckErase",
    "ReqReset",   "AckReset",    "ReqChecksum", "RpyChecksum",       "ReqMemDump",
    "AckMemDump", "ReqMemWrite", "AckMemWrite", "ReqUpdRefChecksum", "AckUpdRefChecksum"};
constexpr std::array<std::string_view, 8> kUI = {"UI.ReqBegin", "UI.AckBegin",   "UI.ReqEnd",
                                                 "UI.AckEnd",   "UI.QryInfo",    "UI.RpyInfo",
                                                 "UI.ReqText",  "UI.ReqProgress"};

// Kept by hand beside the tables, so a spelling must match them exactly. "UI.ReqText" and
// "UI.ReqProgress" are absent because their handlers send no answer that could carry a refusal.
constexpr std::array<std::string_view, 14> kRefusable = {
    "QryVersionSpec",    "ReqSetSerial", "QryInfo",     "ReqXfrBegin", "ReqXfrData",
    "ReqXfrEnd",         "ReqErase",     "ReqReset",    "ReqMemDump",  "ReqMemWrite",
    "ReqUpdRefChecksum", "UI.QryInfo",   "UI.ReqBegin", "UI.ReqEnd"};

bool FromComputer(std::string_view name)
{
    // The prefix is cut first so that one rule fits all tables: "UI.AckBegin" becomes "AckBegin"
    // and is not a computer's message, while "UI.ReqEnd" becomes "ReqEnd" and is.
    const auto bare = name.starts_with("UI.") ? name.substr(3) : name;
    return bare.starts_with("Qry") || bare.starts_with("Req");
}

} // namespace

std::string RequestName(uint32_t protocolId, uint32_t messageId)
{
    if (protocolId == Holt::Protocol::Ctrl::CCtrlBase::kProtocolId && messageId < kCtrl.size())
        return std::string(kCtrl[messageId]);
    if (protocolId == Holt::Protocol::IT::CITBase::kProtocolId && messageId < kIT.size())
        return std::string(kIT[messageId]);
    if (protocolId == Holt::Protocol::UI::CUIBase::kProtocolId && messageId < kUI.size())
        return std::string(kUI[messageId]);
    // Reached for an unknown protocol and for an id past its table, such as 8 for the display's
    // eight names. The text matches no table entry, so IsComputerRequest rejects it.
    return "protocol " + std::to_string(protocolId) + " message " + std::to_string(messageId);
}

const std::vector<std::string_view>& ComputerRequests()
{
    // Built once, on the first call. The views point at string literals, so they stay valid for
    // the whole run.
    static const std::vector<std::string_view> names = [] {
        std::vector<std::string_view> out;
        auto add = [&](const auto& table) {
            for (const auto name : table)
                if (FromComputer(name))
                    out.push_back(name);
        };
        add(kCtrl);
        add(kIT);
        add(kUI);
        return out;
    }();
    return names;
}

bool IsComputerRequest(std::string_view name)
{
    // Searches the real names instead of testing the prefix, so an invented "ReqFoo" is not
    // accepted.
    const auto& names = ComputerRequests();
    return std::find(names.begin(), names.end(), name) != names.end();
}

bool CanBeRefused(std::string_view name)
{
    return std::find(kRefusable.begin(), kRefusable.end(), name) != kRefusable.end();
}

} // namespace VirtualOrbit
