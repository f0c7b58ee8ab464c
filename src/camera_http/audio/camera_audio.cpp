/*
 * Reads and changes a camera's audio input over HTTP. A reading asks for the five settings side by
 * side and folds the replies into one CameraAudio, or gives the text of the first read that
 * failed. A change goes from tagged JSON to a request key and body, where a bad level or source is
 * refused before anything is sent, and then out as a PUT. Once the camera accepts it, the whole
 * audio is read again, so the caller gets the camera's own state and not an echo of the request.
 */
#include "camera_http/audio/camera_audio.hpp"

#include "camera_http/client/first_failure.hpp"

#include "core/text.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <vector>

namespace kelmar {

namespace {

using namespace boost::asio::experimental::awaitable_operators;

// The order must match AudioChange::Kind, because the result of the tag lookup is cast straight to
// that enum.
constexpr std::string_view kind_names[] = {"volume", "mute", "agc", "noise", "source"};

// Clamps while still 64 bits wide and narrows afterwards: 4294967297 gives 100, where narrowing
// first would have made it 1.
std::int32_t clamp_volume(std::int64_t v) { return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, 0, 100)); }


// Turns an error result into an exception, because the && that joins the reads cancels the others
// only when one throws. The parameters are taken by value: the coroutine starts after the
// expression that made its arguments has ended, so references would dangle.
Async<nlohmann::json> get_or_throw(std::shared_ptr<FirstFailure> failure, std::string host, std::string key)
{
    auto r = co_await get_audio_setting(std::move(host), std::move(key));
    if (!r) {
        // Recorded before the throw, so that the cancellation errors it sets off find the text
        // already taken.
        failure->set(r.error());
        throw ReadFailed{r.error()};
    }
    co_return std::move(*r);
}

}  // namespace

nlohmann::ordered_json JsonWrite<CameraAudio>::write(const CameraAudio& a, JsonForm form)
{
    static const auto record = JsonRecord<CameraAudio>("CameraAudio")
                                   .written("volume", &CameraAudio::volume)
                                   .written("mute", &CameraAudio::mute)
                                   .written("agc", &CameraAudio::agc)
                                   .written("noiseReduction", &CameraAudio::noise_reduction)
                                   .written("noiseLevel", &CameraAudio::noise_level)
                                   .written("source", &CameraAudio::source);
    return record.write(a, form);
}

// The tag picks the fields, and each of them must then appear exactly once.
// {"type":"noise","on":true} throws for the missing "level", while a "value" beside a mute's "on"
// is skipped. Ranges and allowed words are left to audio_change_request.
AudioChange read_audio_change(const JsonValue& v)
{
    AudioChange c;
    c.kind = static_cast<AudioChange::Kind>(
        read_json_type_tag(v, kind_names, "internally tagged enum AudioChange", "variant identifier"));

    // The fields of this kind; other keys are skipped.
    std::vector<std::string_view> fields;
    switch (c.kind) {
    case AudioChange::Kind::volume: fields = {"value"}; break;
    case AudioChange::Kind::mute:
    case AudioChange::Kind::agc: fields = {"on"}; break;
    case AudioChange::Kind::noise: fields = {"on", "level"}; break;
    case AudioChange::Kind::source: fields = {"source"}; break;
    }
    // Runs parallel to fields; nullptr means not seen yet.
    std::vector<const JsonValue*> found(fields.size(), nullptr);
    for (const auto& m : v.members()) {
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (m.key != fields[i]) continue;
            // Tested before the value is read, so a repeated key is reported as such even when its
            // second value has the wrong type.
            if (found[i]) throw_duplicate_field(fields[i], m.value.end());
            found[i] = &m.value;
            if (m.key == "value") c.value = read_json_int<std::int32_t>(m.value);
            else if (m.key == "on") c.on = read_json_bool(m.value);
            else if (m.key == "level") c.level = read_json_string(m.value);
            else if (m.key == "source") c.source = read_json_string(m.value);
        }
    }
    // Goes in the order of fields, so a noise change lacking both is reported for "on".
    for (std::size_t i = 0; i < fields.size(); ++i)
        if (!found[i]) throw_missing_field(fields[i], v.end());
    return c;
}

// A volume out of range is clamped, so 150 is sent as 100, but a level or source must match a
// listed word exactly, case included: "lineIn" is refused. Noise and source go out under the
// camera's keys "enc" and "aux".
Result<AudioRequest> audio_change_request(const AudioChange& c)
{
    switch (c.kind) {
    case AudioChange::Kind::volume: return AudioRequest{"volume", {{"volume", clamp_volume(c.value)}}};
    case AudioChange::Kind::mute: return AudioRequest{"mute", {{"enable", c.on}}};
    case AudioChange::Kind::agc: return AudioRequest{"agc", {{"enable", c.on}}};
    case AudioChange::Kind::noise:
        if (c.level != "weak" && c.level != "medium" && c.level != "strong")
            return make_error(fmt::format("Noise reduction level must be weak, medium or strong, not \"{}\".", c.level));
        return AudioRequest{"enc", {{"enable", c.on}, {"level", c.level}}};
    case AudioChange::Kind::source:
        if (c.source != "micIn" && c.source != "LineIn")
            return make_error(fmt::format("Audio input must be micIn or LineIn, not \"{}\".", c.source));
        return AudioRequest{"aux", {{"source", c.source}}};
    }
    return make_error(std::string("unknown audio change"));
}

// The key goes into the path without encoding, so it must already be valid there. No reply, a
// status that is not success and a body that is not JSON each end in an error text.
Async<Result<nlohmann::json>> get_audio_setting(std::string host, std::string key)
{
    auto reply = co_await send_camera_request_to(camera_module_client(), std::string(trim_white_space(host)),
                                                 camera_endpoints::audio_read, "/camera/sdk/audio/input/" + key);
    if (!reply) co_return make_error(reply.error().body_unreadable() ? reply.error().bare() : reply.error().chained());
    if (!reply->success()) co_return make_error(camera_texts::setting_http_status(key, reply->status));
    auto json = reply_json(reply->body);
    if (!json) co_return make_error(json.error());
    co_return std::move(*json);
}

Result<CameraAudio> camera_audio_from_replies(const nlohmann::json& volume, const nlohmann::json& mute,
                                              const nlohmann::json& agc, const nlohmann::json& enc,
                                              const nlohmann::json& aux)
{
    CameraAudio a;
    // Read as a whole number, so a volume of 50.0 counts as not understood.
    const auto vol = reply_member<std::int64_t>(volume, "volume");
    if (!vol) return make_error(camera_texts::reply_not_understood("volume"));
    a.volume = clamp_volume(*vol);
    const auto m = reply_member<bool>(mute, "enable");
    if (!m) return make_error(camera_texts::reply_not_understood("mute"));
    a.mute = *m;
    const auto g = reply_member<bool>(agc, "enable");
    if (!g) return make_error(camera_texts::reply_not_understood("auto gain"));
    a.agc = *g;
    const auto n = reply_member<bool>(enc, "enable");
    if (!n) return make_error(camera_texts::reply_not_understood("noise reduction"));
    a.noise_reduction = *n;
    // The one optional member: without a text level, the default "weak" stays and the reading
    // still succeeds.
    if (auto l = reply_member<std::string>(enc, "level")) a.noise_level = std::move(*l);
    auto s = reply_member<std::string>(aux, "source");
    if (!s) return make_error(camera_texts::reply_not_understood("input"));
    a.source = std::move(*s);
    return a;
}

Async<Result<CameraAudio>> read_camera_audio(std::string host)
{
    auto failure = std::make_shared<FirstFailure>();
    try {
        // Nothing is sent yet, as the awaitables start only when awaited. The joined result is one
        // flat tuple in operand order, which the names bound below must follow.
        auto all = get_or_throw(failure, host, "volume") && get_or_throw(failure, host, "mute") &&
                   get_or_throw(failure, host, "agc") && get_or_throw(failure, host, "enc") &&
                   get_or_throw(failure, host, "aux");
        auto [volume, mute, agc, enc, aux] = co_await std::move(all);
        co_return camera_audio_from_replies(volume, mute, agc, enc, aux);
    } catch (...) {
        // The recorded text decides, whichever exception the join passed on. With none recorded,
        // the exception did not come from a failed read and goes on to the caller.
        if (auto text = failure->get()) co_return make_error(std::move(*text));
        throw;
    }
}

Async<Result<CameraAudio>> apply_audio_change(std::string host_in, AudioChange change)
{
    const std::string host(trim_white_space(host_in));
    auto request = audio_change_request(change);
    if (!request) co_return make_error(request.error());
    auto reply = co_await send_camera_request_to(camera_module_client(), host, camera_endpoints::audio_change,
                                                 "/camera/sdk/audio/input/" + request->key, request->body);
    if (!reply) co_return make_error(reply.error().bare());
    if (!reply->success()) co_return make_error(camera_texts::change_refused_status(reply->status));
    auto json = reply_json(reply->body);
    if (!json) co_return make_error(json.error());
    // A success status can still carry a refusal in the body: {"code":500} is refused, while a
    // reply without a whole-number "code" counts as accepted.
    if (const auto code = reply_member<std::int64_t>(*json, "code"); code && *code != 200)
        co_return make_error(camera_texts::change_refused_code(*json));
    // An error from here means that the reading failed; the change itself has already been
    // accepted.
    co_return co_await read_camera_audio(host);
}

}  // namespace kelmar
