// The camera's own card recording (OBSBOT Tail cameras): the switch that starts and
// stops it, and the read of the card state. Both take the camera host as the desk holds
// it (trimmed again here) and know nothing of channels; the watcher that copies the
// camera's recording state into a channel is in card_watch.hpp.
#pragma once

#include "core/result.hpp"
#include "core/runtime.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelmar {

// What the camera says of its memory card.
struct CardReading {
    bool present = false;
    std::uint32_t seconds_left = 0;  // seconds of recording the card still holds
    bool operator==(const CardReading&) const = default;
};

// Starts (on) or stops the camera's card recording. Success whenever the camera answers
// with a 2xx status, whatever its body says; otherwise the text for the operator:
// "The camera did not answer (…)." or "The camera would not start recording (…)." /
// "The camera would not stop recording (…).". A host that is not a host name or an IP
// address (with an optional port) is refused before anything is sent.
Async<Result<void>> camera_record_control(std::string host, bool on);

// The card state (present, seconds left), or the text of the failure.
Async<Result<CardReading>> read_card_info(std::string host);

// One message of the camera's websocket that the watcher understands: recording or not,
// and the seconds recorded so far (0 when the camera sends none or no whole number).
struct RecordMessage {
    bool recording = false;
    std::uint32_t seconds = 0;
    bool operator==(const RecordMessage&) const = default;
};

// The recording state in a websocket message, or nothing when the text is not JSON or
// has no "rec" that is true or false.
std::optional<RecordMessage> parse_record_message(std::string_view text);

// The card reading in a setting_info reply: present when "sdcard" holds a "status" and a
// "total" that are both whole numbers above 0; seconds left from "avail_time" when that
// is a whole number of 0 or more, else 0.
CardReading card_reading_from_reply(const nlohmann::json& reply);

}  // namespace kelmar
