#include "camera_http/stream/stream_change.hpp"

#include "core/clock.hpp"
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

// The camera needs a moment between stopping its output and a format change, and again
// before the output starts with the new format; a recording-format change settles before
// the camera tells the bitrates of the new format; a last pause lets the new settings show
// in the read-back.
constexpr auto after_output_stop = 1200ms;
constexpr auto before_output_restart = 600ms;
constexpr auto before_bitrate = 600ms;
constexpr auto before_read_back = 400ms;

constexpr std::string_view whole_change = "internally tagged enum StreamChange";

// What the field messages name as expected, by kind.
std::string_view variant_name(StreamChange::Kind kind)
{
    switch (kind) {
    case StreamChange::Kind::output: return "struct variant StreamChange::Output";
    case StreamChange::Kind::height: return "struct variant StreamChange::Height";
    case StreamChange::Kind::frameRate: return "struct variant StreamChange::FrameRate";
    case StreamChange::Kind::recordQuality: return "struct variant StreamChange::RecordQuality";
    case StreamChange::Kind::recordMatch: return "struct variant StreamChange::RecordMatch";
    case StreamChange::Kind::recordCodec: return "struct variant StreamChange::RecordCodec";
    case StreamChange::Kind::recordBest:
    case StreamChange::Kind::recordMatchAll: break;
    }
    return whole_change;
}

// The kind's field, and whether it is text (else a number); none for the kinds without one.
std::optional<std::pair<std::string_view, bool>> field_of(StreamChange::Kind kind)
{
    switch (kind) {
    case StreamChange::Kind::output:
    case StreamChange::Kind::recordCodec: return std::pair{std::string_view("value"), true};
    case StreamChange::Kind::height:
    case StreamChange::Kind::frameRate: return std::pair{std::string_view("value"), false};
    case StreamChange::Kind::recordQuality:
    case StreamChange::Kind::recordMatch: return std::pair{std::string_view("height"), false};
    case StreamChange::Kind::recordBest:
    case StreamChange::Kind::recordMatchAll: break;
    }
    return std::nullopt;
}

std::uint32_t read_u32_field(const JsonValue& v, std::string_view expected)
{
    if (v.type() == JsonValue::Type::unsigned_integer) {
        if (v.unsigned_value() > std::numeric_limits<std::uint32_t>::max()) throw_invalid_value(v, expected);
        return static_cast<std::uint32_t>(v.unsigned_value());
    }
    if (v.type() == JsonValue::Type::signed_integer) throw_invalid_value(v, expected);
    if (v.whole_number()) {
        if (v.float_value() == 0) return 0;  // "-0"
        throw_invalid_value(v, expected);
    }
    throw_invalid_type(v, expected);
}

Async<Result<void>> put_setting(std::string host, CameraEndpoint endpoint, std::string path, nlohmann::json body)
{
    auto send = send_camera_request_to(camera_module_client(), std::string(trim_white_space(host)), endpoint,
                                       std::move(path), std::move(body));
    auto reply = co_await std::move(send);
    if (!reply) co_return make_error(reply.error().chained());
    if (reply->success()) co_return Result<void>{};
    const auto json = reply_json_or_none(reply->body);
    co_return make_error(
        fmt::format("The camera refused it (HTTP {}: {}).", http_status_text(reply->status), refusal_reason(json)));
}

// Coroutines here take their arguments by value: an operation may be made in one
// statement and awaited in the next, after the caller's temporaries are gone.

// Writes one setting, output ("ndi-rtsp-srt/") or recording ("record/"), by key.
Async<Result<void>> write_setting(std::string host, bool record, std::string key, nlohmann::json value)
{
    nlohmann::json body{{key, value}};
    auto put = record ? put_record_setting(host, key, std::move(body)) : put_stream_setting(host, key, std::move(body));
    co_return co_await std::move(put);
}

Async<Result<void>> set_output(std::string host, std::string output)
{
    auto put = write_setting(host, false, "control", output);
    co_return co_await std::move(put);
}

// Writes one setting with the camera's output stopped around it when it is running; the
// output is started again even when the write failed, and the write's failure is the one
// told.
Async<Result<void>> guarded_write(std::string host, CameraStream current, bool record, std::string key,
                                  nlohmann::json value)
{
    const bool running = current.output != "off";
    if (running) {
        const std::string off = "off";
        auto stopped = co_await set_output(host, off);
        if (!stopped) co_return stopped;
        co_await app_clock().sleep(after_output_stop);
    }
    auto write = write_setting(host, record, key, value);
    auto written = co_await std::move(write);
    if (!running) co_return written;
    co_await app_clock().sleep(before_output_restart);
    auto restored = co_await set_output(host, current.output);
    if (!written) co_return written;
    co_return restored;
}

std::uint32_t or_default(std::uint32_t v, std::uint32_t fallback) { return v == 0 ? fallback : v; }

// The change itself, on a camera whose settings were just read into `current`.
Async<Result<void>> make_change(std::string host, CameraStream current, StreamChange change)
{
    using Kind = StreamChange::Kind;
    switch (change.kind) {
    case Kind::output: {
        if (change.text != "ndi" && change.text != "rtsp" && change.text != "srt" && change.text != "off")
            co_return make_error(fmt::format("The output must be ndi, rtsp, srt or off, not \"{}\".", change.text));
        co_return co_await set_output(host, change.text);
    }
    case Kind::height:
    case Kind::frameRate: {
        const std::uint32_t height = change.kind == Kind::height ? change.number : or_default(current.height, 1080);
        const std::uint32_t fps = change.kind == Kind::frameRate ? change.number : or_default(current.fps, 25);
        auto format = check_stream_format(height, fps);
        if (!format) co_return make_error(format.error());
        if (*format == current.resolution) co_return Result<void>{};
        const nlohmann::json value = *format;
        co_return co_await guarded_write(host, current, false, "resolution", value);
    }
    case Kind::recordQuality:
    case Kind::recordMatch: {
        if (change.number != 1080 && change.number != 2160)
            co_return make_error(std::string(stream_texts::record_quality));
        const std::uint32_t fps = or_default(current.record_fps, 25);
        auto format = check_stream_format(change.number, fps);
        if (!format) co_return make_error(format.error());
        if (*format != current.record_resolution) {
            const nlohmann::json value = *format;
            auto written = co_await guarded_write(host, current, true, "resolution", value);
            if (!written) co_return written;
            co_await app_clock().sleep(before_bitrate);
        }
        co_return co_await pick_record_bitrate(host, change.number, fps);
    }
    case Kind::recordBest:
    case Kind::recordMatchAll:
        co_return co_await pick_record_bitrate(host, or_default(current.record_height, 1080),
                                               or_default(current.record_fps, 25));
    case Kind::recordCodec: {
        if (change.text != "h264" && change.text != "h265")
            co_return make_error(fmt::format("The recording codec is h264 or h265, not \"{}\".", change.text));
        // A refused plain write is tried once more with the output stopped around it,
        // which a camera that is sending may need for a codec change.
        const nlohmann::json value = change.text;
        auto plain = write_setting(host, true, "encoder", value);
        if (auto r = co_await std::move(plain); r) co_return r;
        co_return co_await guarded_write(host, current, true, "encoder", value);
    }
    }
    co_return make_error(std::string("unknown stream change"));
}

}  // namespace

StreamChange read_stream_change(const JsonValue& v)
{
    StreamChange c;
    c.kind = static_cast<StreamChange::Kind>(
        read_json_type_tag(v, stream_change_kind_names, whole_change, whole_change));
    const auto field = field_of(c.kind);
    if (!field) return c;
    const auto [name, is_text] = *field;
    const JsonValue* found = nullptr;
    for (const auto& m : v.members()) {
        if (m.key != name) continue;
        if (found) throw_duplicate_field(name, m.value.end());
        found = &m.value;
    }
    if (!found) throw_missing_field(name, v.end());
    if (is_text) {
        if (!found->is_string()) throw_invalid_type(*found, variant_name(c.kind));
        c.text = found->string_value();
    } else {
        c.number = read_u32_field(*found, variant_name(c.kind));
    }
    return c;
}

bool stream_change_spreads(StreamChange::Kind kind)
{
    using Kind = StreamChange::Kind;
    return kind == Kind::recordQuality || kind == Kind::recordBest || kind == Kind::recordMatchAll ||
           kind == Kind::recordCodec;
}

Async<Result<void>> put_stream_setting(std::string host, std::string key, nlohmann::json body)
{
    std::string path = "/camera/sdk/ndi-rtsp-srt/" + key;
    auto put = put_setting(std::move(host), camera_endpoints::stream_change, std::move(path), std::move(body));
    co_return co_await std::move(put);
}

Async<Result<void>> put_record_setting(std::string host, std::string key, nlohmann::json body)
{
    std::string path = "/camera/sdk/record/" + key;
    auto put = put_setting(std::move(host), camera_endpoints::record_setting_change, std::move(path), std::move(body));
    co_return co_await std::move(put);
}

Result<std::string> check_stream_format(std::uint32_t height, std::uint32_t fps)
{
    std::uint32_t width = 0;
    switch (height) {
    case 720: width = 1280; break;
    case 1080: width = 1920; break;
    case 2160: width = 3840; break;
    default: return make_error(fmt::format("The camera has no {}p output; it sends 720, 1080 or 2160.", height));
    }
    if (fps != 25 && fps != 30 && fps != 48 && fps != 50 && fps != 60)
        return make_error(fmt::format("The camera takes 25, 30, 48, 50 or 60 frames a second, not {}.", fps));
    return fmt::format("{}X{}P{}", width, height, fps);
}

Async<Result<void>> pick_record_bitrate(std::string host, std::uint32_t height, std::uint32_t fps)
{
    auto range = co_await get_stream_range(host);
    if (!range) co_return make_error(range.error());
    const auto top = parse_media_reply(*range, height, fps);
    if (!top) co_return make_error(std::string(stream_texts::no_top_bitrate));
    const nlohmann::json value = std::isfinite(*top) ? nlohmann::json(static_cast<double>(*top)) : nlohmann::json(nullptr);
    co_return co_await write_setting(host, true, "bitrate", value);
}

Async<Result<CameraStream>> change_camera_stream(std::string host_in, StreamChange change)
{
    const std::string host(trim_white_space(host_in));
    auto current = co_await read_camera_stream(host);
    if (!current) co_return make_error(current.error());
    auto made = co_await make_change(host, *current, change);
    if (!made) co_return make_error(made.error());
    co_await app_clock().sleep(before_read_back);
    co_return co_await read_camera_stream(host);
}

}  // namespace kelmar
