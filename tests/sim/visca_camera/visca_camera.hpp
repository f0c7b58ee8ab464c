// A simulated VISCA camera for tests and benchmarks: VISCA over IP and raw VISCA on one
// UDP port (told apart by the first byte: raw packets start 8x), raw VISCA on a TCP
// port, a model of the camera's settings that answers every inquiry kind and takes the
// commands, scriptable faults, and a record of everything it received.
//
// It runs on a thread of its own, so it serves equally a test's run time, a benchmark
// and the standalone sim-visca-camera program. Bind it to a 127.0.0.N address of its
// own so the fixed ports do not collide with other simulated cameras.
#pragma once

#include "transport/visca_codec.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <array>
#include <set>
#include <string>
#include <vector>

namespace kelmar::sim {

struct ViscaCameraOptions {
    std::string address = "127.0.0.20";
    // VISCA over IP and raw UDP; 0 picks an ephemeral port; nullopt: no UDP service.
    std::optional<std::uint16_t> udp_port = 52381;
    // Raw VISCA over TCP; 0 picks an ephemeral port; nullopt: no TCP service.
    std::optional<std::uint16_t> tcp_port = 5678;
    // SO_RCVBUF of accepted TCP streams (0: the system's); small values let a test fill
    // the stream quickly once the camera stops reading.
    int tcp_receive_buffer = 0;
};

// The camera's settings as its inquiries report them (raw VISCA values).
struct ViscaCameraSettings {
    std::int32_t pan = 0;            // signed 16-bit position, 0.075° a unit
    std::int32_t tilt = 0;
    std::uint16_t zoom = 0;          // raw zoom position
    std::uint8_t focus_mode = 2;     // 2 auto, 3 manual
    std::uint16_t focus = 0x1000;    // focus position
    std::uint8_t exposure_mode = 0;  // 0 auto, 3 manual
    std::uint8_t shutter = 30;       // shutter code ("1/60")
    std::uint8_t gain = 8;           // gain step (ISO = gain × 100)
    std::uint8_t iris = 10;
    bool backlight = false;
    std::uint8_t exposure_compensation = 9;
    std::uint8_t flicker = 0;
    std::uint8_t image_style = 0;
    std::uint8_t brightness = 50;
    std::uint8_t contrast = 50;
    std::uint8_t saturation = 50;
    std::uint8_t sharpness = 50;
    std::uint8_t hue = 50;
    std::uint8_t wb_mode = 0;
    std::uint8_t red_gain = 128;
    std::uint8_t blue_gain = 128;
    std::uint16_t color_temperature = 5600;
    std::uint8_t record = 0;         // 1 recording
    std::uint8_t orientation = 0;    // 1 portrait
    bool ai_tracking = false;        // 8E 00 and 7E 04 3A
    std::uint8_t track_mode = 0;
    std::array<std::uint8_t, 5> track_speed{2, 1, 5, 0, 3};  // preset, flag, value, flag, value
    std::uint8_t auto_zoom = 0;
    std::uint8_t only_me = 0;
    // The version inquiry (81 09 00 02 FF) answers vendor, model, ROM version and socket
    // count; vendor 0001 is a Sony-compatible camera.
    std::uint16_t vendor_id = 0x0001;
    std::uint16_t model_id = 0x0511;

    // Behaviour of the model.
    bool direct_shutter = true;      // false: 04 4A is answered but ignored
    bool shutter_steps = true;       // false: shutter steps (04 0A) are answered but stall
    bool gain_steps = true;          // false: gain steps (04 0C) are answered but stall
    std::uint8_t shutter_min = 0x00, shutter_max = 0x22;
    std::uint8_t gain_min = 1, gain_max = 64;

    bool operator==(const ViscaCameraSettings&) const = default;
};

enum class ViscaCarrier : std::uint8_t { ip, rawUdp, rawTcp };

// One request as the camera received it.
struct ViscaReceived {
    ViscaCarrier carrier = ViscaCarrier::rawUdp;
    ViscaBytes packet;                          // the VISCA bytes (the payload over IP)
    std::optional<std::uint32_t> sequence;      // VISCA over IP
    std::optional<std::uint16_t> payload_type;  // VISCA over IP
    std::chrono::steady_clock::time_point at;
};

// How the camera answers one request. The default answers like a well-behaved camera:
// commands get an acknowledgement and a completion, inquiries a completion.
struct ViscaReaction {
    bool silent = false;                   // no answer (garbage_before is still sent)
    std::chrono::milliseconds delay{0};    // before the completion (the ack goes at once)
    std::optional<std::uint8_t> error;     // answer this error code instead of executing
    bool ack = true;                       // acknowledge commands
    bool coalesce = false;                 // ack and completion in one datagram or write
    std::vector<std::size_t> split_at;     // TCP: cut the answer's bytes at these offsets...
    std::chrono::milliseconds split_gap{10};  // ...and wait this long between the pieces
    ViscaBytes garbage_before;             // sent first, as a datagram or write of its own
    bool stale_before = false;             // IP: a completion with the previous sequence first
    bool control_reply_before = false;     // IP: a control reply first
    bool stop_reading = false;             // TCP: read nothing more on this stream, no answer
    bool close = false;                    // TCP: close the stream instead of answering

    static ViscaReaction normal() { return {}; }
    static ViscaReaction silence()
    {
        ViscaReaction r;
        r.silent = true;
        return r;
    }
    static ViscaReaction late(std::chrono::milliseconds d)
    {
        ViscaReaction r;
        r.delay = d;
        return r;
    }
    static ViscaReaction camera_error(std::uint8_t code)
    {
        ViscaReaction r;
        r.error = code;
        return r;
    }
    static ViscaReaction syntax_error() { return camera_error(0x02); }
    static ViscaReaction not_executable() { return camera_error(0x41); }
};

class ViscaCamera {
public:
    explicit ViscaCamera(ViscaCameraOptions options = {});
    ~ViscaCamera();
    ViscaCamera(const ViscaCamera&) = delete;
    ViscaCamera& operator=(const ViscaCamera&) = delete;

    const std::string& address() const;
    std::uint16_t udp_port() const;  // 0 when there is no UDP service
    std::uint16_t tcp_port() const;  // 0 when there is no TCP service

    // The model.
    ViscaCameraSettings settings() const;
    void set_settings(const ViscaCameraSettings& s);
    void update_settings(const std::function<void(ViscaCameraSettings&)>& f);
    // The camera answers these inquiries with a syntax error (60 02).
    void set_unsupported(ViscaInquiry kind, bool unsupported = true);

    // Faults. The scripted reactions apply to the next requests, one each, in order;
    // after them (or without a script) every request gets the default reaction. The
    // sequence reset of VISCA over IP is always answered and takes no reaction.
    void set_default_reaction(const ViscaReaction& r);
    void script(std::vector<ViscaReaction> reactions);
    // Sends `bytes` on every open TCP stream now (unsolicited bytes).
    void send_on_tcp(const ViscaBytes& bytes);
    // Closes every accepted TCP stream.
    void close_tcp_streams();

    // What it received (thread-safe copies).
    std::vector<ViscaReceived> received() const;
    std::size_t received_count() const;
    void clear_received();
    // Waits until at least n requests have been received; false on timeout.
    bool wait_for_received(std::size_t n, std::chrono::milliseconds timeout) const;
    // Datagrams sent and TCP writes started (answers, garbage, unsolicited bytes), and a
    // wait for them: a test knows when a late answer is on its way.
    std::size_t sent_count() const;
    bool wait_for_sent(std::size_t n, std::chrono::milliseconds timeout) const;
    // VISCA-over-IP sequence resets (control command, payload 01) received.
    std::size_t sequence_resets() const;
    // Datagrams that were neither a VISCA packet nor a VISCA-over-IP message.
    std::size_t garbage_received() const;
    std::size_t tcp_streams_accepted() const;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

// The reply payload the camera gives for an inquiry with these settings (its own coding,
// independent of the codec under test).
ViscaBytes visca_camera_inquiry_payload(const ViscaCameraSettings& s, ViscaInquiry kind);

}  // namespace kelmar::sim
