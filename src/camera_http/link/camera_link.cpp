/*
 * Works out how a camera is connected and how fast it delivers data, by timing downloads of a
 * script named on its web page. measure_camera_link asks for the device facts, which link_medium
 * turns into the medium, then fetches the page, from which link_script_path takes the path.
 * time_download then runs three times in turn, and link_reading_from_rate turns the best rate into
 * the reading. Unknown device facts are tolerated, but without the page or a path there is no
 * measurement.
 */
#include "camera_http/link/camera_link.hpp"

#include "camera_http/client/camera_url.hpp"
#include "core/text.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

namespace kelmar {

namespace {

using namespace std::chrono_literals;

// The first piece of a download carries the connection's start-up delay, so it is not
// timed; a file smaller than this is over before a rate can be read from it.
constexpr std::size_t min_file_bytes = 200'000;
// This is 104 Mbit/s, just above what a 100 Mbit/s link can carry, so a rate beyond it needs a
// faster link.
constexpr double gigabit_bytes_per_second = 13'000'000.0;
constexpr int attempts = 3;

// The text of a member that holds a usable address.
std::string usable_address(const nlohmann::json& info, std::string_view key)
{
    std::string v = reply_member<std::string>(info, key).value_or("");
    return v == "0.0.0.0" ? std::string() : v;
}

bool script_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '/' || c == '_';
}

// Holds either a rate in bytes a second or the reason why there is none.
struct Attempt {
    std::optional<double> rate;
    std::string error;
};

// One timed download of the script.
Async<Attempt> time_download(std::string host, std::string path)
{
    // The path from link_script_path starts with "assets/", so the leading slash is added here.
    auto url = camera_http_url(host, "/" + path);
    if (!url) co_return Attempt{std::nullopt, url.error()};
    HttpRequest req;
    req.url = std::move(*url);
    req.limits.total = camera_endpoints::web_script.timeout;
    auto opened = co_await camera_module_client().open(std::move(req));
    if (!opened) co_return Attempt{std::nullopt, fmt::format("The camera did not answer ({}).", opened.error().description)};
    HttpBodyReader reader = std::move(*opened);
    if (!reader.head().success())
        co_return Attempt{std::nullopt, fmt::format("The camera has no file to measure with (HTTP {}).",
                                                    http_status_text(reader.head().status))};

    std::optional<std::chrono::steady_clock::time_point> started;
    std::uint64_t timed = 0;
    std::uint64_t total = 0;
    for (;;) {
        auto piece = co_await reader.next_piece();
        if (!piece) co_return Attempt{std::nullopt, fmt::format("The measurement broke off ({}).", piece.error().description)};
        if (!*piece) break;
        const auto bytes = (*piece)->size();
        // An empty piece must not start the clock, since no data has arrived yet.
        if (bytes == 0) continue;
        total += bytes;
        // The clock starts once the first piece is in, so that piece counts in total but not in
        // timed. Pieces of 50,000, 100,000 and 100,000 bytes give total 250,000 and timed 200,000;
        // over 0.02 s that is 10,000,000 bytes a second.
        if (!started) started = std::chrono::steady_clock::now();
        else timed += bytes;
    }
    const auto ended = std::chrono::steady_clock::now();
    if (total < min_file_bytes) co_return Attempt{std::nullopt, std::string(link_texts::too_small)};
    // A body that came in one piece leaves timed at 0, and a clock that has not moved would mean a
    // division by zero.
    if (!started || ended <= *started || timed == 0) co_return Attempt{std::nullopt, std::string(link_texts::too_quick)};
    const double seconds = std::chrono::duration<double>(ended - *started).count();
    co_return Attempt{static_cast<double>(timed) / seconds, {}};
}

}  // namespace

nlohmann::ordered_json JsonWrite<LinkReading>::write(const LinkReading& r, JsonForm form)
{
    static const auto record = JsonRecord<LinkReading>("LinkReading")
                                   .written("medium", &LinkReading::medium)
                                   .written("mbitS", &LinkReading::mbit_s)
                                   .written("gigabit", &LinkReading::gigabit);
    return record.write(r, form);
}

std::string link_medium(const nlohmann::json& info, std::string_view host)
{
    const std::string wired = usable_address(info, "wired_ip");
    const std::string wireless = usable_address(info, "wireless_ip");
    // A match with the host is tried first, because when both addresses are in use only the host
    // can tell which one carries the traffic.
    if (!wired.empty() && wired == host) return "eth";
    if (!wireless.empty() && wireless == host) return "wifi";
    if (!wired.empty() && wireless.empty()) return "eth";
    if (wired.empty() && !wireless.empty()) return "wifi";
    // Reached when neither address is in use, or when both are and the host equals neither.
    return {};
}

std::optional<std::string> link_script_path(std::string_view page)
{
    const auto start = page.find("assets/");
    if (start == std::string_view::npos) return std::nullopt;
    const auto js = page.find(".js", start);
    if (js == std::string_view::npos) return std::nullopt;
    // js points at the dot, so adding 3 keeps ".js" in the path: a start of 10 and a dot at 22
    // give 15 characters.
    const std::string_view path = page.substr(start, js + 3 - start);
    if (!std::all_of(path.begin(), path.end(), script_char)) return std::nullopt;
    return std::string(path);
}

LinkReading link_reading_from_rate(std::string medium, double rate)
{
    const double mbit = std::round(rate * 8.0 / 1'000'000.0);
    const double max = static_cast<double>(std::numeric_limits<std::uint32_t>::max());
    LinkReading r;
    r.medium = std::move(medium);
    // The clamp comes before the cast because converting a double outside the 32-bit range is
    // undefined.
    r.mbit_s = static_cast<std::uint32_t>(std::clamp(mbit, 0.0, max));
    // Judged on the unrounded rate: 13,000,000 and 13,050,000 both read 104 Mbit/s, but only the
    // second counts as gigabit.
    r.gigabit = rate > gigabit_bytes_per_second;
    return r;
}

Async<Result<LinkReading>> measure_camera_link(std::string host_in)
{
    // link_medium compares the host exactly, so surrounding white space would spoil the match.
    const std::string host(trim_white_space(host_in));

    // The medium; a camera that will not tell leaves it empty and is measured all the same.
    std::string medium;
    auto info = co_await send_camera_request(camera_module_client(), host, camera_endpoints::device_info);
    if (info && info->success()) {
        if (auto json = reply_json_or_none(info->body)) medium = link_medium(*json, host);
    }

    auto page = co_await send_camera_request(camera_module_client(), host, camera_endpoints::web_page);
    if (!page) {
        if (page.error().body_unreadable()) co_return make_error(page.error().bare());
        co_return make_error(page.error().wrapped());
    }
    const auto path = link_script_path(page->body);
    if (!path) co_return make_error(std::string(link_texts::no_file));

    // Zero means that no attempt has succeeded, as time_download returns only rates above zero.
    double peak = 0;
    std::string last_error;
    for (int i = 0; i < attempts; ++i) {
        Attempt a = co_await time_download(host, *path);
        // One good attempt is enough: a failure followed by 9,000,000 and 11,000,000 gives
        // 11,000,000, reported as 88 Mbit/s.
        if (a.rate) peak = std::max(peak, *a.rate);
        else last_error = std::move(a.error);
    }
    if (peak > 0) co_return link_reading_from_rate(std::move(medium), peak);
    co_return make_error(std::move(last_error));
}

}  // namespace kelmar
