/*
 * Answers the display protocol and keeps the display state that it changes. A begin opens the
 * display, an end closes it, and text and progress count only in between. The query, begin and end
 * handlers choose a result, log it through Taken and then reply, with an injected refusal taking
 * the place of the normal result. Text and progress have no answer, so a rejected one shows only
 * as an event.
 */
#include "tools/virtual_instrument/UISide.h"

#include <cstdio>

namespace VirtualOrbit {

namespace UI = Holt::Protocol::UI;

namespace {

// The display: one text element of 16 characters on 2 lines, the first and only element.
constexpr uint32_t kElementKindText = 0;
constexpr uint32_t kTextElement = 0;
constexpr uint32_t kDisplayColumns = 16;
constexpr uint32_t kDisplayLines = 2;

} // namespace

void CUISide::OnQryInfo(const UI::CQryInfo&)
{
    UI::CRpyInfo reply(this);
    reply.result = m.Refusal().value_or(RESULT_OK);
    m.Taken("UI.QryInfo", reply.result);
    // A refused query goes out with its result alone; the element is described only on success.
    if (reply.result == RESULT_OK) {
        reply.count = 1;
        reply.elements[0] = {kElementKindText, kDisplayColumns, kDisplayLines};
    }
    m.Reply(*this, reply);
}

void CUISide::OnReqBegin(const UI::CReqBegin&)
{
    CInstrumentState& state = m.State();
    UI::CAckBegin ack(this);
    ack.result = m.Refusal().value_or(RESULT_OK);
    m.Taken("UI.ReqBegin", ack.result);
    if (ack.result == RESULT_OK) {
        // Open, with empty text and a percentage of -1, which means no progress yet. A begin while
        // the display is already open is accepted too and starts it afresh.
        state.display = CDisplayState{true, {}, -1};
        state.DisplayChanged();
    }
    m.Reply(*this, ack);
}

void CUISide::OnReqEnd(const UI::CReqEnd&)
{
    CInstrumentState& state = m.State();
    UI::CAckEnd ack(this);
    // An injected refusal goes before the order check and leaves the display open. Without one, a
    // second end in a row gets RESULT_OUT_OF_ORDER.
    ack.result = m.Refusal().value_or(state.display.open ? RESULT_OK : RESULT_OUT_OF_ORDER);
    m.Taken("UI.ReqEnd", ack.result);
    if (ack.result == RESULT_OK) {
        // Text and percentage are kept, so the last picture remains until the next begin or a
        // reboot resets it.
        state.display.open = false;
        state.DisplayChanged();
    }
    m.Reply(*this, ack);
}

void CUISide::OnReqText(const UI::CReqText& request)
{
    CInstrumentState& state = m.State();
    const std::string text(request.GetText());
    // Logged before the checks, so ignored text still appears in the request log and End does not
    // call it malformed.
    m.Taken("UI.ReqText " + text);
    if (request.element != kTextElement || !state.display.open) {
        state.Event(request.element != kTextElement
                        ? "text for a display element that does not exist; ignored"
                        : "text while the computer does not hold the display; ignored");
        return;
    }
    state.display.text = text;
    state.DisplayChanged();
}

void CUISide::OnReqProgress(const UI::CReqProgress& request)
{
    CInstrumentState& state = m.State();
    m.Taken("UI.ReqProgress " + std::to_string(request.percent));
    // 100 is accepted and 101 is not. The event below serves all three causes and gives both
    // numbers, so the log shows which one applied.
    if (request.element != kTextElement || !state.display.open || request.percent > 100) {
        state.Event("progress " + std::to_string(request.percent) + " for element " +
                    std::to_string(request.element) +
                    (state.display.open ? "" : " while the computer does not hold the display") +
                    "; ignored");
        return;
    }
    state.display.percent = int(request.percent);
    state.DisplayChanged();
}

// Pads the text to 16 columns and adds the progress once there is any: "Ready" at 7 percent gets
// 11 spaces before the closing bar, then "   7%". Longer text is neither padded nor cut, and a
// percentage of -1 adds nothing.
std::string FormatDisplay(const CDisplayState& display)
{
    std::string line = "|" + display.text;
    if (display.text.size() < kDisplayColumns)
        line.append(kDisplayColumns - display.text.size(), ' ');
    line += "|";
    if (display.percent >= 0) {
        char percent[16];
        std::snprintf(percent, sizeof percent, " %3d%%", display.percent);
        line += percent;
    }
    return line;
}

} // namespace VirtualOrbit
