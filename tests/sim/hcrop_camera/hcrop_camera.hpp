// A simulated HC ROP camcorder for tests: the P2Control session on TCP (login with a
// nonce, environment query, session open, control answers with values and ranges) and
// the UDP telemetry port (heartbeat receiver, telemetry sender). It binds its own
// 127.0.0.N address, runs on its own thread, and records everything it receives.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kelmar::sim {

struct HcRopCameraOptions {
    std::string address = "127.0.0.40";
    // Zero picks any free port (read it back with control_port()).
    std::uint16_t control_port = 0;
    // Bind the UDP telemetry port on `address` (heartbeats in, telemetry out).
    bool telemetry = true;
    std::uint16_t telemetry_port = 49153;

    // false: nothing listens, so connections are refused.
    bool listen = true;
    // false: the listen queue is kept full and nothing is accepted, so connects hang.
    bool accept = true;

    std::string user = "admin";
    std::string password = "secret";
    std::string nonce = "5f3c9a1e";
    // Absent: the login answer names no realm (the client then uses "MovieRemote").
    std::optional<std::string> realm = std::string("MovieRemote");

    enum class Login { answer, answer_without_nonce_text, silent };
    Login login = Login::answer;

    // check: the model name when the digest is right, else an error.
    enum class Env { check, model, error, model_and_error, silent };
    Env env = Env::check;
    std::string model_name = "SIM-HC1";

    enum class Session { open, silent, error, error_unmarked, empty_id };
    Session session = Session::open;
    std::string session_id = "4711";
    std::string session_error = "Too many clients";

    // Control answers: "$Name:?" gets values[Name], "$Name:c" gets ranges[Name]; an
    // unknown name gets "!". "$Name:=v" stores v as the value. Controls whose Auth or
    // SessionID are wrong are not answered.
    bool answer_controls = true;
    std::map<std::string, std::string> values;
    std::map<std::string, std::string> ranges;

    // How answers go out: in one write, in two writes 30 ms apart, or in one write
    // together with an unrelated message that goes first.
    enum class Delivery { whole, split, coalesced };
    Delivery delivery = Delivery::whole;
    // Before the next answer, once: 70,000 bytes that hold no end marker.
    bool garbage_before_next_answer = false;

    // Answer only the first client that logged in until it closes or says
    // "$Connect:=Off"; other clients get silence.
    bool one_client_at_a_time = true;
};

struct HcRopCameraRecord {
    std::string raw;                    // every byte received on TCP
    std::vector<std::string> messages;  // every P2Control message, as received
    std::vector<std::string> logins;    // Login user names (unescaped)
    std::vector<std::string> auths;     // Auth values (unescaped), in message order
    std::vector<std::string> session_ids;  // SessionID values of control messages
    std::vector<std::string> controls;  // CamCtl texts (unescaped), in order
    std::size_t connections = 0;        // accepted so far
    std::size_t open_connections = 0;
    std::size_t heartbeats = 0;         // FF 01 FF datagrams
    std::string heartbeat_from;         // "address:port" of the last heartbeat
    std::size_t other_datagrams = 0;
};

class HcRopCamera {
public:
    explicit HcRopCamera(HcRopCameraOptions options);
    ~HcRopCamera();
    HcRopCamera(const HcRopCamera&) = delete;
    HcRopCamera& operator=(const HcRopCamera&) = delete;

    const std::string& address() const;
    std::uint16_t control_port() const;

    // Changes the behaviour from now on.
    void configure(const std::function<void(HcRopCameraOptions&)>& change);
    HcRopCameraRecord record() const;
    // Waits until `test` holds for the record or the time is up; answers the last test.
    bool wait_until(const std::function<bool(const HcRopCameraRecord&)>& test,
                    std::chrono::milliseconds timeout = std::chrono::milliseconds(3000)) const;

    // The digest value the camera expects from its user and password.
    std::string expected_auth() const;

    // Sends one telemetry datagram from the telemetry port to where the last heartbeat
    // came from; false when no heartbeat has come yet.
    bool send_telemetry(const std::vector<std::uint8_t>& datagram);
    // Writes raw bytes to every open client connection.
    void send_to_clients(const std::string& bytes);
    // Closes every client connection.
    void close_clients();
    // While paused, nothing more is read from the clients.
    void pause_reading(bool paused);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// Full telemetry record builder for tests: a 63-byte type-0x06 datagram with the given
// fields at their offsets (multi-byte numbers big-endian).
struct HcRopFullRecord {
    std::uint16_t iris = 0;
    std::uint16_t focus = 0;
    std::uint16_t focal = 0;
    std::uint16_t gain = 0;
    std::uint16_t shutter_speed = 0;
    std::uint8_t shutter_mode = 0;
    std::uint8_t shutter_fraction = 0;
    std::uint8_t color_temp_hi = 0;  // byte 52 (low four bits used)
    std::uint8_t color_temp_lo = 0;  // byte 53
    std::uint8_t nd = 0;             // byte 54
    std::uint8_t flags = 0;          // byte 57
    std::uint8_t byte62 = 0;
};
std::vector<std::uint8_t> hcrop_full_record(const HcRopFullRecord& r, std::size_t length = 63);
// A type-0x0A datagram (28 bytes) with a selector byte and three signed values.
std::vector<std::uint8_t> hcrop_wb_datagram(std::uint8_t selector, std::int16_t a, std::int16_t b, std::int16_t c);
// A type-0x00 datagram (3 bytes) with byte 2 as given.
std::vector<std::uint8_t> hcrop_flag_datagram(std::uint8_t value);

}  // namespace kelmar::sim
