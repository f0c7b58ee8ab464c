/*
 * Switches a camera's card recording and reads its card state over HTTP, and also parses recording
 * messages. The two requests turn failures into error texts, while the two parsers do no input or
 * output: card_reading_from_reply falls back to defaults, and parse_record_message returns nothing
 * for text it cannot use.
 */
#include "camera_http/record/camera_record.hpp"

#include "camera_http/client/camera_http.hpp"
#include "core/text.hpp"

#include <nlohmann/json.hpp>

namespace kelmar {

namespace {

// Whole numbers from the camera are read as unsigned 64-bit values and kept in 32 bits
// (their low 32 bits), as the channel state holds them.
std::uint32_t low_32(std::uint64_t v) { return static_cast<std::uint32_t>(v); }

}  // namespace

Async<Result<void>> camera_record_control(std::string host, bool on)
{
    const nlohmann::json body = {{"recording", on ? "on" : "off"}};
    auto reply = co_await send_camera_request(camera_module_client(), std::move(host), camera_endpoints::record_control, body);
    if (!reply) co_return make_error(reply.error().wrapped());
    if (reply->success()) co_return Result<void>{};
    // The body is read only for a refusal, to find the reason; a body that is not JSON still gives
    // an error.
    co_return make_error(camera_texts::recording_refused(on, refusal_reason(reply_json_or_none(reply->body))));
}

Async<Result<CardReading>> read_card_info(std::string host)
{
    auto reply = co_await send_camera_request(camera_module_client(), std::move(host), camera_endpoints::card_state);
    if (!reply) co_return make_error(reply.error().body_unreadable() ? reply.error().bare() : reply.error().wrapped());
    if (!reply->success()) co_return make_error(camera_texts::question_refused(reply->status));
    auto json = reply_json(reply->body);
    if (!json) co_return make_error(json.error());
    co_return card_reading_from_reply(*json);
}

CardReading card_reading_from_reply(const nlohmann::json& reply)
{
    CardReading out;
    const auto* card = reply_object(reply, "sdcard");
    if (!card) return out;
    // A missing number counts as 0, which the test below takes as no card.
    const auto status = reply_member<std::uint64_t>(*card, "status").value_or(0);
    const auto total = reply_member<std::uint64_t>(*card, "total").value_or(0);
    out.present = status > 0 && total > 0;
    // Filled whether or not a card is present: status 1, total 0 and avail_time 600 give present
    // false with 600 seconds left.
    out.seconds_left = low_32(reply_member<std::uint64_t>(*card, "avail_time").value_or(0));
    return out;
}

std::optional<RecordMessage> parse_record_message(std::string_view text)
{
    auto json = reply_json_or_none(text);
    if (!json) return std::nullopt;
    const auto rec = reply_member<bool>(*json, "rec");
    // Without "rec" the message says nothing of recording, whereas a missing "rec_time" merely
    // counts as 0.
    if (!rec) return std::nullopt;
    return RecordMessage{*rec, low_32(reply_member<std::uint64_t>(*json, "rec_time").value_or(0))};
}

}  // namespace kelmar
