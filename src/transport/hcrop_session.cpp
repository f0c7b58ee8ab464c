// The HC ROP session: message texts, the digest login, the reader that cuts the TCP
// stream into messages, the write path, connect, keep-alive and disconnect.
#include "transport/hcrop_internal.hpp"
#include "transport/tcp_connect.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <charconv>
#include <thread>
#include <unistd.h>

namespace kelmar {

using namespace std::chrono_literals;

namespace {

constexpr std::string_view kMessageEnd = "</P2Control>";
constexpr std::size_t kReadChunk = 4096;
constexpr std::size_t kMaxUnmatched = 65536;
// A message the camera has not taken within this time will not be taken: the link is
// dropped rather than left with half a message on it.
constexpr auto kWriteDeadline = 3s;
constexpr auto kConnectDeadline = 4s;
constexpr auto kLoginWait = 3s;
constexpr auto kEnvWait = 3s;
constexpr auto kSessionWait = 4s;
constexpr auto kRetryPause = 2s;
constexpr auto kKeepAliveEvery = 8s;
constexpr int kAttempts = 3;
constexpr auto kTaskUnwind = 1s;

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

void close_writer(HcRopTcp::socket& w)
{
    error_code ec;
    w.shutdown(HcRopTcp::socket::shutdown_send, ec);
    w.close(ec);
}

Async<error_code> write_all(std::shared_ptr<HcRopTcp::socket> w, const std::string& message)
{
    auto [ec, n] = co_await asio::async_write(*w, asio::buffer(message), asio::as_tuple(asio::use_awaitable));
    if (!ec && n == 0) ec = asio::error::eof;  // a write that takes no bytes is a lost link
    co_return ec;
}

Async<std::optional<std::string>> take_matching(BroadcastQueue<std::string>::Receiver& rx,
                                               std::function<bool(std::string_view)>& test)
{
    for (;;) {
        auto m = co_await rx.recv();
        if (!m || rx.lost() > 0) co_return std::nullopt;
        if (test(*m)) co_return m;
    }
}

// The session identifier of a session-open answer: the quoted text after "SessionID=".
std::optional<std::string> session_id_of(std::string_view answer)
{
    constexpr std::string_view key = "SessionID=";
    auto at = answer.find(key);
    if (at == std::string_view::npos) return std::nullopt;
    auto rest = answer.substr(at + key.size());
    if (rest.empty() || rest.front() != '"') return std::nullopt;
    rest.remove_prefix(1);
    auto end = rest.find('"');
    if (end == std::string_view::npos) return std::nullopt;
    return std::string(rest.substr(0, end));
}

}  // namespace

// ---- session object --------------------------------------------------------------

HcRopSession::HcRopSession() : in_(std::make_unique<Internals>()) {}

HcRopSessionPtr HcRopSession::create(Executor ex, std::string_view host, std::uint16_t port,
                                     std::string_view user_name, std::string password)
{
    HcRopSessionPtr s(new HcRopSession());
    auto& in = *s->in_;
    in.ex = std::move(ex);
    in.host = std::string(trim_ascii(host));
    in.user_name = std::string(trim_ascii(user_name));
    in.password = std::move(password);
    in.port = port == 0 ? kHcRopDefaultPort : port;
    in.self = s;
    return s;
}

HcRopSession::~HcRopSession()
{
    // Nobody else holds the session now: stop its tasks and close the link at once, so a
    // session dropped in the middle of a connect does not keep the camera busy.
    std::vector<TaskHandle> tasks;
    {
        std::lock_guard lk(in_->tasks_m);
        tasks.swap(in_->tasks);
    }
    for (auto& t : tasks) t.abort();
    if (in_->link && in_->link->writer) close_writer(*in_->link->writer);
}

const std::string& HcRopSession::host() const { return in_->host; }
std::uint16_t HcRopSession::port() const { return in_->port; }
const std::string& HcRopSession::user_name() const { return in_->user_name; }

std::string HcRopSession::model_name() const
{
    std::lock_guard lk(in_->model_m);
    return in_->model_name;
}

HcRopReadings HcRopSession::readings() const
{
    HcRopReadings r;
    {
        std::lock_guard lk(in_->telemetry->m);
        r = in_->telemetry->readings;
    }
    r.model_name = model_name();
    return r;
}

HcRopTelemetry HcRopSession::telemetry() const
{
    std::lock_guard lk(in_->telemetry->m);
    return in_->telemetry->telemetry;
}

std::optional<HcRopRange> HcRopSession::control_range(std::string_view name) const
{
    std::lock_guard lk(in_->ranges_m);
    auto it = in_->ranges.find(name);
    if (it == in_->ranges.end()) return std::nullopt;
    return it->second;
}

// ---- message texts ---------------------------------------------------------------

std::optional<std::string> hcrop_text_between(std::string_view text, std::string_view start, std::string_view end)
{
    auto a = text.find(start);
    if (a == std::string_view::npos) return std::nullopt;
    a += start.size();
    auto b = text.find(end, a);
    if (b == std::string_view::npos) return std::nullopt;
    return std::string(text.substr(a, b - a));
}

std::string hcrop_md5_hex(std::string_view text)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(text.data(), text.size(), digest, &len, EVP_md5(), nullptr) != 1) return {};
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(len * 2);
    for (unsigned int i = 0; i < len; ++i) {
        out.push_back(hex[digest[i] >> 4]);
        out.push_back(hex[digest[i] & 0x0F]);
    }
    return out;
}

std::string hcrop_auth_value(std::string_view user_name, std::string_view realm, std::string_view password,
                             std::string_view nonce)
{
    std::string first_input;
    first_input.reserve(user_name.size() + realm.size() + password.size() + 2);
    first_input.append(user_name).append(":").append(realm).append(":").append(password);
    const std::string first = hcrop_md5_hex(first_input);
    // The text that held the password is not left lying in freed memory.
    OPENSSL_cleanse(first_input.data(), first_input.size());
    return hcrop_md5_hex(first + ":" + std::string(nonce));
}


std::string hcrop_login_message(std::string_view user_name)
{
    return fmt::format("<P2Control><Login>{}</Login></P2Control>", xml_escape(user_name));
}

std::string hcrop_env_query_message(std::string_view auth)
{
    return fmt::format("<P2Control><Auth>{}</Auth><Query Type=\"env\"/></P2Control>", xml_escape(auth));
}

std::string hcrop_session_open_message(std::string_view auth)
{
    return fmt::format(
        "<P2Control><Auth>{}</Auth><SessionID></SessionID><CamCtl>$Connect:=On</CamCtl>"
        "<CamCtl>$MyName:s{}</CamCtl></P2Control>",
        xml_escape(auth), xml_escape(kHcRopClientName));
}

std::string hcrop_control_message(std::string_view auth, std::string_view session_id, std::string_view control)
{
    return fmt::format("<P2Control><Auth>{}</Auth><SessionID>{}</SessionID><CamCtl>{}</CamCtl></P2Control>",
                       xml_escape(auth), xml_escape(session_id), xml_escape(control));
}

std::optional<std::string> hcrop_answer_value(std::string_view message, std::string_view name)
{
    const std::string prefix = fmt::format("${}:", name);
    auto at = message.find(prefix);
    if (at == std::string_view::npos) return std::nullopt;
    auto rest = message.substr(at + prefix.size());
    return std::string(rest.substr(0, rest.find('<')));
}

std::optional<std::int32_t> hcrop_parse_i32(std::string_view s)
{
    s = trim_ascii(s);
    if (s.empty()) return std::nullopt;
    std::int32_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

// ---- reader and waiting ----------------------------------------------------------

void hcrop_note_answers(std::string_view message, HcRopTelemetryShared& shared)
{
    struct Target {
        std::string_view name;
        std::optional<std::int32_t> HcRopReadings::*field;
    };
    static constexpr Target targets[] = {
        {"RGain", &HcRopReadings::red_gain},
        {"BGain", &HcRopReadings::blue_gain},
        {"MPed", &HcRopReadings::master_pedestal},
    };
    for (const auto& t : targets) {
        auto value = hcrop_answer_value(message, t.name);
        if (!value) continue;
        std::string_view v = *value;
        while (!v.empty() && v.front() == 's') v.remove_prefix(1);
        if (auto n = hcrop_parse_i32(v)) {
            std::lock_guard lk(shared.m);
            shared.readings.*(t.field) = *n;
        }
    }
}

Async<void> hcrop_reader_task(std::shared_ptr<HcRopTcp::socket> read_half, BroadcastQueue<std::string> sender,
                              std::shared_ptr<HcRopTelemetryShared> readings)
{
    std::string buffer, carry;
    std::array<char, kReadChunk> chunk;
    for (;;) {
        auto [ec, n] = co_await read_half->async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
        if (ec || n == 0) co_return;
        const std::size_t searched = buffer.size() >= kMessageEnd.size() ? buffer.size() - kMessageEnd.size() + 1 : 0;
        utf8_lossy_append(buffer, carry, std::string_view(chunk.data(), n));
        std::size_t from = searched;
        for (;;) {
            const auto at = buffer.find(kMessageEnd, from);
            if (at == std::string::npos) break;
            std::string message = buffer.substr(0, at + kMessageEnd.size());
            buffer.erase(0, at + kMessageEnd.size());
            from = 0;
            hcrop_note_answers(message, *readings);
            sender.send(std::move(message));
        }
        if (buffer.size() > kMaxUnmatched) buffer.clear();
    }
}

Async<std::optional<std::string>> hcrop_wait_for(BroadcastQueue<std::string>::Receiver& rx,
                                                std::function<bool(std::string_view)> test,
                                                std::chrono::steady_clock::duration deadline)
{
    auto r = co_await with_timeout(take_matching(rx, test), deadline);
    if (!r) co_return std::nullopt;
    co_return std::move(*r);
}

// ---- writing ---------------------------------------------------------------------

Async<Result<void>> hcrop_write_request(HcRopSessionPtr session, std::string message)
{
    auto& in = session->internals();
    auto guard = co_await in.link_lock.lock();
    if (!in.link) co_return make_error("Not connected");
    auto writer = in.link->writer;
    auto done = co_await with_timeout(write_all(writer, message), hcrop_deadline(kWriteDeadline));
    if (!done) {
        // Part of the message may be on the wire: nothing written after it could be read
        // as a message any more, so this link is finished.
        close_writer(*writer);
        in.link.reset();
        co_return make_error(fmt::format("Lost the camera: {}", error_code(asio::error::timed_out).message()));
    }
    if (*done) co_return make_error(fmt::format("Lost the camera: {}", done->message()));
    co_return Result<void>();
}

// ---- connect and disconnect ------------------------------------------------------

namespace {

// Steps after the TCP connection: login, environment query, session open.
Async<Result<void>> log_in_and_open(HcRopSessionPtr s)
{
    auto& in = s->internals();

    std::optional<std::string> login_answer;
    for (int attempt = 0; attempt < kAttempts && !login_answer; ++attempt) {
        auto rx = in.replies.subscribe();
        auto w = co_await hcrop_write_request(s, hcrop_login_message(in.user_name));
        if (!w) co_return w;
        login_answer = co_await hcrop_wait_for(
            rx, [](std::string_view m) { return contains(m, "<Nonce>"); }, hcrop_deadline(kLoginWait));
        if (!login_answer) co_await app_clock().sleep(kRetryPause);
    }
    if (!login_answer)
        co_return make_error("The camera did not answer — another HC ROP client may still be connected");

    const std::string nonce = hcrop_text_between(*login_answer, "<Nonce>", "</Nonce>").value_or("");
    const std::string realm =
        hcrop_text_between(*login_answer, "<Realm>", "</Realm>").value_or(std::string(kHcRopDefaultRealm));
    const std::string auth = hcrop_auth_value(in.user_name, realm, in.password, nonce);
    {
        auto g = co_await in.link_lock.lock();
        if (in.link) in.link->auth = auth;
    }

    {
        auto rx = in.replies.subscribe();
        auto w = co_await hcrop_write_request(s, hcrop_env_query_message(auth));
        if (!w) co_return w;
        auto answer = co_await hcrop_wait_for(
            rx, [](std::string_view m) { return contains(m, "<ModelName>") || contains(m, "<Error>"); },
            hcrop_deadline(kEnvWait));
        if (!answer) co_return make_error("The camera did not answer the login");
        if (contains(*answer, "<Error>")) co_return make_error("The camera rejected the user name or password");
        std::lock_guard lk(in.model_m);
        in.model_name = hcrop_text_between(*answer, "<ModelName>", "</ModelName>").value_or("");
    }

    std::optional<std::string> session_answer;
    for (int attempt = 0; attempt < kAttempts && !session_answer; ++attempt) {
        auto rx = in.replies.subscribe();
        auto w = co_await hcrop_write_request(s, hcrop_session_open_message(auth));
        if (!w) co_return w;
        session_answer = co_await hcrop_wait_for(
            rx, [](std::string_view m) { return contains(m, "SessionID=") || contains(m, "<Error>"); },
            hcrop_deadline(kSessionWait));
        if (!session_answer) co_await app_clock().sleep(kRetryPause);
    }
    if (!session_answer)
        co_return make_error(
            "The camera logged this user in but opened no session — it serves one client at a time, so check "
            "nothing else (the HC ROP app, another desk) is connected");
    if (!contains(*session_answer, "SessionID=")) {
        auto detail = hcrop_text_between(*session_answer, "<Error>", "</Error>");
        co_return make_error(fmt::format("The camera refused the session: {}", detail ? *detail : *session_answer));
    }
    auto id = session_id_of(*session_answer);
    if (!id || id->empty()) co_return make_error("The camera opened no session");
    {
        auto g = co_await in.link_lock.lock();
        if (!in.link) co_return make_error("Not connected");
        in.link->session_id = *id;
    }
    co_return Result<void>();
}

}  // namespace

Async<Result<void>> hcrop_connect(HcRopSessionPtr session)
{
    auto& in = session->internals();
    co_await hcrop_disconnect(session);

    auto opened = co_await connect_tcp(in.ex, in.host, in.port, SteadyClock::now() + hcrop_deadline(kConnectDeadline),
                                       in.lookup);
    if (!opened && opened.error().timed_out) co_return make_error(fmt::format("No answer from {}:{}", in.host, in.port));
    if (!opened)
        co_return make_error(fmt::format("Cannot reach {}:{} — {}", in.host, in.port, opened.error().text));
    auto sock = std::make_shared<HcRopTcp::socket>(std::move(opened).value());

    // Two halves: the reader task owns the socket, the writer a second descriptor of the
    // same connection, so reads and writes never share one socket object across threads.
    error_code ec;
    const auto peer = sock->remote_endpoint(ec);
    std::shared_ptr<HcRopTcp::socket> writer;
    if (!ec) {
        const int fd = ::dup(sock->native_handle());
        if (fd < 0) ec = error_code(errno, asio::error::get_system_category());
        else {
            writer = std::make_shared<HcRopTcp::socket>(in.ex);
            writer->assign(peer.protocol(), fd, ec);
            if (ec) ::close(fd);
        }
    }
    if (ec) co_return make_error(fmt::format("Cannot reach {}:{} — {}", in.host, in.port, ec.message()));
    {
        std::lock_guard lk(in.address_m);
        in.camera_address = peer.address();
    }
    in.add_task(spawn_task(in.ex, hcrop_reader_task(sock, in.replies, in.telemetry)));
    {
        auto g = co_await in.link_lock.lock();
        in.link = HcRopLink{{}, {}, writer};
    }

    auto r = co_await log_in_and_open(session);
    if (!r) {
        // The camera serves one client at a time: a half-open session left behind would
        // lock out the next attempt.
        co_await hcrop_disconnect(session);
        co_return r;
    }

    co_await hcrop_learn_ranges(session);
    co_await hcrop_start_telemetry(session);
    in.add_task(spawn_task(in.ex, hcrop_keepalive_task(session)));
    co_return Result<void>();
}

Async<void> hcrop_keepalive_task(std::weak_ptr<HcRopSession> weak)
{
    for (;;) {
        co_await app_clock().sleep(kKeepAliveEvery);
        auto s = weak.lock();
        if (!s) co_return;
        auto r = co_await hcrop_send_control(s, "$KpAlive:?");
        if (!r) co_return;
    }
}

Async<void> hcrop_disconnect(HcRopSessionPtr session)
{
    auto& in = session->internals();
    bool present;
    {
        auto g = co_await in.link_lock.lock();
        present = in.link.has_value();
    }
    if (present) (void)co_await hcrop_send_control(session, "$Connect:=Off");

    std::vector<TaskHandle> tasks;
    {
        std::lock_guard lk(in.tasks_m);
        tasks.swap(in.tasks);
    }
    for (auto& t : tasks) t.abort();
    // Let them unwind, so the connection and the telemetry entry are gone on return.
    for (auto& t : tasks) (void)co_await with_timeout(t.join(), kTaskUnwind);

    auto g = co_await in.link_lock.lock();
    if (in.link) {
        if (in.link->writer) close_writer(*in.link->writer);
        in.link.reset();
    }
}

}  // namespace kelmar
