// Panasonic HC ROP: one TCP session per camera carrying P2Control text messages (digest
// login, environment query, session open, control texts) and the UDP telemetry the
// camera sends beside it.
//
// A session is shared by reference (HcRopSessionPtr) between the channel engine, the
// executor and the session's own tasks (reader, keep-alive, telemetry). It is made for
// one connection attempt and not reused after hcrop_disconnect.
//
// Every control and query call answers a Result whose error is the operator's text
// ("Not connected", "Lost the camera: …", "Irs: no answer", …). The password is used
// only inside the login digest: it is never sent, logged or shown.
#pragma once

#include "core/text.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace kelmar {

inline constexpr std::uint16_t kHcRopDefaultPort = 49152;
// The camera's telemetry port, and the local port the shared telemetry socket binds.
inline constexpr std::uint16_t kHcRopTelemetryPort = 49153;
inline constexpr std::string_view kHcRopDefaultRealm = "MovieRemote";
inline constexpr std::string_view kHcRopClientName = "RC_AllianceApp";

// What the camera's UDP telemetry last told (one per session).
struct HcRopTelemetry {
    // From the last full record (first byte 0x06).
    std::string iris;
    std::string gain;
    std::string shutter;
    std::string nd;
    double focus_distance_m = 0.0;
    double focal_length_mm = 0.0;
    std::int32_t color_temperature_k = 0;
    // From the last type-0x0A datagram: the white-balance memory in use and three values.
    std::string selector;  // "A", "B" or "PRE"
    std::optional<std::int16_t> values[3];
    // From the last type-0x00 datagram.
    std::optional<bool> flag;
    // "heartbeat failed: …" or "UDP … unavailable: …"; kept until replaced.
    std::optional<std::string> last_error;
    std::uint64_t datagrams_handled = 0;
    std::uint64_t full_records = 0;
    std::uint64_t heartbeats_sent = 0;
    std::size_t last_length = 0;
    std::uint8_t last_first_byte = 0;
};

// The latest values the camera reported, as the channel engine folds them into the
// channel state. The telemetry fills the texts, distances, colour temperature, the
// white-balance memory (the telemetry selector), the recording flag (the type-0 flag) and
// the packet counts; the reader fills red gain, blue gain and master pedestal from the
// camera's answers to "$RGain:", "$BGain:" and "$MPed:".
struct HcRopReadings {
    std::string iris;
    std::string gain;
    std::string shutter;
    std::string nd;
    std::string wb_memory;
    // Present only while the telemetry is failing (no socket, heartbeat not sent).
    std::optional<std::string> telemetry_error;
    std::optional<std::int32_t> red_gain;
    std::optional<std::int32_t> blue_gain;
    std::optional<std::int32_t> master_pedestal;
    double focus_distance_m = 0.0;
    double focal_length_mm = 0.0;
    std::uint64_t decoded_packets = 0;
    std::uint64_t received_packets = 0;
    std::int32_t color_temperature_k = 0;
    std::optional<bool> recording;
    std::string model_name;
};

using HcRopRange = std::pair<std::int32_t, std::int32_t>;  // (minimum, maximum)

class HcRopSession;
using HcRopSessionPtr = std::shared_ptr<HcRopSession>;

class HcRopSession {
public:
    // Host and user name are trimmed; port 0 becomes 49152; the password is kept as
    // given. `ex` runs the session's tasks.
    static HcRopSessionPtr create(Executor ex, std::string_view host, std::uint16_t port,
                                  std::string_view user_name, std::string password);
    ~HcRopSession();
    HcRopSession(const HcRopSession&) = delete;
    HcRopSession& operator=(const HcRopSession&) = delete;

    const std::string& host() const;
    std::uint16_t port() const;
    const std::string& user_name() const;

    // The model name the environment query found (empty when none).
    std::string model_name() const;
    // A copy of the readings, with the model name.
    HcRopReadings readings() const;
    // A copy of the telemetry state.
    HcRopTelemetry telemetry() const;
    // The range the camera reported for a control at connection, if any.
    std::optional<HcRopRange> control_range(std::string_view name) const;

    struct Internals;
    Internals& internals() const { return *in_; }

private:
    HcRopSession();
    std::unique_ptr<Internals> in_;
};

// Connects, logs in, opens the session, learns the control ranges, starts telemetry and
// the keep-alive. Any failure after the TCP connection is made disconnects the session.
Async<Result<void>> hcrop_connect(HcRopSessionPtr session);
// Says "$Connect:=Off" when connected, stops the session's tasks and closes the link.
// Never fails.
Async<void> hcrop_disconnect(HcRopSessionPtr session);
// Writes one message under the link lock, within the write deadline.
Async<Result<void>> hcrop_write_request(HcRopSessionPtr session, std::string message);

// Wraps a control text into the control message and writes it; does not wait for the
// camera's answer.
Async<Result<void>> hcrop_send_control(HcRopSessionPtr session, std::string control);
// Sends a control text and answers the value of the camera's answer.
Async<Result<std::string>> hcrop_query_control(HcRopSessionPtr session, std::string control);
// The value limited to the camera's range for that control (unchanged without one).
Async<std::int32_t> hcrop_clamp_to_range(HcRopSessionPtr session, std::string name, std::int32_t value);
// Sends "$FcSpd:=0" 250 ms from now; the result is dropped.
TaskHandle hcrop_focus_stop_task(HcRopSessionPtr session);

// Message texts and helpers (shared with the discovery probe and the tests).
std::optional<std::string> hcrop_text_between(std::string_view text, std::string_view start, std::string_view end);
std::string hcrop_md5_hex(std::string_view text);
// md5hex(md5hex(user:realm:password):nonce)
std::string hcrop_auth_value(std::string_view user_name, std::string_view realm, std::string_view password,
                             std::string_view nonce);
std::string hcrop_login_message(std::string_view user_name);
std::string hcrop_env_query_message(std::string_view auth);
std::string hcrop_session_open_message(std::string_view auth);
std::string hcrop_control_message(std::string_view auth, std::string_view session_id, std::string_view control);

// The value of a camera answer to a control: the text after "$Name:" up to the next
// "<", or nothing when the message holds no such answer.
std::optional<std::string> hcrop_answer_value(std::string_view message, std::string_view name);
// A range answer ("i" minimum "," maximum), or nothing when it is of another form.
std::optional<HcRopRange> hcrop_parse_range(std::string_view value);
// Limits a value to a range; a range given the wrong way round is used with its bounds
// exchanged.
std::int32_t hcrop_clamp_value(const std::optional<HcRopRange>& range, std::int32_t value);

// Decodes one telemetry datagram into the state (counters included).
void hcrop_decode_telemetry(std::span<const std::uint8_t> datagram, HcRopTelemetry& telemetry);

// Where the one telemetry socket that serves every session binds: 0.0.0.0 port 49153 by
// default. Takes effect the next time the socket is opened (tests bind a loopback address
// and port 0).
void hcrop_set_telemetry_bind(std::string address, std::uint16_t port);
// The local port of the open telemetry socket, or 0 while it is closed.
std::uint16_t hcrop_telemetry_local_port();

}  // namespace kelmar
