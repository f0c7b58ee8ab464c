// A simulated OBSBOT Tail camera for tests: the camera's HTTP API and its websocket at
// "/ws/", on its own 127.0.0.N address (port 80 unless a test picks another), served by
// the shared simulated HTTP server on its thread, with Beast for the websocket.
//
// The API is a table of endpoints (method and path → handler over the camera's model).
// It answers:
//   PUT  /camera/sdk/record/control  {"recording": "on"|"off"}: starts or stops the card
//        recording (409 {"detail": "no card"} for a start without a card)
//   GET  /camera/sdk/setting_info    {"sdcard": {"status", "total", "avail_time"}, …}
//   GET  /camera/sdk/device_info     a few device facts, with "wired_ip" and "wireless_ip"
//   GET  /                           the camera's web page, naming its script file
//   GET  /{script}                   the script, sent in pieces with a pause between them
//   GET/PUT /camera/sdk/audio/input/{volume|mute|agc|enc|aux}  the audio settings; a PUT
//        merges its body into the setting and answers {"code": 200}
//   GET/PUT /camera/sdk/ndi-rtsp-srt/{control|resolution}, /camera/sdk/record/{resolution|
//        bitrate|encoder}  the output and recording settings, the same way
//   GET  /camera/sdk/range           the formats with their frame rates and top bitrates
// Any row can be overridden with a scripted answer (a status and body, silence, a closed
// connection). Other paths get 404.
//
// The websocket sends {"rec": bool, "rec_time": n} when a client connects and whenever
// the recording state changes, and answers pings. A test can send its own messages,
// close every websocket, refuse new ones, or make the open ones fall silent: the
// connection stays open but nothing is read or written any more, as when a camera drops
// off the network.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kelmar::sim {

struct ObsbotCameraOptions {
    std::string address = "127.0.61.1";
    std::uint16_t port = 80;  // zero picks any free port
};

struct ObsbotRequest {
    std::string method;  // "GET", "PUT", "POST"
    std::string target;  // as received
    std::string path;    // the target without its query
    std::string content_type;
    std::string body;
    // When the whole request had arrived.
    std::chrono::steady_clock::time_point received{};
};

struct ObsbotAnswer {
    // cut_body: the status and head go out with the body's full length, then half the
    // body, then the connection closes.
    enum class Kind { reply, silence, close, cut_body };
    Kind kind = Kind::reply;
    int status = 200;
    std::string body;  // sent with `content_type` when not empty
    std::string content_type = "application/json";

    static ObsbotAnswer json(int status, std::string body)
    {
        return {Kind::reply, status, std::move(body), "application/json"};
    }
    static ObsbotAnswer of(Kind kind) { return {kind, 200, {}, "application/json"}; }
};

// The camera's card: none, or its status, capacity and recording time left.
struct ObsbotCard {
    std::uint64_t status = 2;
    std::uint64_t total = 30000;
    std::uint64_t avail_time = 3600;
    std::uint64_t available = 20000;  // free space, units of 1024 bytes
};

// How the camera sends one clip file: all of it with its length; or it stops sending
// after `stall_after` bytes (the connection stays open); or it closes the connection
// after `cut_after` bytes of the announced length; or it announces no length.
struct ObsbotClipSending {
    std::optional<std::size_t> stall_after;
    std::optional<std::size_t> cut_after;
    bool no_length = false;
};

// The script named by the web page, which the link measurement times. It is written in
// pieces of `piece_bytes` with `pause` between them, so its rate is known in advance.
struct ObsbotScript {
    std::string path = "assets/index-3f9a.js";
    std::size_t bytes = 256 * 1024;
    std::size_t piece_bytes = 16 * 1024;
    std::chrono::microseconds pause{1000};
};

class ObsbotCamera {
public:
    explicit ObsbotCamera(ObsbotCameraOptions options = {});
    ~ObsbotCamera();
    ObsbotCamera(const ObsbotCamera&) = delete;
    ObsbotCamera& operator=(const ObsbotCamera&) = delete;

    const std::string& address() const;
    std::uint16_t port() const;
    // The host as the desk would hold it ("127.0.61.1", or "127.0.61.1:8080").
    std::string host() const;

    // ---- HTTP ----
    std::vector<ObsbotRequest> requests() const;
    // Requests to one path so far.
    std::size_t request_count(const std::string& path) const;
    void clear_requests();
    bool wait_for_requests(std::size_t n, std::chrono::milliseconds limit) const;

    // Answers method + path with this instead of the camera's own handler.
    void set_answer(const std::string& method, const std::string& path, ObsbotAnswer answer);
    // Answers only some of the next requests to method + path with this: counting those
    // requests from 0 at this call, numbers `first` .. `first + count - 1`; the others get
    // the camera's own handler (a set_answer of the same row still comes first).
    void set_answer_for(const std::string& method, const std::string& path, std::size_t first, std::size_t count,
                        ObsbotAnswer answer);
    void clear_answers();

    // ---- The camera's model ----
    bool recording() const;
    std::uint64_t record_seconds() const;
    // Sets the recording state as if the camera's own button was pressed (a websocket
    // message goes out).
    void set_recording(bool on, std::uint64_t seconds = 0);
    // Advances the running take's time and sends it.
    void set_record_seconds(std::uint64_t seconds);
    void set_card(std::optional<ObsbotCard> card);

    // ---- The clip album ----
    // GET  /camera/album/filelist?offset&count…  {"code":200,"filelist":[…]}: a page of
    //      the entries set here (JSON texts, sent as they are, hostile ones included)
    // GET  /camera/album/info                    {"video_cnt","picture_cnt"}
    // GET  /camera/album/SD/0/{file}             the clip files, streamed in pieces
    // GET  /camera/album/thumbnail?path={path}   a small PNG picture of a listed clip
    // POST /camera/album/delete                  {"filelist":[{"path"}…]}: drops them
    //      (and counts them off the video count)
    // POST /camera/sdk/setting_format_sd         {"format":0}: empties the album
    void set_album_entries(std::vector<std::string> entries_json);
    std::vector<std::string> album_entries() const;
    void set_album_counts(std::uint64_t video, std::uint64_t picture);
    // `file` is the path after "/camera/album/SD/0/" ("100/CLIP.MP4", "LRV/100/CLIP.MP4").
    void set_clip_file(const std::string& file, std::string bytes, ObsbotClipSending sending = {});
    void set_script(ObsbotScript script);
    // An audio setting as the camera holds it (volume, mute, agc, enc, aux), as JSON text.
    std::string audio_setting(const std::string& key) const;
    void set_audio_setting(const std::string& key, const std::string& json_text);
    // An output or recording setting ("ndi-rtsp-srt/control", "record/bitrate", …).
    std::string stream_setting(const std::string& key) const;
    void set_stream_setting(const std::string& key, const std::string& json_text);
    // The addresses device_info reports ("" leaves a key out).
    void set_device_addresses(std::string wired_ip, std::string wireless_ip);

    // ---- Websocket ----
    // Handshakes accepted so far, and the connections currently open.
    std::size_t websocket_connections() const;
    std::size_t open_websockets() const;
    bool wait_for_websocket_connections(std::size_t n, std::chrono::milliseconds limit) const;
    // A text (or binary) message to every open websocket.
    void send_websocket_text(const std::string& text);
    void send_websocket_binary(const std::string& bytes);
    // A close frame to every open websocket.
    void close_websockets();
    // The open websockets fall silent: the connections stay open, nothing more is read
    // (so pings go unanswered) or written. New connections are served normally.
    void silence_websockets();
    // New websocket handshakes are answered 404 (refused).
    void set_websocket_refused(bool refused);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace kelmar::sim
