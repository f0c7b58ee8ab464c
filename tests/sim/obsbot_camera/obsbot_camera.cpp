/*
 * Plays a camera's HTTP and websocket interface for tests on top of HttpServer. Requests arrive on
 * the server's thread in handle, which sorts them into websocket upgrades, clip files, the
 * streamed script and the endpoint table, where answers set by a test take precedence. The state
 * in Impl is shared with the test's thread under one mutex, and a condition variable wakes tests
 * that wait for requests or connections. Websocket sessions have no lock: they belong to the
 * server's thread, so the public methods post work on them there. The endpoint table must be
 * complete before the server starts.
 */
#include "obsbot_camera/obsbot_camera.hpp"

#include "http_server/http_server.hpp"
#include "http_server/upgrade.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <unistd.h>

namespace kelmar::sim {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using asio::awaitable;
using json = nlohmann::json;

namespace {

// Makes co_await yield a tuple with the error code first instead of throwing, so a dropped
// connection is an ordinary value that the coroutines below can test.
constexpr auto as_step = asio::as_tuple(asio::use_awaitable);

// One queued message; `text` picks the frame type, text or binary, just before the write.
struct WsOut {
    std::string data;
    bool text = true;
};

// One open websocket: a reader (which also answers pings and sees the close) and a
// writer that sends what the camera queues.
struct WsSession {
    // The timer takes the socket's executor, so waking the writer and doing websocket work happen
    // on the same thread. `ws` is declared before `wake` and is therefore ready when its executor
    // is asked for.
    explicit WsSession(tcp::socket s) : ws(std::move(s)), wake(ws.get_executor()) {}
    websocket::stream<tcp::socket> ws;
    asio::steady_timer wake;
    // Filled by broadcast and serve_websocket, emptied by ws_writer alone, because Beast allows
    // one outstanding write per stream.
    std::deque<WsOut> outbox;
    // A request to close: broadcast queues nothing more, and the writer sends what is already
    // queued before it starts the close handshake.
    bool closing = false;
    // Set once by end_session; the session is then out of the list and out of `ws_open`, while
    // coroutines that hold a pointer may still be finishing.
    bool ended = false;

    // Ends the writer's wait early. If the writer is busy sending, this does nothing, and no
    // wake-up is lost: it looks at the outbox and both flags again before it sleeps, with no
    // suspension in between.
    void poke() { wake.cancel(); }
};

}  // namespace

// All state of the simulated camera. Members below `m` are read and written under it, except the
// sessions, the silenced descriptors and the server pointer.
struct ObsbotCamera::Impl {
    using Handler = std::function<ObsbotAnswer(Impl&, const ObsbotRequest&)>;

    explicit Impl(ObsbotCameraOptions o) : options(std::move(o)) {}

    ObsbotCameraOptions options;

    // The endpoint table: "METHOD path" → handler. Built once, before the thread starts.
    std::map<std::string, Handler> endpoints;

    // Everything below is shared with the test's thread.
    mutable std::mutex m;
    // Notified when a request is recorded and when a websocket is accepted or ends; waiters check
    // their condition under `m`.
    mutable std::condition_variable cv;
    std::vector<ObsbotRequest> requests;
    // Fixed overrides by key(); they win over the counted answers and the endpoint table.
    std::map<std::string, ObsbotAnswer> answers;
    // An override for a window of requests: `seen` counts the matching requests so far, and those
    // numbered `first` to `first + count - 1`, counted from 0, get the answer.
    struct CountedAnswer {
        std::size_t seen = 0, first = 0, count = 0;
        ObsbotAnswer answer;
    };
    std::map<std::string, CountedAnswer> counted_answers;
    bool is_recording = false;
    std::uint64_t rec_time = 0;
    // Empty means no card: starting a recording is then refused and setting_info reports zeros.
    std::optional<ObsbotCard> card = ObsbotCard{};
    bool ws_refused = false;
    // A running total that does not fall when sockets close; `ws_open` is the current number.
    std::size_t ws_accepted = 0;
    std::size_t ws_open = 0;
    // The clip album.
    std::vector<std::string> album;  // entries as JSON texts
    // Kept apart from the album's size: tests set them freely, deleting clips lowers the video
    // count, and formatting zeroes both.
    std::uint64_t video_cnt = 0, picture_cnt = 0;
    struct ClipFile {
        std::string bytes;
        ObsbotClipSending sending;
    };
    // Keyed by what follows clip_prefix in the request path, for example "a.mp4".
    std::map<std::string, ClipFile> clip_files;
    ObsbotScript script;
    // Keyed by the last part of the endpoint's path. The values are the reply bodies without
    // "code", which is added when they are read.
    std::map<std::string, json> audio{{"volume", {{"volume", 80}}},
                                      {"mute", {{"enable", false}}},
                                      {"agc", {{"enable", true}}},
                                      {"enc", {{"enable", true}, {"level", "medium"}}},
                                      {"aux", {{"source", "micIn"}}}};
    // Keyed by the path after "/camera/sdk/". "range" has no PUT endpoint, so clients can read it
    // but not change it.
    std::map<std::string, json> stream{
        {"ndi-rtsp-srt/control", {{"control", "ndi"}}},
        {"ndi-rtsp-srt/resolution", {{"resolution", "1920X1080P60"}}},
        {"record/resolution", {{"resolution", "3840X2160P25"}}},
        {"record/bitrate", {{"bitrate", 80}}},
        {"record/encoder", {{"encoder", "h265"}}},
        {"range",
         {{"media",
           {{"3840x2160", json::array({{{"fps_value", 30}, {"bitrate_max", 100}}, {{"fps_value", 25}, {"bitrate_max", 120}}})},
            {"1920x1080", json::array({{{"fps_value", 60}, {"bitrate_max", 60}}, {{"fps_value", 30}, {"bitrate_max", 40}}})}}}}}};
    // An empty address drops its field from the device_info reply.
    std::string wired_ip = "0.0.0.0";
    std::string wireless_ip = "0.0.0.0";

    // Sessions and silenced sockets belong to the server's thread.
    std::list<std::shared_ptr<WsSession>> sessions;
    // Duplicates made by silence_websockets; they keep the silenced connections open until the
    // destructor closes them.
    std::vector<int> silenced_fds;

    // Last, so that it stops before the rest goes.
    std::unique_ptr<HttpServer> server;

    // Builds the lookup key shared by the endpoint table and both override maps, such as "GET
    // /camera/album/info". The path must come without its query, as in ObsbotRequest::path.
    static std::string key(const std::string& method, const std::string& path) { return method + " " + path; }
    void add_album_endpoints();

    // The caller must hold `m`. A fresh camera gives {"rec":false,"rec_time":0}.
    std::string state_message_locked() const { return json{{"rec", is_recording}, {"rec_time", rec_time}}.dump(); }

    // ---- websocket (the server's thread) ----

    void broadcast(WsOut out)
    {
        // Must run on the server's thread, since the list is walked without a lock. Each session
        // gets its own copy, so a slow client does not hold up the others.
        for (auto& s : sessions) {
            if (s->closing || s->ended) continue;
            s->outbox.push_back(out);
            s->poke();
        }
    }

    void broadcast_state()
    {
        // The caller must not hold `m`, which is not recursive. The text is made under the lock
        // and queued after it is released.
        std::string msg;
        {
            std::lock_guard lk(m);
            msg = state_message_locked();
        }
        broadcast({std::move(msg), true});
    }

    void end_session(const std::shared_ptr<WsSession>& s)
    {
        // Both the reader and silence_websockets can end the same session; without this check the
        // second call would lower `ws_open` again and could wrap it below zero.
        if (s->ended) return;
        s->ended = true;
        // A writer asleep on the timer wakes, sees `ended` and returns, which releases its hold on
        // the session.
        s->poke();
        sessions.remove(s);
        {
            std::lock_guard lk(m);
            --ws_open;
        }
        cv.notify_all();
    }

    awaitable<void> ws_reader(std::shared_ptr<WsSession> s)
    {
        // What clients send is thrown away, but the read must stay pending: Beast handles ping and
        // close frames inside it. An error, whether from a close by the peer or a socket closed
        // here, is what ends the session.
        beast::flat_buffer buf;
        for (;;) {
            auto [ec, n] = co_await s->ws.async_read(buf, as_step);
            if (ec) break;
            buf.consume(buf.size());
        }
        end_session(s);
    }

    awaitable<void> ws_writer(std::shared_ptr<WsSession> s)
    {
        // Sends in queue order, then closes or sleeps. The shared pointer parameter keeps the
        // session alive across each suspension, even after it has left the list.
        while (!s->ended) {
            while (!s->outbox.empty() && !s->ended) {
                // Moved into a local because the buffer must stay valid until the write completes,
                // while broadcast may add to the deque meanwhile.
                WsOut out = std::move(s->outbox.front());
                s->outbox.pop_front();
                s->ws.text(out.text);
                auto [ec, n] = co_await s->ws.async_write(asio::buffer(out.data), as_step);
                // Only the writing stops here; taking the session off the books is left to the
                // reader.
                if (ec) co_return;
            }
            if (s->ended) co_return;
            // Tested once the outbox is empty, so messages queued before close_websockets still go
            // out ahead of the close frame.
            if (s->closing) {
                co_await s->ws.async_close(websocket::close_code::normal, as_step);
                co_return;
            }
            // A time that never comes: the wait ends through poke, and the loop then checks why it
            // was woken.
            s->wake.expires_at(asio::steady_timer::time_point::max());
            co_await s->wake.async_wait(as_step);
        }
    }

    awaitable<void> serve_websocket(HttpServerUpgrade up)
    {
        // The session takes over the socket; from here on the server has no part in this
        // connection.
        auto s = std::make_shared<WsSession>(std::move(up.socket));
        // The server has already read the request off the socket, so the handshake gets those
        // bytes back, followed by those that came after it. The string must outlive the accept
        // that reads from it.
        const std::string received = up.request.head + up.unread;
        auto [ec] = co_await s->ws.async_accept(asio::buffer(received), as_step);
        if (ec) co_return;
        std::string first;
        {
            // The count and the first state message come from one locked step. A change made after
            // it reaches this client as a later broadcast.
            std::lock_guard lk(m);
            ++ws_accepted;
            ++ws_open;
            first = state_message_locked();
        }
        // A woken test may post a message at once. It still reaches this session, because nothing
        // below suspends and the posted function has to wait for this thread.
        cv.notify_all();
        sessions.push_back(s);
        // Queued before the writer starts, so the current recording state is the first message on
        // each new websocket.
        s->outbox.push_back({std::move(first), true});
        const auto ex = s->ws.get_executor();
        asio::co_spawn(ex, ws_reader(s), asio::detached);
        asio::co_spawn(ex, ws_writer(s), asio::detached);
    }

    // ---- HTTP (the server's thread) ----

    ObsbotAnswer answer(const ObsbotRequest& req)
    {
        {
            // Order of choice: fixed answer, counted answer, endpoint, 404. A request that gets a
            // fixed answer returns before `seen` is raised, so it does not use up a place in a
            // counted window.
            std::lock_guard lk(m);
            if (auto it = answers.find(key(req.method, req.path)); it != answers.end()) return it->second;
            if (auto it = counted_answers.find(key(req.method, req.path)); it != counted_answers.end()) {
                auto& c = it->second;
                const std::size_t n = c.seen++;
                // With first 1 and count 2, request 0 falls through to the endpoint, requests 1
                // and 2 get the answer, and request 3 falls through again. Subtracting `first`
                // instead of adding it to `count` keeps a very large count from overflowing.
                if (n >= c.first && n - c.first < c.count) return c.answer;
            }
        }
        // Looked up after the lock is released, because the handlers lock `m` themselves. The
        // table needs no lock as it does not change once the server runs.
        if (auto it = endpoints.find(key(req.method, req.path)); it != endpoints.end()) return it->second(*this, req);
        return ObsbotAnswer::json(404, R"({"code":404,"detail":"not found"})");
    }

    // The script is streamed unless a test overrides its answer.
    bool streams_script(const std::string& path)
    {
        std::lock_guard lk(m);
        // `script.path` is held without its leading slash.
        return path == "/" + script.path && !answers.count(key("GET", path));
    }

    // The script in pieces with a pause between them, so its rate is known in advance.
    HttpServerAnswer script_answer()
    {
        // Copied under the lock, so a test may call set_script while an answer is being built.
        ObsbotScript s;
        {
            std::lock_guard lk(m);
            s = script;
        }
        HttpServerAnswer a;
        a.headers = {{"Content-Type", "application/javascript"}};
        // Filler: the size and pace of the script are what count, not its text.
        a.body.assign(s.bytes, 'x');
        a.keep_alive = false;
        // At least 1, because 0 would tell the server to send the whole body in one write. For
        // example, 1000 bytes in pieces of 100 make ten pieces with nine pauses between them.
        a.piece_bytes = std::max<std::size_t>(s.piece_bytes, 1);
        a.piece_pause = s.pause;
        return a;
    }

    // Clip files can stall, be cut short or go without a length; each ends its connection.
    static constexpr std::string_view clip_prefix = "/camera/album/SD/0/";

    // The path must start with clip_prefix, which handle has checked on the target; the prefix has
    // no '?', so cutting off the query leaves it whole.
    HttpServerAnswer clip_answer(const std::string& path)
    {
        std::optional<ClipFile> file;
        {
            std::lock_guard lk(m);
            // "/camera/album/SD/0/a.mp4" looks up "a.mp4". The file is copied, so a test can
            // replace it while this answer is going out.
            if (auto it = clip_files.find(path.substr(clip_prefix.size())); it != clip_files.end()) file = it->second;
        }
        HttpServerAnswer a;
        a.keep_alive = false;
        if (!file) {
            a.status = 404;
            return a;
        }
        a.headers = {{"Content-Type", "video/mp4"}};
        a.body = std::move(file->bytes);
        a.no_length = file->sending.no_length;
        a.piece_bytes = 64 * 1024;
        const auto& sending = file->sending;
        // The smaller limit counts, and an absent one stands for the whole body: of 1000 bytes
        // with stall_after 300, 300 go out. With neither set, body_limit stays empty and
        // everything is sent.
        if (sending.stall_after || sending.cut_after)
            a.body_limit = std::min(sending.stall_after.value_or(a.body.size()), sending.cut_after.value_or(a.body.size()));
        // A stall takes precedence over a cut: with stall_after 500 and cut_after 200, sending
        // stops at 200 bytes and the connection stays open.
        a.stall_at_limit = sending.stall_after.has_value();
        return a;
    }

    // Translates the camera's answer into the server's terms. Silence and close carry nothing but
    // their kind, so status and body are dropped for them.
    static HttpServerAnswer http_answer(const ObsbotAnswer& o)
    {
        HttpServerAnswer a;
        a.status = o.status;
        switch (o.kind) {
        case ObsbotAnswer::Kind::silence: return HttpServerAnswer::of(HttpServerAnswer::Kind::silence);
        case ObsbotAnswer::Kind::close: return HttpServerAnswer::of(HttpServerAnswer::Kind::close);
        case ObsbotAnswer::Kind::cut_body:
            // The head announces the whole body, half of it goes out, then the connection closes.
            a.reason = "OK";
            a.headers = {{"Content-Type", o.content_type}};
            // Half of an empty body would cut nothing, so a 16-byte text stands in, of which 8
            // bytes are sent.
            a.body = o.body.empty() ? std::string(R"({"cut": "short"})") : o.body;
            a.body_limit = a.body.size() / 2;
            return a;
        case ObsbotAnswer::Kind::reply: break;
        }
        // An answer without a body goes out without a Content-Type.
        if (!o.body.empty()) a.headers = {{"Content-Type", o.content_type}};
        a.body = o.body;
        return a;
    }

    // The header value is matched without regard to case and anywhere in the text, so "WebSocket"
    // counts, as does a list that contains it.
    static bool is_websocket_upgrade(const HttpServerRequest& r)
    {
        const auto upgrade = r.header("Upgrade");
        if (r.method != "GET" || !upgrade) return false;
        std::string u = *upgrade;
        // The unsigned char parameter matters: passing a negative char to tolower is undefined.
        std::transform(u.begin(), u.end(), u.begin(), [](unsigned char c) { return std::tolower(c); });
        return u.find("websocket") != std::string::npos;
    }

    // Every request the server receives (on the server's thread).
    HttpServerAnswer handle(const HttpServerRequest& req)
    {
        // Upgrades are settled before anything is recorded, so they do not show up in requests();
        // tests follow them through the websocket counters.
        if (is_websocket_upgrade(req)) {
            bool refused;
            {
                std::lock_guard lk(m);
                refused = ws_refused;
            }
            // The whole target must match, so "/ws/" with a query gets the 404 below.
            if (req.target == "/ws/" && !refused) return HttpServerAnswer::of(HttpServerAnswer::Kind::upgrade);
            HttpServerAnswer a;
            a.status = 404;
            a.keep_alive = false;
            return a;
        }
        ObsbotRequest r;
        r.method = req.method;
        r.target = req.target;
        // Without a '?', find gives npos and substr keeps the whole target.
        r.path = req.target.substr(0, req.target.find('?'));
        r.received = req.received;
        const bool clip = r.method == "GET" && r.target.starts_with(clip_prefix);
        if (!clip) {
            r.content_type = req.header("Content-Type").value_or("");
            r.body = req.body;
        }
        // Stores the request, then notifies with the lock released, so a woken test can take it at
        // once.
        const auto record = [&] {
            {
                std::lock_guard lk(m);
                requests.push_back(r);
            }
            cv.notify_all();
        };
        if (clip) {
            record();
            return clip_answer(r.path);
        }
        if (r.method == "GET" && streams_script(r.path)) {
            record();
            return script_answer();
        }
        // Answered first and recorded second, so a test woken by wait_for_requests already sees
        // what the request changed, for example recording() after a PUT that started it.
        const ObsbotAnswer a = answer(r);
        record();
        return http_answer(a);
    }

    // ---- The camera's own endpoints ----

    void add_endpoints()
    {
        endpoints[key("PUT", "/camera/sdk/record/control")] = [](Impl& c, const ObsbotRequest& r) {
            // With exceptions turned off, malformed text gives a discarded value, which is not an
            // object and so ends in the 400 below.
            const json body = json::parse(r.body, nullptr, false);
            if (!body.is_object() || !body.contains("recording") || !body["recording"].is_string())
                return ObsbotAnswer::json(400, R"({"code":400,"detail":"bad request"})");
            const std::string v = body["recording"].get<std::string>();
            if (v != "on" && v != "off") return ObsbotAnswer::json(400, R"({"code":400,"detail":"bad request"})");
            bool changed;
            {
                std::lock_guard lk(c.m);
                // Only starting needs a card; "off" is accepted without one.
                if (v == "on" && !c.card) return ObsbotAnswer::json(409, R"({"code":409,"detail":"no card"})");
                changed = c.is_recording != (v == "on");
                c.is_recording = v == "on";
                // The time restarts on a real change in either direction. A repeated "on" keeps
                // the running time and sends no websocket message.
                if (changed) c.rec_time = 0;
            }
            // Outside the locked block, because broadcast_state takes `m` itself.
            if (changed) c.broadcast_state();
            return ObsbotAnswer::json(200, R"({"code":200})");
        };
        endpoints[key("GET", "/camera/sdk/setting_info")] = [](Impl& c, const ObsbotRequest&) {
            std::lock_guard lk(c.m);
            // Without a card the same fields are reported as zeros rather than left out.
            json card = c.card ? json{{"status", c.card->status}, {"total", c.card->total}, {"avail_time", c.card->avail_time},
                                      {"available", c.card->available}}
                               : json{{"status", 0}, {"total", 0}, {"avail_time", 0}, {"available", 0}};
            return ObsbotAnswer::json(200, json{{"code", 200}, {"sdcard", card}, {"language", "en"}}.dump());
        };
        add_album_endpoints();
        endpoints[key("GET", "/camera/sdk/device_info")] = [](Impl& c, const ObsbotRequest&) {
            json info{{"code", 200}, {"device_name", "Simulated Tail"}, {"model", "tail2"}, {"version", "1.0.0"}};
            std::lock_guard lk(c.m);
            if (!c.wired_ip.empty()) info["wired_ip"] = c.wired_ip;
            if (!c.wireless_ip.empty()) info["wireless_ip"] = c.wireless_ip;
            return ObsbotAnswer::json(200, info.dump());
        };
        for (const char* k : {"volume", "mute", "agc", "enc", "aux"}) {
            const std::string path = std::string("/camera/sdk/audio/input/") + k;
            // `k` is a pointer to a string literal, so it stays valid for as long as the handler
            // exists.
            endpoints[key("GET", path)] = [k](Impl& c, const ObsbotRequest&) {
                std::lock_guard lk(c.m);
                // A copy, so that "code" goes into the reply and not into the stored setting.
                json reply = c.audio[k];
                reply["code"] = 200;
                return ObsbotAnswer::json(200, reply.dump());
            };
            endpoints[key("PUT", path)] = [k](Impl& c, const ObsbotRequest& r) {
                const json body = json::parse(r.body, nullptr, false);
                if (!body.is_object()) return ObsbotAnswer::json(400, R"({"code":400,"detail":"bad request"})");
                std::lock_guard lk(c.m);
                // Merges by top-level key: a PUT of {"level":"high"} to "enc" changes the level
                // and leaves "enable" as it was.
                c.audio[k].update(body);
                return ObsbotAnswer::json(200, R"({"code":200})");
            };
        }
        for (const char* k : {"ndi-rtsp-srt/control", "ndi-rtsp-srt/resolution", "record/resolution", "record/bitrate",
                              "record/encoder", "range"}) {
            const std::string path = std::string("/camera/sdk/") + k;
            endpoints[key("GET", path)] = [k](Impl& c, const ObsbotRequest&) {
                std::lock_guard lk(c.m);
                json reply = c.stream[k];
                reply["code"] = 200;
                return ObsbotAnswer::json(200, reply.dump());
            };
            if (std::string(k) == "range") continue;
            endpoints[key("PUT", path)] = [k](Impl& c, const ObsbotRequest& r) {
                const json body = json::parse(r.body, nullptr, false);
                if (!body.is_object()) return ObsbotAnswer::json(400, R"({"code":400,"detail":"bad request"})");
                std::lock_guard lk(c.m);
                c.stream[k].update(body);
                return ObsbotAnswer::json(200, R"({"code":200})");
            };
        }
        // The page names the current script path, so a client that follows it asks for the path
        // that streams_script matches.
        endpoints[key("GET", "/")] = [](Impl& c, const ObsbotRequest&) {
            std::lock_guard lk(c.m);
            return ObsbotAnswer::json(200, "<!doctype html><html><head><link rel=\"stylesheet\" href=\"/style.css\">"
                                           "<script type=\"module\" src=\"/" + c.script.path +
                                           "\"></script></head><body></body></html>");
        };
    }
};

// A number from the query of a target ("offset=3"), or `fallback`.
static std::uint64_t query_number(const std::string& target, const std::string& name, std::uint64_t fallback)
{
    const auto q = target.find('?');
    if (q == std::string::npos) return fallback;
    // The added "&" lets the first parameter match like the later ones and keeps "offset" from
    // matching inside a longer name.
    const std::string query = "&" + target.substr(q + 1);
    const auto at = query.find("&" + name + "=");
    if (at == std::string::npos) return fallback;
    try {
        // In "?offset=3&count=5" the name starts at 0, and 0 + 6 + 2 skips "&offset=". stoull then
        // reads 3 and stops at the next '&'. It throws when there are no digits or the number is
        // too large, which gives the fallback.
        return std::stoull(query.substr(at + name.size() + 2));
    } catch (...) {
        return fallback;
    }
}

void ObsbotCamera::Impl::add_album_endpoints()
{
    endpoints[key("GET", "/camera/album/filelist")] = [](Impl& c, const ObsbotRequest& r) {
        std::lock_guard lk(c.m);
        const std::uint64_t offset = query_number(r.target, "offset", 0);
        const std::uint64_t count = query_number(r.target, "count", 20);
        std::string list = "[";
        // The page ends at the album's end: with 50 entries, offset 40 and count 20 give entries
        // 40 to 49, and an offset of 50 gives an empty list.
        for (std::uint64_t i = offset; i < c.album.size() && i < offset + count; ++i) {
            if (list.size() > 1) list += ",";
            // Entries are joined as the test wrote them, without parsing.
            list += c.album[i];
        }
        list += "]";
        return ObsbotAnswer::json(200, R"({"code":200,"filelist":)" + list + "}");
    };
    endpoints[key("GET", "/camera/album/thumbnail")] = [](Impl& c, const ObsbotRequest& r) {
        // A 2 x 2 grey PNG for every clip in the list.
        static const unsigned char png[] = {
            0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52,
            0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x02, 0x08, 0x00, 0x00, 0x00, 0x00, 0x57, 0xdd, 0x52,
            0xf8, 0x00, 0x00, 0x00, 0x0e, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0x68, 0x68, 0x60, 0x68,
            0x68, 0x00, 0x00, 0x06, 0x06, 0x02, 0x01, 0x2c, 0xc1, 0x50, 0xd7, 0x00, 0x00, 0x00, 0x00, 0x49,
            0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82
        };
        // The path has to be the first parameter and runs to the end of the target. It is compared
        // as received, with no percent-decoding.
        const auto q = r.target.find("?path=");
        const std::string path = q == std::string::npos ? "" : r.target.substr(q + 6);
        std::lock_guard lk(c.m);
        // An entry that does not parse, or has no string "path", matches nothing.
        const bool listed = std::any_of(c.album.begin(), c.album.end(), [&](const std::string& entry) {
            const json j = json::parse(entry, nullptr, false);
            return j.is_object() && j.value("path", json()).is_string() && j["path"].get<std::string>() == path;
        });
        if (!listed) return ObsbotAnswer::json(404, R"({"code":404,"detail":"no such clip"})");
        // The length is given explicitly because the image contains zero bytes, at which a plain C
        // string would end.
        ObsbotAnswer a = ObsbotAnswer::json(200, std::string(reinterpret_cast<const char*>(png), sizeof png));
        a.content_type = "image/png";
        return a;
    };
    endpoints[key("GET", "/camera/album/info")] = [](Impl& c, const ObsbotRequest&) {
        std::lock_guard lk(c.m);
        return ObsbotAnswer::json(200, json{{"code", 200}, {"video_cnt", c.video_cnt}, {"picture_cnt", c.picture_cnt}}.dump());
    };
    endpoints[key("POST", "/camera/album/delete")] = [](Impl& c, const ObsbotRequest& r) {
        const json body = json::parse(r.body, nullptr, false);
        if (!body.is_object() || !body.contains("filelist") || !body["filelist"].is_array())
            return ObsbotAnswer::json(400, R"({"code":400,"detail":"bad request"})");
        std::lock_guard lk(c.m);
        for (const auto& e : body["filelist"]) {
            // Items of the wrong shape are skipped and the rest are still deleted; a path that is
            // not in the album also ends in 200.
            if (!e.is_object() || !e.contains("path") || !e["path"].is_string()) continue;
            const std::string path = e["path"].get<std::string>();
            const auto erased = std::erase_if(c.album, [&](const std::string& entry) {
                const json j = json::parse(entry, nullptr, false);
                return j.is_object() && j.value("path", json()).is_string() && j["path"].get<std::string>() == path;
            });
            // Lowered by the number of entries removed but not below zero: a count of 1 with 2
            // entries erased becomes 0 instead of wrapping round.
            c.video_cnt -= std::min<std::uint64_t>(c.video_cnt, erased);
        }
        return ObsbotAnswer::json(200, R"({"code":200})");
    };
    endpoints[key("POST", "/camera/sdk/setting_format_sd")] = [](Impl& c, const ObsbotRequest& r) {
        const json body = json::parse(r.body, nullptr, false);
        // The value must be the number 0. A missing "format" compares as null and is refused.
        if (!body.is_object() || body.value("format", json()) != json(0))
            return ObsbotAnswer::json(400, R"({"code":400,"detail":"bad request"})");
        std::lock_guard lk(c.m);
        c.album.clear();
        c.clip_files.clear();
        c.video_cnt = c.picture_cnt = 0;
        return ObsbotAnswer::json(200, R"({"code":200})");
    };
}

// Replaces the whole list and leaves the counts reported by album/info alone; those are set with
// set_album_counts.
void ObsbotCamera::set_album_entries(std::vector<std::string> entries_json)
{
    std::lock_guard lk(impl_->m);
    impl_->album = std::move(entries_json);
}

std::vector<std::string> ObsbotCamera::album_entries() const
{
    std::lock_guard lk(impl_->m);
    return impl_->album;
}

void ObsbotCamera::set_album_counts(std::uint64_t video, std::uint64_t picture)
{
    std::lock_guard lk(impl_->m);
    impl_->video_cnt = video;
    impl_->picture_cnt = picture;
}

// `file` is the name below clip_prefix. Clip files are independent of the album list, so one can
// be fetched without being listed there.
void ObsbotCamera::set_clip_file(const std::string& file, std::string bytes, ObsbotClipSending sending)
{
    std::lock_guard lk(impl_->m);
    impl_->clip_files[file] = Impl::ClipFile{std::move(bytes), sending};
}

ObsbotCamera::ObsbotCamera(ObsbotCameraOptions options) : impl_(std::make_unique<Impl>(std::move(options)))
{
    // The server starts answering inside its constructor, so the table has to be filled before
    // that.
    impl_->add_endpoints();
    // The callbacks refer to Impl, which stays at its place on the heap and outlives the server it
    // owns.
    Impl& c = *impl_;
    impl_->server = std::make_unique<HttpServer>(
        impl_->options.address, impl_->options.port, [&c](const HttpServerRequest& r) { return c.handle(r); },
        [&c](HttpServerUpgrade&& up) {
            // Taken before `up` is moved into the coroutine, which then owns the request and the
            // socket.
            const auto ex = up.socket.get_executor();
            asio::co_spawn(ex, c.serve_websocket(std::move(up)), asio::detached);
        });
}

ObsbotCamera::~ObsbotCamera()
{
    // The websockets go while the server's thread still runs, then the server stops.
    impl_->server->post([this] { impl_->sessions.clear(); });
    // After this no callback can run, so the descriptors can be read here without the server's
    // thread.
    impl_->server.reset();
    for (int fd : impl_->silenced_fds) ::close(fd);
}

const std::string& ObsbotCamera::address() const { return impl_->options.address; }
// Asked of the server, because the option may be 0 for any free port.
std::uint16_t ObsbotCamera::port() const { return impl_->server->port(); }
std::string ObsbotCamera::host() const
{
    // Port 80 is HTTP's default and is left out, as in a Host header.
    return port() == 80 ? impl_->options.address : impl_->options.address + ":" + std::to_string(port());
}

std::vector<ObsbotRequest> ObsbotCamera::requests() const
{
    std::lock_guard lk(impl_->m);
    return impl_->requests;
}

std::size_t ObsbotCamera::request_count(const std::string& path) const
{
    std::lock_guard lk(impl_->m);
    std::size_t n = 0;
    // Compares paths without their query, so "/a?x=1" counts for "/a".
    for (const auto& r : impl_->requests) n += r.path == path;
    return n;
}

void ObsbotCamera::clear_requests()
{
    std::lock_guard lk(impl_->m);
    impl_->requests.clear();
}

bool ObsbotCamera::wait_for_requests(std::size_t n, std::chrono::milliseconds limit) const
{
    std::unique_lock lk(impl_->m);
    // Counts what has been recorded since the last clear_requests; false means the limit passed
    // first.
    return impl_->cv.wait_for(lk, limit, [&] { return impl_->requests.size() >= n; });
}

void ObsbotCamera::set_answer(const std::string& method, const std::string& path, ObsbotAnswer answer)
{
    std::lock_guard lk(impl_->m);
    // Stays in force until it is replaced or clear_answers is called.
    impl_->answers[Impl::key(method, path)] = std::move(answer);
}

void ObsbotCamera::set_answer_for(const std::string& method, const std::string& path, std::size_t first,
                                  std::size_t count, ObsbotAnswer answer)
{
    std::lock_guard lk(impl_->m);
    // `seen` starts at 0, so `first` counts from this call on, and setting the same key again
    // restarts the count.
    impl_->counted_answers[Impl::key(method, path)] = {0, first, count, std::move(answer)};
}

void ObsbotCamera::clear_answers()
{
    std::lock_guard lk(impl_->m);
    impl_->answers.clear();
    impl_->counted_answers.clear();
}

void ObsbotCamera::set_script(ObsbotScript script)
{
    std::lock_guard lk(impl_->m);
    impl_->script = std::move(script);
}

std::string ObsbotCamera::audio_setting(const std::string& key) const
{
    std::lock_guard lk(impl_->m);
    auto it = impl_->audio.find(key);
    // An unknown key gives an empty string; a known one gives the stored object without "code".
    return it == impl_->audio.end() ? std::string() : it->second.dump();
}

void ObsbotCamera::set_audio_setting(const std::string& key, const std::string& json_text)
{
    std::lock_guard lk(impl_->m);
    // Replaces the whole setting, where a client's PUT merges. Malformed text throws before the
    // stored value is touched.
    impl_->audio[key] = json::parse(json_text);
}

std::string ObsbotCamera::stream_setting(const std::string& key) const
{
    std::lock_guard lk(impl_->m);
    auto it = impl_->stream.find(key);
    return it == impl_->stream.end() ? std::string() : it->second.dump();
}

void ObsbotCamera::set_stream_setting(const std::string& key, const std::string& json_text)
{
    std::lock_guard lk(impl_->m);
    // Replaces the whole value, and is also the way to change "range", which clients cannot PUT.
    impl_->stream[key] = json::parse(json_text);
}

void ObsbotCamera::set_device_addresses(std::string wired_ip, std::string wireless_ip)
{
    std::lock_guard lk(impl_->m);
    impl_->wired_ip = std::move(wired_ip);
    impl_->wireless_ip = std::move(wireless_ip);
}

bool ObsbotCamera::recording() const
{
    std::lock_guard lk(impl_->m);
    return impl_->is_recording;
}

std::uint64_t ObsbotCamera::record_seconds() const
{
    std::lock_guard lk(impl_->m);
    return impl_->rec_time;
}

// Sets the state directly, without asking for a card, and sends a message even when nothing
// changed.
void ObsbotCamera::set_recording(bool on, std::uint64_t seconds)
{
    {
        std::lock_guard lk(impl_->m);
        impl_->is_recording = on;
        impl_->rec_time = seconds;
    }
    // The message is built when the posted function runs, so after two quick calls both messages
    // may carry the later state.
    impl_->server->post([this] { impl_->broadcast_state(); });
}

void ObsbotCamera::set_record_seconds(std::uint64_t seconds)
{
    {
        std::lock_guard lk(impl_->m);
        impl_->rec_time = seconds;
    }
    impl_->server->post([this] { impl_->broadcast_state(); });
}

void ObsbotCamera::set_card(std::optional<ObsbotCard> card)
{
    std::lock_guard lk(impl_->m);
    // Sends no websocket message and leaves a running recording as it is.
    impl_->card = card;
}

std::size_t ObsbotCamera::websocket_connections() const
{
    std::lock_guard lk(impl_->m);
    return impl_->ws_accepted;
}

std::size_t ObsbotCamera::open_websockets() const
{
    std::lock_guard lk(impl_->m);
    return impl_->ws_open;
}

bool ObsbotCamera::wait_for_websocket_connections(std::size_t n, std::chrono::milliseconds limit) const
{
    std::unique_lock lk(impl_->m);
    // Waits on the running total, so sockets that have since closed still count.
    return impl_->cv.wait_for(lk, limit, [&] { return impl_->ws_accepted >= n; });
}

void ObsbotCamera::send_websocket_text(const std::string& text)
{
    // The text is captured by value, because this returns before the server's thread sends it.
    // With no websocket open it is dropped.
    impl_->server->post([this, text] { impl_->broadcast({text, true}); });
}

void ObsbotCamera::send_websocket_binary(const std::string& bytes)
{
    impl_->server->post([this, bytes] { impl_->broadcast({bytes, false}); });
}

void ObsbotCamera::close_websockets()
{
    impl_->server->post([this] {
        for (auto& s : impl_->sessions) {
            // The session stays in the list, and in open_websockets, until its reader sees the
            // connection end.
            s->closing = true;
            s->poke();
        }
    });
}

void ObsbotCamera::silence_websockets()
{
    impl_->server->post([this] {
        // A second descriptor keeps the connection open (no FIN goes out) while the
        // websocket's own socket is closed under it: its reads and writes end, and the
        // peer's pings and messages pile up unanswered in the kernel.
        auto sessions = impl_->sessions;
        // Walks a copy of the list, since end_session removes the session from the original.
        for (auto& s : sessions) {
            // Duplicated before the close below; the other way round there would be no descriptor
            // left to copy.
            const int fd = ::dup(s->ws.next_layer().native_handle());
            if (fd >= 0) impl_->silenced_fds.push_back(fd);
            boost::system::error_code ignored;
            s->ws.next_layer().close(ignored);
            // Taken off the books at once, so open_websockets drops without waiting for the
            // reader, whose own call then returns early.
            impl_->end_session(s);
        }
    });
}

void ObsbotCamera::set_websocket_refused(bool refused)
{
    std::lock_guard lk(impl_->m);
    // Applies to later upgrade requests; websockets already open carry on.
    impl_->ws_refused = refused;
}

}  // namespace kelmar::sim
