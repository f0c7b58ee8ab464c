#include "camera_http/stream/camera_stream.hpp"

#include "camera_http/client/first_failure.hpp"

#include "core/text.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <mutex>

namespace kelmar {

namespace {

using namespace boost::asio::experimental::awaitable_operators;

// A camera's range reply depends on its model and firmware only, so it is asked once.
struct RangeCache {
    std::mutex m;
    std::map<std::string, nlohmann::json, std::less<>> replies;
};
RangeCache& range_cache()
{
    static RangeCache cache;
    return cache;
}

// One GET of the output, recording or range settings, judged the same way.
Async<Result<nlohmann::json>> get_setting(std::string host, CameraEndpoint endpoint, std::string path,
                                          std::string status_label)
{
    auto reply = co_await send_camera_request_to(camera_module_client(), std::string(trim_white_space(host)), endpoint,
                                                 std::move(path));
    if (!reply) co_return make_error(reply.error().body_unreadable() ? reply.error().bare() : reply.error().chained());
    if (!reply->success()) co_return make_error(camera_texts::setting_http_status(status_label, reply->status));
    auto json = reply_json(reply->body);
    if (!json) co_return make_error(json.error());
    co_return std::move(*json);
}


Async<nlohmann::json> get_stream_or_throw(std::shared_ptr<FirstFailure> failure, std::string host, std::string key)
{
    auto r = co_await get_stream_setting(std::move(host), std::move(key));
    if (!r) {
        failure->set(r.error());
        throw ReadFailed{r.error()};
    }
    co_return std::move(*r);
}

std::uint32_t read_u32(std::string_view t)
{
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    if (t.empty()) return 0;
    std::uint64_t v = 0;
    for (char c : t) {
        if (c < '0' || c > '9') return 0;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
        if (v > std::numeric_limits<std::uint32_t>::max()) return 0;
    }
    return static_cast<std::uint32_t>(v);
}

}  // namespace

nlohmann::ordered_json JsonWrite<CameraStream>::write(const CameraStream& s, JsonForm form)
{
    // The bitrates are floats: written as the doubles they widen to.
    auto bitrate = [](float CameraStream::*field) {
        return [field](const CameraStream& r, JsonForm) { return json_f64(static_cast<double>(r.*field)); };
    };
    static const auto record = JsonRecord<CameraStream>("CameraStream")
                                   .written("output", &CameraStream::output)
                                   .written("height", &CameraStream::height)
                                   .written("fps", &CameraStream::fps)
                                   .written("resolution", &CameraStream::resolution)
                                   .written("recordHeight", &CameraStream::record_height)
                                   .written("recordFps", &CameraStream::record_fps)
                                   .written("recordResolution", &CameraStream::record_resolution)
                                   .written_with("recordBitrate", bitrate(&CameraStream::record_bitrate))
                                   .written_with("recordMaxBitrate", bitrate(&CameraStream::record_max_bitrate))
                                   .written("recordEncoder", &CameraStream::record_encoder);
    return record.write(s, form);
}

Async<Result<nlohmann::json>> get_stream_setting(std::string host, std::string key)
{
    std::string path = "/camera/sdk/ndi-rtsp-srt/" + key;
    co_return co_await get_setting(std::move(host), camera_endpoints::stream_read, std::move(path), std::move(key));
}

Async<Result<nlohmann::json>> get_record_setting(std::string host, std::string key)
{
    std::string path = "/camera/sdk/record/" + key;
    co_return co_await get_setting(std::move(host), camera_endpoints::record_setting_read, std::move(path),
                                   "record/" + key);
}

Async<Result<nlohmann::json>> get_stream_range(std::string host_in)
{
    const std::string host(trim_white_space(host_in));
    auto& cache = range_cache();
    {
        std::lock_guard lk(cache.m);
        if (auto it = cache.replies.find(host); it != cache.replies.end()) co_return it->second;
    }
    auto r = co_await get_setting(host, camera_endpoints::range_read, std::string(camera_endpoints::range_read.path),
                                  "range");
    if (!r) co_return r;
    std::lock_guard lk(cache.m);
    cache.replies.insert_or_assign(host, *r);
    co_return r;
}

void clear_stream_range_cache()
{
    auto& cache = range_cache();
    std::lock_guard lk(cache.m);
    cache.replies.clear();
}

std::pair<std::uint32_t, std::uint32_t> parse_resolution_text(std::string_view text)
{
    const auto p = text.find('P');
    if (p == std::string_view::npos) return {0, 0};
    const std::string_view before = text.substr(0, p);
    const auto x = before.find('X');
    const std::uint32_t height = x == std::string_view::npos ? 0 : read_u32(before.substr(x + 1));
    return {height, read_u32(text.substr(p + 1))};
}

std::optional<float> parse_media_reply(const nlohmann::json& range, std::uint32_t height, std::uint32_t fps)
{
    const char* key = nullptr;
    switch (height) {
    case 720: key = "1280x720"; break;
    case 1080: key = "1920x1080"; break;
    case 2160: key = "3840x2160"; break;
    default: return std::nullopt;
    }
    const auto* media = reply_object(range, "media");
    const auto* list = media ? reply_list(*media, key) : nullptr;
    if (!list) return std::nullopt;
    for (const auto& entry : *list) {
        const auto rate = reply_member<double>(entry, "fps_value");
        if (!rate) continue;
        if (std::abs(*rate - static_cast<double>(fps)) < 0.01) {
            const auto max = reply_member<double>(entry, "bitrate_max");
            if (!max) return std::nullopt;
            return static_cast<float>(*max);
        }
    }
    return std::nullopt;
}

Async<Result<CameraStream>> read_camera_stream(std::string host)
{
    CameraStream s;
    nlohmann::json control, resolution;
    auto failure = std::make_shared<FirstFailure>();
    try {
        auto both = get_stream_or_throw(failure, host, "control") && get_stream_or_throw(failure, host, "resolution");
        std::tie(control, resolution) = co_await std::move(both);
    } catch (...) {
        if (auto text = failure->get()) co_return make_error(std::move(*text));
        throw;
    }
    auto output = reply_member<std::string>(control, "control");
    if (!output) co_return make_error(camera_texts::reply_not_understood("output"));
    s.output = std::move(*output);
    auto res = reply_member<std::string>(resolution, "resolution");
    if (!res) co_return make_error(camera_texts::reply_not_understood("resolution"));
    s.resolution = std::move(*res);
    std::tie(s.height, s.fps) = parse_resolution_text(s.resolution);

    // The recording settings only fill their fields; a camera without them still has an
    // output to show.
    if (auto r = co_await get_record_setting(host, "resolution"); r) {
        if (auto t = reply_member<std::string>(*r, "resolution")) {
            s.record_resolution = std::move(*t);
            std::tie(s.record_height, s.record_fps) = parse_resolution_text(s.record_resolution);
        }
    }
    if (auto r = co_await get_record_setting(host, "bitrate"); r) {
        if (auto b = reply_member<double>(*r, "bitrate")) s.record_bitrate = static_cast<float>(*b);
    }
    if (auto r = co_await get_stream_range(host); r)
        s.record_max_bitrate = parse_media_reply(*r, s.record_height, s.record_fps).value_or(0.0f);
    if (auto r = co_await get_record_setting(host, "encoder"); r) {
        if (auto e = reply_member<std::string>(*r, "encoder")) s.record_encoder = std::move(*e);
    }
    co_return s;
}

}  // namespace kelmar
