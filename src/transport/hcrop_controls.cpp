// HC ROP control texts: sending, asking and waiting for the answer, value ranges, and
// the focus stop.
#include "transport/hcrop_internal.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace kelmar {

using namespace std::chrono_literals;

namespace {

// This wait goes through hcrop_deadline and so follows the application clock; the focus stop delay
// is given straight to a timer and is real time.
constexpr auto kQueryWait = 1500ms;
constexpr auto kFocusStopAfter = 250ms;
constexpr std::string_view kRangedControls[] = {"Irs", "RGain", "BGain", "MPed"};

}  // namespace

Async<Result<void>> hcrop_send_control(HcRopSessionPtr session, std::string control)
{
    auto& in = session->internals();
    std::string auth, session_id;
    {
        // Copies what the message needs and releases the lock before writing, since
        // hcrop_write_request takes the same lock itself.
        auto g = co_await in.link_lock.lock();
        if (!in.link) co_return make_error("Not connected");
        auth = in.link->auth;
        session_id = in.link->session_id;
    }
    co_return co_await hcrop_write_request(session, hcrop_control_message(auth, session_id, control));
}

Async<Result<std::string>> hcrop_query_control(HcRopSessionPtr session, std::string control)
{
    std::string_view name = control;
    // "$Irs:c" gives the name "Irs" and the prefix "$Irs:"; without a colon the whole text is the
    // name.
    name = name.substr(0, name.find(':'));
    while (!name.empty() && name.front() == '$') name.remove_prefix(1);
    const std::string name_text(name);
    const std::string prefix = fmt::format("${}:", name_text);

    // Subscribes before sending; otherwise a quick answer could pass before anyone listens.
    auto rx = session->internals().replies.subscribe();
    auto sent = co_await hcrop_send_control(session, control);
    if (!sent) co_return make_error(sent.error());
    // Matches by control name alone, so any message holding that prefix counts as the answer.
    auto answer = co_await hcrop_wait_for(
        rx, [&prefix](std::string_view m) { return m.find(prefix) != std::string_view::npos; },
        hcrop_deadline(kQueryWait));
    if (!answer) co_return make_error(fmt::format("{}: no answer", name_text));
    std::string value = hcrop_answer_value(*answer, name_text).value_or("");
    if (value == "!") co_return make_error(fmt::format("{}: this camera has no such control", name_text));
    // Drops every leading 's': "s12" becomes "12", and a value of nothing but 's' becomes empty.
    const auto first = value.find_first_not_of('s');
    value.erase(0, first == std::string::npos ? value.size() : first);
    co_return value;
}

// "i-5,99" gives (-5, 99). The bounds keep the order received; hcrop_clamp_value sorts them.
std::optional<HcRopRange> hcrop_parse_range(std::string_view value)
{
    if (value.empty() || value.front() != 'i') return std::nullopt;
    value.remove_prefix(1);
    const auto comma = value.find(',');
    if (comma == std::string_view::npos) return std::nullopt;
    auto lo = hcrop_parse_i32(value.substr(0, comma));
    auto hi = hcrop_parse_i32(value.substr(comma + 1));
    if (!lo || !hi) return std::nullopt;
    return HcRopRange{*lo, *hi};
}

std::int32_t hcrop_clamp_value(const std::optional<HcRopRange>& range, std::int32_t value)
{
    if (!range) return value;
    // Some cameras report a range the wrong way round; its bounds still say what the
    // control takes.
    const auto lo = std::min(range->first, range->second);
    const auto hi = std::max(range->first, range->second);
    // std::clamp requires lo <= hi, hence the sorting: a range of (99, -5) limits 120 to 99.
    return std::clamp(value, lo, hi);
}

Async<std::int32_t> hcrop_clamp_to_range(HcRopSessionPtr session, std::string name, std::int32_t value)
{
    co_return hcrop_clamp_value(session->control_range(name), value);
}

// Asks one control at a time. One that fails or answers in another form gets no entry, and its
// values later pass unlimited.
Async<void> hcrop_learn_ranges(HcRopSessionPtr session)
{
    auto& in = session->internals();
    for (auto name : kRangedControls) {
        auto answer = co_await hcrop_query_control(session, fmt::format("${}:c", name));
        if (!answer) continue;
        if (auto range = hcrop_parse_range(*answer)) {
            // Held only for the store, never across a co_await.
            std::lock_guard lk(in.ranges_m);
            in.ranges[std::string(name)] = *range;
        }
    }
}

TaskHandle hcrop_focus_stop_task(HcRopSessionPtr session)
{
    auto ex = session->internals().ex;
    // The session is a parameter, not a capture: the coroutine keeps its parameters, while the
    // lambda object is gone before the timer fires.
    return spawn_task(ex, [](HcRopSessionPtr s) -> Async<void> {
        asio::steady_timer t(co_await asio::this_coro::executor, kFocusStopAfter);
        co_await t.async_wait(asio::use_awaitable);
        (void)co_await hcrop_send_control(s, "$FcSpd:=0");
    }(std::move(session)));
}

}  // namespace kelmar
