/*
 * Answers camera commands that arrive as HTTP requests and lets a test steer and inspect the
 * exchange from outside. The server passes each request to State::handle, which decodes the
 * command, records it, applies the overrides a test has set, and otherwise computes an answer from
 * the stored settings and lens positions. The public methods work on that same State, under the
 * mutex handle takes, so a test can change behaviour between requests. Settings written by
 * commands persist and show up in later queries and in setting().
 */
#include "aw_camera/aw_camera.hpp"

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <set>

namespace kelmar::sim {

namespace {

// Turns "%23O" into "#O". A '%' with fewer than two characters after it is copied as it stands,
// and '+' is not turned into a space.
std::string percent_decode(std::string_view s)
{
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size()) {
            out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// Pads to three uppercase digits, so 5 gives "005"; a value above 0xFFF gives more than three.
std::string hex3(int v)
{
    char b[16];
    std::snprintf(b, sizeof b, "%03X", v);
    return b;
}

// Settings only the newer command set has, and only the older one has.
const std::set<std::string> newer_only = {"SG:39", "SG:3A", "SJ:06", "SJ:0F", "SE:73", "SL:B6", "SJ:04", "SJ:05"};
// Keys are held without the leading Q or O, so one entry covers both the query and the setting
// command.
const std::set<std::string> older_only = {"SH", "SA:87", "SD:B1", "RI", "BI", "TP"};

}  // namespace

// The mutex m guards everything here except options, which stay unchanged after construction and
// may be read without it.
struct AwCamera::State {
    explicit State(AwCameraOptions o) : options(std::move(o))
    {
        // These defaults exist in both command sets. A key with no default, such as "SJ:04",
        // answers er1 to a query until something stores a value for it.
        settings = {{"RS", "1"}, {"AF", "1"}, {"GU", "80"}, {"AW", "0"}, {"SD:B0", "80"}};
        if (options.legacy) {
            settings.insert({{"SH", "0"}, {"SA:87", "02"}, {"SD:B1", "38"}, {"RI", "096"}, {"BI", "096"}, {"TP", "096"}});
        } else {
            settings.insert({{"SJ:06", "3C"}, {"SG:39", "800"}, {"SG:3A", "800"}, {"SJ:0F", "800"}, {"SE:73", "0"},
                             {"SL:B6", "0"}});
        }
    }

    AwCameraOptions options;
    mutable std::mutex m;
    std::condition_variable cv;
    std::vector<Command> commands;
    std::map<std::string, AwCameraAnswer> answers;
    std::map<std::string, std::string> settings;
    bool silent = false;
    bool login = false;
    int zoom = 0x555, focus = 0x555, iris = 0x555;

    bool other_set(const std::string& key) const
    {
        return options.legacy ? newer_only.count(key) > 0 : older_only.count(key) > 0;
    }

    // Called with m held, since it reads and writes settings; it must not lock m again, as the
    // mutex is not recursive.
    std::string camera_answer(const std::string& cmd)
    {
        if (cmd.size() < 2) return "er1";
        const std::string rest = cmd.substr(1);
        if (cmd[0] == 'Q') {
            // Checked before the lookup, so a key of the other command set gives er1 even if
            // set_setting has stored a value for it.
            if (other_set(rest)) return "er1";
            auto it = settings.find(rest);
            if (it == settings.end()) return "er1";
            return "O" + rest + ":" + it->second;
        }
        if (cmd[0] == 'O') {
            // Keys can contain a colon themselves, so the last one separates the value:
            // "OSD:B0:80" stores "80" under "SD:B0".
            const auto colon = rest.rfind(':');
            const std::string key = colon == std::string::npos ? rest : rest.substr(0, colon);
            if (other_set(key)) return "er1";
            if (colon != std::string::npos) settings[key] = rest.substr(colon + 1);
            // Success is an echo of the command. One without a colon is echoed too but stores
            // nothing.
            return cmd;
        }
        return "er1";
    }

    // Also runs with m held. Exact queries and the longer prefixes are tested before the
    // single-letter ones.
    std::string head_answer(const std::string& cmd)
    {
        if (cmd.empty() || cmd[0] != '#') return "er1";
        const std::string c = cmd.substr(1);
        auto starts = [&](const char* p) { return c.rfind(p, 0) == 0; };
        if (c == "O") return "p1";
        if (c == "GZ") return "gz" + hex3(zoom);
        if (c == "GF") return "gf" + hex3(focus);
        // The iris answer carries an extra final digit: after "#AXI800", "#GI" gives "gi8000".
        if (c == "GI") return "gi" + hex3(iris) + "0";
        if (starts("APC")) return "aPC" + c.substr(3);
        if (starts("AXI")) {
            iris = std::stoi(c.substr(3), nullptr, 16);
            return "axi" + c.substr(3);
        }
        // "#P50" gives "pS50". Movement commands are only acknowledged; zoom and focus keep the
        // values from set_lens.
        if (starts("P") || starts("T") || starts("Z") || starts("F")) {
            std::string out(1, static_cast<char>(c[0] - 'A' + 'a'));
            return out + "S" + c.substr(1);
        }
        if (starts("R") || starts("M")) return "s" + c.substr(1);
        return "er1";
    }

    // Precedence is silence, then login page, then 404, then an answer set by a test, then the
    // computed one.
    HttpServerAnswer handle(const HttpServerRequest& req)
    {
        const auto q = req.target.find('?');
        // Without a '?', q is npos and substr returns the whole target as the path.
        const std::string path = req.target.substr(0, q);
        std::string cgi;
        if (path == "/cgi-bin/aw_cam") cgi = "aw_cam";
        else if (path == "/cgi-bin/aw_ptz") cgi = "aw_ptz";
        std::string cmd;
        if (q != std::string::npos) {
            std::string_view query(req.target);
            query.remove_prefix(q + 1);
            while (!query.empty()) {
                const auto amp = query.find('&');
                const auto part = query.substr(0, amp);
                // If cmd appears more than once, the last one wins.
                if (part.rfind("cmd=", 0) == 0) cmd = percent_decode(part.substr(4));
                if (amp == std::string_view::npos) break;
                query.remove_prefix(amp + 1);
            }
        }
        std::lock_guard lk(m);
        // Recorded before any answer is chosen, so requests met with silence, a 401 or a 404 still
        // count for wait_for_commands. An unknown path leaves cgi empty.
        commands.push_back(Command{cgi, cmd, req.target, req.connection});
        cv.notify_all();
        if (silent) return HttpServerAnswer::of(HttpServerAnswer::Kind::silence);
        if (login)
            return HttpServerAnswer::text(401, "<html><head><title>401 Unauthorized</title></head><body>Login</body></html>",
                                          "text/html");
        if (cgi.empty() || req.method != "GET")
            return HttpServerAnswer::text(404, "<html><head><title>404 Not Found</title></head><body>Not Found</body></html>",
                                          "text/html");
        std::string body;
        int status = 200;
        // Matched on the decoded command alone, whichever of the two endpoints received it.
        if (auto a = answers.find(cmd); a != answers.end()) {
            if (a->second.silent) return HttpServerAnswer::of(HttpServerAnswer::Kind::silence);
            body = a->second.body;
            status = a->second.status;
        } else {
            body = cgi == "aw_cam" ? camera_answer(cmd) : head_answer(cmd);
        }
        // Applies to answers set by a test as well, but not to the 401 and 404 pages, which have
        // already returned.
        if (options.quoted) body = "\"" + body + "\"";
        return HttpServerAnswer::text(status, body);
    }
};

AwCamera::AwCamera(AwCameraOptions options) : state_(std::make_unique<State>(std::move(options)))
{
    // The handler keeps a raw pointer to State, so State must exist before the server and outlive
    // it; the destructor therefore drops the server first.
    server_ = std::make_unique<HttpServer>(state_->options.address, state_->options.port,
                                           [s = state_.get()](const HttpServerRequest& r) { return s->handle(r); });
}

AwCamera::~AwCamera() { server_.reset(); }

const std::string& AwCamera::address() const { return state_->options.address; }
// Asks the server rather than the options, because a requested port of zero is replaced by the one
// actually bound.
std::uint16_t AwCamera::port() const { return server_->port(); }

std::vector<AwCamera::Command> AwCamera::commands() const
{
    std::lock_guard lk(state_->m);
    return state_->commands;
}

std::vector<std::string> AwCamera::command_texts() const
{
    std::lock_guard lk(state_->m);
    std::vector<std::string> out;
    for (const auto& c : state_->commands) out.push_back(c.command);
    return out;
}

void AwCamera::clear_commands()
{
    std::lock_guard lk(state_->m);
    state_->commands.clear();
}

// Counts commands since the last clear_commands, not since the call, so it returns true at once if
// n are already recorded, and false when the limit passes first.
bool AwCamera::wait_for_commands(std::size_t n, std::chrono::milliseconds limit) const
{
    std::unique_lock lk(state_->m);
    return state_->cv.wait_for(lk, limit, [&] { return state_->commands.size() >= n; });
}

// The key is the decoded text, "#O" rather than "%23O". A second call for the same command
// replaces the first answer.
void AwCamera::set_answer(const std::string& command, AwCameraAnswer answer)
{
    std::lock_guard lk(state_->m);
    state_->answers[command] = std::move(answer);
}

void AwCamera::clear_answers()
{
    std::lock_guard lk(state_->m);
    state_->answers.clear();
}

void AwCamera::set_silent(bool silent)
{
    std::lock_guard lk(state_->m);
    state_->silent = silent;
}

void AwCamera::set_login_required(bool required)
{
    std::lock_guard lk(state_->m);
    state_->login = required;
}

std::optional<std::string> AwCamera::setting(const std::string& key) const
{
    std::lock_guard lk(state_->m);
    auto it = state_->settings.find(key);
    if (it == state_->settings.end()) return std::nullopt;
    return it->second;
}

void AwCamera::set_setting(const std::string& key, const std::string& value)
{
    std::lock_guard lk(state_->m);
    state_->settings[key] = value;
}

// Sets all three together; a later "#AXI" command overwrites the iris value.
void AwCamera::set_lens(int zoom, int focus, int iris)
{
    std::lock_guard lk(state_->m);
    state_->zoom = zoom;
    state_->focus = focus;
    state_->iris = iris;
}

}  // namespace kelmar::sim
