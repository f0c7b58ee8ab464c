/*
 * Plays a camera that is spoken to in VISCA over UDP, bare or with an 8-byte header, and over TCP.
 * A request is recorded, takes the next scripted or default reaction, and is turned by plan() into
 * timed replies, which involves running it against the settings model unless the reaction prevents
 * that. UDP sends the replies by timers, TCP through a queue per connection. Sockets, streams and
 * timers belong to the io thread, while the model, reactions, log and counters are shared with the
 * tests under one mutex. Destruction drains the handlers, which keep the implementation alive.
 */
#include "visca_camera.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <future>
#include <array>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace kelmar::sim {

namespace asio = boost::asio;
using boost::system::error_code;
using asio::ip::tcp;
using asio::ip::udp;
using Clock = std::chrono::steady_clock;

namespace {

// The camera's own view of the inquiry codes (written from the protocol, not taken from
// the codec, so a wrong code in the codec shows up as an unanswered inquiry).
struct InquiryCode {
    ViscaInquiry kind;
    ViscaBytes code;  // the bytes after 81 09, before FF
};

const std::vector<InquiryCode>& inquiry_codes()
{
    static const std::vector<InquiryCode> codes = {
        {ViscaInquiry::PanTiltPosition, {0x06, 0x12}},  {ViscaInquiry::ZoomPosition, {0x04, 0x47}},
        {ViscaInquiry::FocusMode, {0x04, 0x38}},        {ViscaInquiry::FocusPosition, {0x04, 0x48}},
        {ViscaInquiry::ExposureMode, {0x04, 0x39}},     {ViscaInquiry::Shutter, {0x04, 0x4A}},
        {ViscaInquiry::Gain, {0x04, 0x4C}},             {ViscaInquiry::Iris, {0x04, 0x4B}},
        {ViscaInquiry::Backlight, {0x04, 0x33}},        {ViscaInquiry::ExposureCompensation, {0x04, 0x4E}},
        {ViscaInquiry::Flicker, {0x04, 0x55}},          {ViscaInquiry::ImageStyle, {0x04, 0x40}},
        {ViscaInquiry::Brightness, {0x04, 0x4D}},       {ViscaInquiry::Contrast, {0x04, 0xA2}},
        {ViscaInquiry::Saturation, {0x04, 0xA3}},       {ViscaInquiry::Sharpness, {0x04, 0xA4}},
        {ViscaInquiry::Hue, {0x04, 0xA5}},              {ViscaInquiry::WhiteBalanceMode, {0x04, 0x35}},
        {ViscaInquiry::RedGain, {0x04, 0x43}},          {ViscaInquiry::BlueGain, {0x04, 0x44}},
        {ViscaInquiry::ColorTemperature, {0x04, 0x20}}, {ViscaInquiry::Record, {0x04, 0x66}},
        {ViscaInquiry::Orientation, {0x04, 0x67}},      {ViscaInquiry::AiTracking, {0x8E, 0x00}},
        {ViscaInquiry::TrackMode, {0x8E, 0x01}},        {ViscaInquiry::TrackSpeed, {0x8E, 0x02}},
        {ViscaInquiry::AutoZoom, {0x8E, 0x03}},         {ViscaInquiry::OnlyMe, {0x8E, 0x04}},
        {ViscaInquiry::AiTrackingGeneric, {0x7E, 0x04, 0x3A}},
        {ViscaInquiry::FlickerKato, {0x04, 0x32}},      {ViscaInquiry::SharpnessKato, {0x04, 0x42}},
    };
    return codes;
}

ViscaBytes one(std::uint8_t v) { return {v}; }
// A byte goes out as two zero bytes and its two halves: 0xA5 becomes 00 00 0A 05.
ViscaBytes byte_nibbles(std::uint8_t v) { return {0x00, 0x00, static_cast<std::uint8_t>(v >> 4), static_cast<std::uint8_t>(v & 0x0F)}; }
ViscaBytes word_nibbles(std::uint16_t v)
{
    // Most significant nibble first: 0x1234 becomes 01 02 03 04. Keeping to nibbles means no byte
    // of the value can be mistaken for the closing FF.
    return {static_cast<std::uint8_t>((v >> 12) & 0x0F), static_cast<std::uint8_t>((v >> 8) & 0x0F),
            static_cast<std::uint8_t>((v >> 4) & 0x0F), static_cast<std::uint8_t>(v & 0x0F)};
}
std::uint16_t nibbles_value(const ViscaBytes& p, std::size_t at)
{
    // The inverse of word_nibbles: 01 02 03 04 gives 0x1234, and the upper half of a byte is
    // ignored. The caller must make sure four bytes follow from at, since nothing here checks.
    std::uint16_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) v = static_cast<std::uint16_t>((v << 4) | (p[at + i] & 0x0F));
    return v;
}

// What the model makes of one packet.
struct Outcome {
    enum Kind { Done, Answer, Error } kind = Done;
    ViscaBytes payload;
    std::uint8_t code = 0;
    bool inquiry = false;
};

Outcome error(std::uint8_t code, bool inquiry) { return Outcome{Outcome::Error, {}, code, inquiry}; }

ViscaBytes ip_datagram(std::uint16_t type, std::uint32_t seq, const ViscaBytes& payload)
{
    // Type, length and sequence number go out high byte first. Type 0x0111, number 5 and the
    // payload 90 41 FF make 01 11 00 03 00 00 00 05 90 41 FF.
    ViscaBytes out;
    out.push_back(static_cast<std::uint8_t>(type >> 8));
    out.push_back(static_cast<std::uint8_t>(type));
    out.push_back(static_cast<std::uint8_t>(payload.size() >> 8));
    out.push_back(static_cast<std::uint8_t>(payload.size()));
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(seq >> s));
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

constexpr std::uint16_t kTypeCommand = 0x0100, kTypeInquiry = 0x0110, kTypeReply = 0x0111,
                        kTypeDeviceSetting = 0x0120, kTypeControl = 0x0200, kTypeControlReply = 0x0201;

const ViscaBytes kAck = {0x90, 0x41, 0xFF};
const ViscaBytes kDone = {0x90, 0x51, 0xFF};

}  // namespace

// Gives the value bytes alone; plan() puts 90 50 before them and FF after. Motion is not brought
// up to date here, so a caller that wants the current position settles it first, as inquiry()
// does.
ViscaBytes visca_camera_inquiry_payload(const ViscaCameraSettings& s, ViscaInquiry kind)
{
    switch (kind) {
    case ViscaInquiry::PanTiltPosition: {
        // Negative positions travel as 16-bit two's complement: a pan of -2400 is 0xF6A0 and goes
        // out as 0F 06 0A 00. Pan's four bytes come before tilt's.
        auto p = word_nibbles(static_cast<std::uint16_t>(s.pan));
        auto t = word_nibbles(static_cast<std::uint16_t>(s.tilt));
        p.insert(p.end(), t.begin(), t.end());
        return p;
    }
    case ViscaInquiry::ZoomPosition: return word_nibbles(s.zoom);
    case ViscaInquiry::FocusMode: return one(s.focus_mode);
    case ViscaInquiry::FocusPosition: return word_nibbles(s.focus);
    case ViscaInquiry::ExposureMode: return one(s.exposure_mode);
    case ViscaInquiry::Shutter: return byte_nibbles(s.shutter);
    case ViscaInquiry::Gain: return byte_nibbles(s.gain);
    case ViscaInquiry::Iris: return byte_nibbles(s.iris);
    case ViscaInquiry::Backlight: return one(s.backlight ? 0x02 : 0x03);
    case ViscaInquiry::ExposureCompensation: return byte_nibbles(s.exposure_compensation);
    case ViscaInquiry::Flicker:
    case ViscaInquiry::FlickerKato: return one(s.flicker);
    case ViscaInquiry::ImageStyle: return one(s.image_style);
    case ViscaInquiry::Brightness: return byte_nibbles(s.brightness);
    case ViscaInquiry::Contrast: return byte_nibbles(s.contrast);
    case ViscaInquiry::Saturation: return byte_nibbles(s.saturation);
    case ViscaInquiry::Sharpness:
    case ViscaInquiry::SharpnessKato: return byte_nibbles(s.sharpness);
    case ViscaInquiry::Hue: return byte_nibbles(s.hue);
    case ViscaInquiry::WhiteBalanceMode: return one(s.wb_mode);
    case ViscaInquiry::RedGain: return byte_nibbles(s.red_gain);
    case ViscaInquiry::BlueGain: return byte_nibbles(s.blue_gain);
    case ViscaInquiry::ColorTemperature: return word_nibbles(s.color_temperature);
    case ViscaInquiry::Record: return one(s.record);
    case ViscaInquiry::Orientation: return one(s.orientation);
    case ViscaInquiry::AiTracking:
    case ViscaInquiry::AiTrackingGeneric: return one(s.ai_tracking ? 0x02 : 0x03);
    case ViscaInquiry::TrackMode: return one(s.track_mode);
    case ViscaInquiry::TrackSpeed: return ViscaBytes(s.track_speed.begin(), s.track_speed.end());
    case ViscaInquiry::AutoZoom: return one(s.auto_zoom);
    case ViscaInquiry::OnlyMe: return one(s.only_me);
    }
    return {};
}

// ---------------------------------------------------------------------------------------

struct ViscaCamera::Impl : std::enable_shared_from_this<ViscaCamera::Impl> {
    struct TcpStream {
        explicit TcpStream(tcp::socket s) : socket(std::move(s)) {}
        tcp::socket socket;
        std::deque<std::pair<std::chrono::milliseconds, ViscaBytes>> outbox;  // (wait first, bytes)
        // True from the first queued write until the outbox runs dry, waits included, so that two
        // writes never overlap on the socket.
        bool writing = false;
        // Once false it stays so: no further read is started, the connection stays open and the
        // client's data piles up in the system's buffers.
        bool reading = true;
        bool closed = false;
        ViscaBytes inbox;
    };

    ViscaCameraOptions options;
    asio::io_context io;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
    std::optional<udp::socket> udp_socket;
    std::optional<tcp::acceptor> acceptor;
    std::uint16_t udp_port = 0, tcp_port = 0;
    std::thread thread;

    // Guards the settings, motion, presets, reactions, log and counters below. It is not recursive
    // and is taken on both the io thread and the tests' threads.
    mutable std::mutex m;
    mutable std::condition_variable cv;
    ViscaCameraSettings s;
    std::set<ViscaInquiry> unsupported;
    // Motion started by the drive commands, folded into the settings when read.
    int pan_rate = 0, tilt_rate = 0, zoom_rate = 0, focus_rate = 0;  // units per second
    Clock::time_point motion_since = Clock::now();
    std::map<int, std::array<std::int32_t, 4>> presets;
    ViscaReaction default_reaction;
    std::deque<ViscaReaction> scripted;
    std::vector<ViscaReceived> log;
    std::size_t resets = 0, garbage = 0, accepted = 0, sent = 0;

    // Counted just before the bytes go out, so a client that has seen them never sees
    // a count that leaves them out.
    void count_sent()
    {
        std::lock_guard lk(m);
        ++sent;
        cv.notify_all();
    }
    std::vector<std::shared_ptr<TcpStream>> streams;  // io thread only
    std::vector<std::weak_ptr<asio::steady_timer>> timers;  // io thread only; cancelled at stop

    // The list keeps weak pointers, so a timer lives only as long as the handler that holds it;
    // expired entries are swept out whenever a new one is made, which keeps the list from growing
    // without end.
    std::shared_ptr<asio::steady_timer> make_timer(std::chrono::milliseconds wait)
    {
        auto t = std::make_shared<asio::steady_timer>(io, wait);
        std::erase_if(timers, [](const auto& w) { return w.expired(); });
        timers.push_back(t);
        return t;
    }

    // -- model (caller holds m) ---------------------------------------------------------

    void settle_motion()
    {
        // Moves the axes by rate times the time since the last call: a pan rate of 240 adds 120
        // after half a second. It must run before a rate changes, or the earlier stretch would
        // count at the new rate.
        const auto now = Clock::now();
        const double dt = std::chrono::duration<double>(now - motion_since).count();
        motion_since = now;
        // An axis at rest is left as it is, even outside the limits, so a value put there by a
        // test or a direct command stays until a drive moves it.
        if (pan_rate) s.pan = std::clamp(s.pan + static_cast<int>(pan_rate * dt), -2400, 2400);
        if (tilt_rate) s.tilt = std::clamp(s.tilt + static_cast<int>(tilt_rate * dt), -1200, 1200);
        if (zoom_rate) s.zoom = static_cast<std::uint16_t>(std::clamp(static_cast<int>(s.zoom) + static_cast<int>(zoom_rate * dt), 0, 0x4000));
        if (focus_rate) s.focus = static_cast<std::uint16_t>(std::clamp(static_cast<int>(s.focus) + static_cast<int>(focus_rate * dt), 0, 0xFFFF));
    }

    ViscaReaction next_reaction()
    {
        if (!scripted.empty()) {
            auto r = scripted.front();
            scripted.pop_front();
            return r;
        }
        return default_reaction;
    }

    Outcome inquiry(const ViscaBytes& p)
    {
        // Drops 81 09 in front and FF behind. execute() has checked for four bytes or more, so at
        // least one byte is left: 81 09 04 47 FF gives 04 47.
        const ViscaBytes code(p.begin() + 2, p.end() - 1);
        // The version inquiry is answered ahead of the table, so set_unsupported cannot switch it
        // off. Vendor 0x0001 and model 0x0512 start the answer as 00 01 05 12.
        if (code == ViscaBytes{0x00, 0x02}) {
            const auto hi = [](std::uint16_t v) { return static_cast<std::uint8_t>(v >> 8); };
            const auto lo = [](std::uint16_t v) { return static_cast<std::uint8_t>(v & 0xFF); };
            return Outcome{Outcome::Answer,
                           {hi(s.vendor_id), lo(s.vendor_id), hi(s.model_id), lo(s.model_id), 0x01, 0x00, 0x02},
                           0, true};
        }
        for (const auto& row : inquiry_codes()) {
            if (row.code != code) continue;
            if (unsupported.count(row.kind)) return error(0x02, true);
            settle_motion();
            return Outcome{Outcome::Answer, visca_camera_inquiry_payload(s, row.kind), 0, true};
        }
        return error(0x02, true);
    }

    Outcome command(const ViscaBytes& p)
    {
        // p = 81 01 a b ... FF
        const std::size_t n = p.size() - 3;  // bytes after 81 01, without FF
        // at(0) is the byte after 81 01: for 81 01 04 07 25 FF, n is 3 and at(0) to at(2) are 04,
        // 07 and 25. The branches below compare n first, which keeps at() inside the packet.
        const auto at = [&p](std::size_t i) { return p[2 + i]; };
        const auto bad = error(0x02, false);
        settle_motion();
        // Reads 2p as forward and 3p as backward at speed p + 1. For zoom, 25 gives 6 * 250 = 1500
        // units a second and 35 gives -1500; 00 and values outside the two ranges give 0.
        const auto drive_rate = [](std::uint8_t v, int per_step) {
            if (v == 0x00) return 0;
            const int speed = (v & 0x0F) + 1;
            if ((v & 0xF0) == 0x20) return speed * per_step;
            if ((v & 0xF0) == 0x30) return -speed * per_step;
            return 0;
        };
        if (n == 3 && at(0) == 0x04) {
            const std::uint8_t v = at(2);
            switch (at(1)) {
            case 0x07: zoom_rate = drive_rate(v, 250); return {};
            case 0x08: focus_rate = drive_rate(v, 400); return {};
            case 0x18: return v == 0x01 ? Outcome{} : bad;
            case 0x10: return v == 0x05 ? Outcome{} : bad;
            case 0x35: s.wb_mode = v; return {};
            case 0x39:
                if (v != 0x00 && v != 0x03) return bad;
                s.exposure_mode = v;
                return {};
            case 0x33:
                if (v != 0x02 && v != 0x03) return bad;
                s.backlight = v == 0x02;
                return {};
            case 0x23:
            case 0x32:
                // The code is known but the value is not, so the error is 0x41 and not 0x02, which
                // also puts it on socket 1.
                if (v > 2) return error(0x41, false);
                s.flicker = v;
                return {};
            case 0x40: s.image_style = v; return {};
            case 0x66: s.record = v; return {};
            case 0x67: s.orientation = v; return {};
            case 0x38:
                if (v != 0x02 && v != 0x03) return bad;
                s.focus_mode = v;
                return {};
            case 0x0A:  // shutter step: 03 slower (higher code), 02 faster
                // A camera without stepping still reports the command as done, and so does a step
                // against the limit; the client finds out by asking for the value.
                if (!s.shutter_steps) return {};
                if (v == 0x03 && s.shutter < s.shutter_max) ++s.shutter;
                else if (v == 0x02 && s.shutter > s.shutter_min) --s.shutter;
                return {};
            case 0x0C:  // gain step: 02 up, 03 down
                if (!s.gain_steps) return {};
                if (v == 0x02 && s.gain < s.gain_max) ++s.gain;
                else if (v == 0x03 && s.gain > s.gain_min) --s.gain;
                return {};
            default: return bad;
            }
        }
        if (n == 4 && at(0) == 0x04 && at(1) == 0x3F && at(2) <= 2) {
            const int slot = at(3);
            if (at(2) == 0x00) presets.erase(slot);
            else if (at(2) == 0x01) presets[slot] = {s.pan, s.tilt, s.zoom, s.focus};
            else {
                const auto it = presets.find(slot);
                // Recalling an empty slot is refused as not executable; erasing one is not an
                // error.
                if (it == presets.end()) return error(0x41, false);
                s.pan = it->second[0];
                s.tilt = it->second[1];
                s.zoom = static_cast<std::uint16_t>(it->second[2]);
                s.focus = static_cast<std::uint16_t>(it->second[3]);
            }
            return {};
        }
        if (n == 6 && at(0) == 0x04) {
            // Reads at(2) to at(5). In 81 01 04 4D 00 00 0A 05 FF that is 0x00A5, of which the
            // one-byte settings keep A5; color temperature, zoom and focus use the full word.
            const std::uint16_t w = nibbles_value(p, 4);
            const auto byte = static_cast<std::uint8_t>(w & 0xFF);
            switch (at(1)) {
            case 0x4D: s.brightness = byte; return {};
            case 0xA2: s.contrast = byte; return {};
            case 0xA3: s.saturation = byte; return {};
            case 0xA4:
            case 0x42: s.sharpness = byte; return {};
            case 0xA5: s.hue = byte; return {};
            case 0x4B: s.iris = byte; return {};
            case 0x4A:
                if (s.direct_shutter) s.shutter = std::clamp(byte, s.shutter_min, s.shutter_max);
                return {};
            case 0x4E: s.exposure_compensation = byte; return {};
            case 0x43: s.red_gain = byte; return {};
            case 0x44: s.blue_gain = byte; return {};
            case 0x20: s.color_temperature = w; return {};
            // The position is reached at once, and the drive stops, since it would otherwise carry
            // the zoom away from the value just set.
            case 0x47: s.zoom = w; zoom_rate = 0; return {};
            case 0x48: s.focus = w; focus_rate = 0; return {};
            default: return bad;
            }
        }
        if (n == 2 && at(0) == 0x06 && at(1) == 0x04) {
            s.pan = s.tilt = 0;
            pan_rate = tilt_rate = 0;
            return {};
        }
        if (n == 6 && at(0) == 0x06 && at(1) == 0x01) {
            const int pan_speed = at(2), tilt_speed = at(3);
            if (pan_speed < 1 || pan_speed > 0x18 || tilt_speed < 1 || tilt_speed > 0x17) return bad;
            // Speed 6 gives 240 units a second, so pan goes from 0 to its limit of 2400 in ten
            // seconds. Direction bytes other than 01 and 02 stop the axis.
            const auto dir = [](std::uint8_t b, int speed) { return b == 0x01 ? -speed * 40 : b == 0x02 ? speed * 40 : 0; };
            // Pan: 01 left, 02 right; tilt: 01 up, 02 down (up is a positive tilt).
            pan_rate = dir(at(4), pan_speed);
            tilt_rate = -dir(at(5), tilt_speed);
            return {};
        }
        if (n == 3 && at(0) == 0x8E) {
            const std::uint8_t v = at(2);
            switch (at(1)) {
            case 0x00:
                if (v != 0x02 && v != 0x03) return bad;
                s.ai_tracking = v == 0x02;
                return {};
            case 0x01: s.track_mode = v; return {};
            // The one-byte form changes the first speed alone; the longer form further down
            // replaces five.
            case 0x02: s.track_speed[0] = v; return {};
            case 0x03: s.auto_zoom = v; return {};
            case 0x04: s.only_me = v; return {};
            default: return bad;
            }
        }
        if (n == 7 && at(0) == 0x8E && at(1) == 0x02) {
            for (std::size_t i = 0; i < 5; ++i) s.track_speed[i] = at(2 + i);
            return {};
        }
        if (n == 4 && at(0) == 0x7E && at(1) == 0x04 && at(2) == 0x3A) {
            if (at(3) != 0x02 && at(3) != 0x03) return bad;
            s.ai_tracking = at(3) == 0x02;
            return {};
        }
        return bad;
    }

    Outcome execute(const ViscaBytes& p)
    {
        // Needed before p[1] is read and before inquiry() and command() strip the frame; a packet
        // for another address than 81 is refused with 0x02 as well.
        if (p.size() < 4 || p.front() != 0x81 || p.back() != 0xFF) return error(0x02, false);
        if (p[1] == 0x09) return inquiry(p);
        if (p[1] == 0x01) return command(p);
        return error(0x02, false);
    }

    // -- answering ----------------------------------------------------------------------

    // The replies to one request, in order, each with the wait before it.
    struct Plan {
        std::vector<std::pair<std::chrono::milliseconds, ViscaBytes>> replies;
        bool stop_reading = false, close = false;
    };

    Plan plan(const ViscaBytes& packet, const ViscaReaction& r)
    {
        Plan plan;
        plan.stop_reading = r.stop_reading;
        plan.close = r.close;
        // Leaves before the model is touched, so a command met with silence or a close has no
        // effect on the settings.
        if (r.silent || r.stop_reading || r.close) return plan;
        Outcome o;
        const bool is_inquiry = packet.size() >= 2 && packet[1] == 0x09;
        {
            std::lock_guard lk(m);
            o = r.error ? error(*r.error, is_inquiry) : execute(packet);
        }
        ViscaBytes done;
        if (o.kind == Outcome::Error) {
            // 90 6s cc FF: errors about the message itself come on socket 0.
            const std::uint8_t socket = (o.code == 0x02 || o.code == 0x01 || o.code == 0x03) ? 0 : 1;
            // 0x02 goes out as 90 60 02 FF and 0x41 as 90 61 41 FF.
            done = {0x90, static_cast<std::uint8_t>(0x60 | socket), o.code, 0xFF};
        } else if (o.kind == Outcome::Answer) {
            done = {0x90, 0x50};
            done.insert(done.end(), o.payload.begin(), o.payload.end());
            done.push_back(0xFF);
        } else {
            done = kDone;
        }
        // Inquiries and refused commands get a single reply with no acknowledgement before it.
        const bool send_ack = r.ack && !is_inquiry && o.kind != Outcome::Error;
        // Joins both into one write, 90 41 FF 90 51 FF, and the delay then holds back the
        // acknowledgement too.
        if (send_ack && r.coalesce) {
            ViscaBytes both = kAck;
            both.insert(both.end(), done.begin(), done.end());
            plan.replies.push_back({r.delay, both});
        } else {
            if (send_ack) plan.replies.push_back({std::chrono::milliseconds(0), kAck});
            plan.replies.push_back({r.delay, done});
        }
        return plan;
    }

    // Called before a reaction is chosen, so a request that gets no answer still shows in
    // received().
    void record(ViscaReceived rec)
    {
        std::lock_guard lk(m);
        log.push_back(std::move(rec));
        cv.notify_all();
    }

    // -- UDP ------------------------------------------------------------------------------

    void send_datagram_later(udp::endpoint to, ViscaBytes bytes, std::chrono::milliseconds wait)
    {
        if (wait.count() == 0) {
            error_code ec;
            count_sent();
            udp_socket->send_to(asio::buffer(bytes), to, 0, ec);
            return;
        }
        auto timer = make_timer(wait);
        timer->async_wait([self = shared_from_this(), timer, to, bytes = std::move(bytes)](error_code ec) {
            if (ec || !self->udp_socket) return;
            error_code sec;
            self->count_sent();
            self->udp_socket->send_to(asio::buffer(bytes), to, 0, sec);
        });
    }

    void on_datagram(const ViscaBytes& d, const udp::endpoint& from)
    {
        if (d.empty()) return;
        // The IP message types begin with 01 or 02, so a first byte of 80 to 8F tells a bare
        // packet apart.
        if ((d[0] & 0xF0) == 0x80) {  // a bare VISCA packet
            record({ViscaCarrier::rawUdp, d, std::nullopt, std::nullopt, Clock::now()});
            ViscaReaction r;
            {
                std::lock_guard lk(m);
                r = next_reaction();
            }
            if (!r.garbage_before.empty()) send_datagram_later(from, r.garbage_before, std::chrono::milliseconds(0));
            // Over UDP there is no connection to close or stop reading, so those reactions come
            // out as silence.
            auto p = plan(d, r);
            std::chrono::milliseconds wait(0);
            for (auto& [delay, bytes] : p.replies) {
                // The timers run side by side from now, so the waits are added up: an
                // acknowledgement with no wait and a completion with 200 ms go out 0 and 200 ms
                // from here.
                wait += delay;
                send_datagram_later(from, bytes, wait);
            }
            return;
        }
        // Too short for the 8-byte header; such a datagram is counted but not logged or answered,
        // and it uses up no reaction.
        if (d.size() < 8) {
            std::lock_guard lk(m);
            ++garbage;
            return;
        }
        const std::uint16_t type = static_cast<std::uint16_t>((d[0] << 8) | d[1]);
        const std::size_t len = static_cast<std::size_t>((d[2] << 8) | d[3]);
        const std::uint32_t seq = (std::uint32_t(d[4]) << 24) | (std::uint32_t(d[5]) << 16) |
                                  (std::uint32_t(d[6]) << 8) | std::uint32_t(d[7]);
        // Cut at the stated length or at the end of what arrived, whichever is sooner: 16 bytes
        // stating a length of 6 give bytes 8 to 13.
        const ViscaBytes payload(d.begin() + 8, d.begin() + static_cast<std::ptrdiff_t>(std::min(d.size(), len + 8)));
        if (type != kTypeCommand && type != kTypeInquiry && type != kTypeDeviceSetting && type != kTypeControl) {
            std::lock_guard lk(m);
            ++garbage;
            return;
        }
        record({ViscaCarrier::ip, payload, seq, type, Clock::now()});
        // Control messages are answered at once and leave the scripted reactions alone. The
        // payload 01 counts as a sequence reset; there is no number to set back, since the camera
        // echoes sequence numbers without checking them.
        if (type == kTypeControl) {
            if (payload == ViscaBytes{0x01}) {
                std::lock_guard lk(m);
                ++resets;
            }
            send_datagram_later(from, ip_datagram(kTypeControlReply, seq, {0x01}), std::chrono::milliseconds(0));
            return;
        }
        ViscaReaction r;
        {
            std::lock_guard lk(m);
            r = next_reaction();
        }
        if (r.control_reply_before)
            send_datagram_later(from, ip_datagram(kTypeControlReply, seq, {0x01}), std::chrono::milliseconds(0));
        // A completion carrying the previous number, like a reply that comes late; for request 0
        // the unsigned subtraction wraps to 0xFFFFFFFF.
        if (r.stale_before) send_datagram_later(from, ip_datagram(kTypeReply, seq - 1, kDone), std::chrono::milliseconds(0));
        if (!r.garbage_before.empty()) send_datagram_later(from, r.garbage_before, std::chrono::milliseconds(0));
        auto p = plan(payload, r);
        std::chrono::milliseconds wait(0);
        for (auto& [delay, bytes] : p.replies) {
            wait += delay;
            send_datagram_later(from, ip_datagram(kTypeReply, seq, bytes), wait);
        }
    }

    void start_udp_receive()
    {
        // Buffer and sender address must outlive this call, so the handler shares them. 65536
        // bytes hold the largest UDP datagram.
        auto buf = std::make_shared<std::array<std::uint8_t, 65536>>();
        auto from = std::make_shared<udp::endpoint>();
        udp_socket->async_receive_from(asio::buffer(*buf), *from,
                                       [self = shared_from_this(), buf, from](error_code ec, std::size_t n) {
                                           if (ec == asio::error::operation_aborted || !self->udp_socket ||
                                               !self->udp_socket->is_open())
                                               return;
                                           if (!ec) self->on_datagram(ViscaBytes(buf->begin(), buf->begin() + n), *from);
                                           self->start_udp_receive();
                                       });
    }

    // -- TCP ------------------------------------------------------------------------------

    void queue_write(const std::shared_ptr<TcpStream>& st, std::chrono::milliseconds wait, ViscaBytes bytes)
    {
        // The wait starts when the write before it has finished, unlike UDP, where the waits are
        // added up beforehand.
        st->outbox.emplace_back(wait, std::move(bytes));
        if (!st->writing) pump(st);
    }

    void pump(const std::shared_ptr<TcpStream>& st)
    {
        if (st->outbox.empty() || st->closed) {
            st->writing = false;
            return;
        }
        st->writing = true;
        auto [wait, bytes] = std::move(st->outbox.front());
        st->outbox.pop_front();
        auto data = std::make_shared<ViscaBytes>(std::move(bytes));
        auto write = [self = shared_from_this(), st, data] {
            // The stream may have closed during the wait; pump() then clears writing and sends
            // nothing more.
            if (st->closed) return self->pump(st);
            self->count_sent();
            asio::async_write(st->socket, asio::buffer(*data), [self, st, data](error_code, std::size_t) { self->pump(st); });
        };
        if (wait.count() == 0) return write();
        auto timer = make_timer(wait);
        timer->async_wait([timer, write, st](error_code ec) {
            if (ec) st->closed = true;
            write();
        });
    }

    void on_tcp_packet(const std::shared_ptr<TcpStream>& st, const ViscaBytes& packet)
    {
        record({ViscaCarrier::rawTcp, packet, std::nullopt, std::nullopt, Clock::now()});
        ViscaReaction r;
        {
            std::lock_guard lk(m);
            r = next_reaction();
        }
        if (!r.garbage_before.empty()) queue_write(st, std::chrono::milliseconds(0), r.garbage_before);
        auto p = plan(packet, r);
        if (p.close) {
            close_stream(st);
            return;
        }
        if (p.stop_reading) {
            // start_tcp_read sees this, drops what is left of its buffer and starts no further
            // read.
            st->reading = false;
            return;
        }
        // The answer's bytes as one stream, cut where the reaction says.
        std::vector<std::pair<std::chrono::milliseconds, ViscaBytes>> pieces;
        if (r.split_at.empty()) {
            pieces = p.replies;
        } else {
            ViscaBytes all;
            std::chrono::milliseconds first_wait(0);
            for (auto& [delay, bytes] : p.replies) {
                // Joining the replies also joins their waits, so the first piece leaves when the
                // last reply was due.
                first_wait += delay;
                all.insert(all.end(), bytes.begin(), bytes.end());
            }
            std::size_t from = 0;
            auto cuts = r.split_at;
            // The end of the answer is the last cut. Cuts at 2 and 4 in 90 41 FF 90 51 FF give 90
            // 41, FF 90 and 51 FF; the second and third each wait split_gap.
            cuts.push_back(all.size());
            for (std::size_t cut : cuts) {
                cut = std::min(cut, all.size());
                // Zero, repeated or backward cuts would make an empty piece or send bytes twice.
                if (cut <= from) continue;
                pieces.push_back({pieces.empty() ? first_wait : r.split_gap,
                                  ViscaBytes(all.begin() + static_cast<std::ptrdiff_t>(from), all.begin() + static_cast<std::ptrdiff_t>(cut))});
                from = cut;
            }
        }
        for (auto& [wait, bytes] : pieces) queue_write(st, wait, std::move(bytes));
    }

    void close_stream(const std::shared_ptr<TcpStream>& st)
    {
        // A second call does nothing, so stop() and close_tcp_streams can go through the list,
        // which keeps closed streams, without looking at their state.
        if (st->closed) return;
        st->closed = true;
        error_code ec;
        st->socket.shutdown(tcp::socket::shutdown_both, ec);
        st->socket.close(ec);
    }

    void start_tcp_read(const std::shared_ptr<TcpStream>& st)
    {
        auto buf = std::make_shared<std::array<std::uint8_t, 4096>>();
        st->socket.async_read_some(asio::buffer(*buf), [self = shared_from_this(), st, buf](error_code ec, std::size_t n) {
            if (ec || st->closed) {
                // An aborted read means this side has already closed the socket; at end of file or
                // another error it still has to be closed.
                if (ec != asio::error::operation_aborted) self->close_stream(st);
                return;
            }
            // A read may hold part of a packet or several: after 81 09 04, a read of 47 FF 81
            // completes one packet and leaves 81 in the inbox.
            for (std::size_t i = 0; i < n; ++i) {
                st->inbox.push_back((*buf)[i]);
                if ((*buf)[i] == 0xFF) {
                    ViscaBytes packet;
                    packet.swap(st->inbox);
                    self->on_tcp_packet(st, packet);
                    if (!st->reading || st->closed) return;
                }
            }
            // Input that goes on past 4096 bytes without an FF is thrown away, so the inbox stays
            // bounded.
            if (st->inbox.size() > 4096) st->inbox.clear();
            if (st->reading) self->start_tcp_read(st);
        });
    }

    void start_accept()
    {
        acceptor->async_accept([self = shared_from_this()](error_code ec, tcp::socket s) {
            if (ec == asio::error::operation_aborted || !self->acceptor || !self->acceptor->is_open()) return;
            if (!ec) {
                error_code oec;
                // Without this, Nagle's algorithm could hold a small piece back and join it to the
                // next, undoing the cuts that split_at asks for.
                s.set_option(tcp::no_delay(true), oec);
                auto st = std::make_shared<TcpStream>(std::move(s));
                self->streams.push_back(st);
                {
                    std::lock_guard lk(self->m);
                    ++self->accepted;
                }
                self->start_tcp_read(st);
            }
            self->start_accept();
        });
    }

    void start()
    {
        // Runs on the constructor's thread before the io thread exists, so no lock is needed. A
        // bad address or a port in use throws, and the constructor passes it on.
        const auto addr = asio::ip::make_address(options.address);
        if (options.udp_port) {
            udp_socket.emplace(io);
            udp_socket->open(addr.is_v6() ? udp::v6() : udp::v4());
            udp_socket->bind(udp::endpoint(addr, *options.udp_port));
            udp_port = udp_socket->local_endpoint().port();
        }
        if (options.tcp_port) {
            acceptor.emplace(io);
            acceptor->open(addr.is_v6() ? tcp::v6() : tcp::v4());
            acceptor->set_option(tcp::acceptor::reuse_address(true));
            // Set before listen() so that accepted connections inherit it; a small buffer fills
            // sooner once a stream stops reading.
            if (options.tcp_receive_buffer > 0)
                acceptor->set_option(asio::socket_base::receive_buffer_size(options.tcp_receive_buffer));
            acceptor->bind(tcp::endpoint(addr, *options.tcp_port));
            acceptor->listen();
            tcp_port = acceptor->local_endpoint().port();
        }
        work.emplace(io.get_executor());
        if (udp_socket) start_udp_receive();
        if (acceptor) start_accept();
        thread = std::thread([this] { io.run(); });
    }

    void stop()
    {
        // The sockets are closed on the io thread, where their handlers run. The pending
        // operations then finish as aborted, and with work released run() returns by itself.
        // Letting them finish matters because the handlers hold the Impl that owns their
        // io_context.
        asio::post(io, [self = shared_from_this()] {
            error_code ec;
            if (self->udp_socket) self->udp_socket->close(ec);
            if (self->acceptor) self->acceptor->close(ec);
            for (auto& st : self->streams) self->close_stream(st);
            self->streams.clear();
            // Without the cancel, run() would stay until the longest delayed reply was due.
            for (auto& w : self->timers)
                if (auto t = w.lock()) t->cancel();
            self->timers.clear();
            self->work.reset();
        });
        if (thread.joinable()) thread.join();
        io.stop();
    }

    // Runs f on the camera's thread and waits for it.
    void run_on_io(std::function<void()> f)
    {
        // The lambda below refers to locals of this call, which is why the call has to wait for
        // it. On the io thread itself the wait would never end, and a caller holding m would block
        // if f takes it, as sending does.
        std::promise<void> done;
        auto fut = done.get_future();
        asio::post(io, [&] {
            f();
            done.set_value();
        });
        fut.wait();
    }
};

// The Impl is made shared first and started afterwards, because start() leads to
// shared_from_this(), which needs an owner already in place.
ViscaCamera::ViscaCamera(ViscaCameraOptions options) : impl_(std::make_shared<Impl>())
{
    impl_->options = std::move(options);
    impl_->start();
}

ViscaCamera::~ViscaCamera()
{
    impl_->stop();
    // Handlers still queued hold the Impl; dropping the io_context's work frees them.
}

const std::string& ViscaCamera::address() const { return impl_->options.address; }
// Stays 0 when UDP is switched off, and tcp_port() likewise without TCP.
std::uint16_t ViscaCamera::udp_port() const { return impl_->udp_port; }
std::uint16_t ViscaCamera::tcp_port() const { return impl_->tcp_port; }

ViscaCameraSettings ViscaCamera::settings() const
{
    std::lock_guard lk(impl_->m);
    impl_->settle_motion();
    return impl_->s;
}

void ViscaCamera::set_settings(const ViscaCameraSettings& s)
{
    std::lock_guard lk(impl_->m);
    impl_->s = s;
    // A drive under way would otherwise move the axes away from the values just given.
    impl_->pan_rate = impl_->tilt_rate = impl_->zoom_rate = impl_->focus_rate = 0;
}

void ViscaCamera::update_settings(const std::function<void(ViscaCameraSettings&)>& f)
{
    std::lock_guard lk(impl_->m);
    // Unlike set_settings, this leaves drives running. f is called with m held, so it must not
    // call the camera's own methods that lock it.
    impl_->settle_motion();
    f(impl_->s);
}

void ViscaCamera::set_unsupported(ViscaInquiry kind, bool unsupported)
{
    std::lock_guard lk(impl_->m);
    if (unsupported) impl_->unsupported.insert(kind);
    else impl_->unsupported.erase(kind);
}

void ViscaCamera::set_default_reaction(const ViscaReaction& r)
{
    std::lock_guard lk(impl_->m);
    impl_->default_reaction = r;
}

void ViscaCamera::script(std::vector<ViscaReaction> reactions)
{
    std::lock_guard lk(impl_->m);
    // Added behind reactions not yet used, without replacing them.
    for (auto& r : reactions) impl_->scripted.push_back(std::move(r));
}

void ViscaCamera::send_on_tcp(const ViscaBytes& bytes)
{
    // The bytes line up behind answers still waiting on a stream. The call returns once they are
    // queued, not when the client has them.
    impl_->run_on_io([&] {
        for (auto& st : impl_->streams)
            if (!st->closed) impl_->queue_write(st, std::chrono::milliseconds(0), bytes);
    });
}

void ViscaCamera::close_tcp_streams()
{
    impl_->run_on_io([&] {
        for (auto& st : impl_->streams) impl_->close_stream(st);
    });
}

std::vector<ViscaReceived> ViscaCamera::received() const
{
    std::lock_guard lk(impl_->m);
    return impl_->log;
}

std::size_t ViscaCamera::received_count() const
{
    std::lock_guard lk(impl_->m);
    return impl_->log.size();
}

void ViscaCamera::clear_received()
{
    // wait_for_received counts what the log holds, so its count starts again from zero after this.
    std::lock_guard lk(impl_->m);
    impl_->log.clear();
}

bool ViscaCamera::wait_for_received(std::size_t n, std::chrono::milliseconds timeout) const
{
    std::unique_lock lk(impl_->m);
    return impl_->cv.wait_for(lk, timeout, [&] { return impl_->log.size() >= n; });
}

std::size_t ViscaCamera::sent_count() const
{
    // Counts writes and datagrams, not replies: a coalesced pair is one, an answer cut in three is
    // three, and garbage sent ahead is one more.
    std::lock_guard lk(impl_->m);
    return impl_->sent;
}

bool ViscaCamera::wait_for_sent(std::size_t n, std::chrono::milliseconds timeout) const
{
    // The count runs from construction and is not reset, so add the expected number to an earlier
    // sent_count().
    std::unique_lock lk(impl_->m);
    return impl_->cv.wait_for(lk, timeout, [&] { return impl_->sent >= n; });
}

std::size_t ViscaCamera::sequence_resets() const
{
    std::lock_guard lk(impl_->m);
    return impl_->resets;
}

std::size_t ViscaCamera::garbage_received() const
{
    // Datagrams too short for a header or of an unknown type; they are missing from received().
    std::lock_guard lk(impl_->m);
    return impl_->garbage;
}

std::size_t ViscaCamera::tcp_streams_accepted() const
{
    // Closed connections stay in this count.
    std::lock_guard lk(impl_->m);
    return impl_->accepted;
}

}  // namespace kelmar::sim
