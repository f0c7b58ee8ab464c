// The HTTP exchange itself, on Boost.Beast over a plain TCP socket. Each step (lookup,
// connect, write, head, body) is raced against the limits in force; a step cut off by a
// limit leaves its connection in an unknown state, so that connection is closed, never
// pooled. Aborting the calling task cancels the step it is waiting on.
#include "transport/http.hpp"
#include "transport/http_url.hpp"

#include "core/host_lookup.hpp"
#include "core/timeout.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <fmt/format.h>

#include <sys/socket.h>

#include <cerrno>
#include <initializer_list>
#include <map>
#include <mutex>

namespace kelmar {

namespace http_detail {

namespace bhttp = boost::beast::http;
namespace urls = boost::urls;
using tcp = asio::ip::tcp;
using TimePoint = SteadyClock::time_point;
using Parser = bhttp::response_parser<bhttp::string_body>;
using RequestMessage = bhttp::request<bhttp::string_body>;

// The socket and its read buffer travel together: bytes read past the end of a head stay in the
// buffer and belong to the body, so the two must not be separated while an answer is being read.
struct Connection {
    explicit Connection(const Executor& ex) : socket(ex) {}
    ~Connection()
    {
        error_code ignored;
        socket.close(ignored);
    }
    tcp::socket socket;
    boost::beast::flat_buffer buffer;
    // Set when the connection enters the pool and compared there with the idle timeout; it means
    // nothing while the connection is in use.
    TimePoint idle_since{};
    // True once the connection has come out of the pool. Only such a connection may be silently
    // replaced when it fails, because the server may have closed it while it lay idle.
    bool reused = false;
};

struct Origin {
    std::string host;    // as in a URL and the Host header (IPv6 in brackets)
    std::string lookup;  // as given to the resolver (no brackets)
    std::uint16_t port = 80;
    std::string key() const { return host + ":" + std::to_string(port); }
};

// One time limit in force: when it ends and which limit it is.
struct Bound {
    enum Which { connect, head, total, piece };
    TimePoint at;
    // The length as configured, kept beside the end point only so that a failure text can name it.
    HttpDuration limit;
    Which which;
};

// Fixed points in time, computed once per request. Retries and redirects share them, so following
// a redirect does not win extra time.
struct Deadlines {
    std::optional<Bound> connect, head, total;
};

// Absent bounds are skipped, and the result is absent when none is set. On a tie the bound listed
// first wins, which decides the limit named in the failure text.
std::optional<Bound> earliest(std::initializer_list<std::optional<Bound>> bounds)
{
    std::optional<Bound> out;
    for (const auto& b : bounds)
        if (b && (!out || b->at < out->at)) out = b;
    return out;
}

// Whole seconds are shown as seconds, the rest in milliseconds: 2000 ms gives "2 s", 1500 ms gives
// "1500 ms". Anything below a millisecond is cut off, so 500 µs reads "0 s".
std::string limit_text(HttpDuration d)
{
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    if (ms % 1000 == 0) return fmt::format("{} s", ms / 1000);
    return fmt::format("{} ms", ms);
}

HttpFailure failure(HttpStage stage, std::string description, error_code ec = {})
{
    HttpFailure f;
    f.stage = stage;
    f.description = std::move(description);
    if (ec) f.causes.push_back(ec.message());
    return f;
}

// The wording follows the limit that ran out, not just the stage. With connect at 5 s and total at
// 3 s, a slow connection ends on the total limit and reads "did not answer within 3 s" rather than
// "Could not connect".
HttpFailure timed_out(HttpStage stage, const Origin& o, const Bound& b)
{
    HttpFailure f;
    f.stage = stage;
    f.timed_out = true;
    const auto lim = limit_text(b.limit);
    if (stage == HttpStage::body) {
        f.description = b.which == Bound::piece
                            ? fmt::format("The answer from {} stalled for {}", o.key(), lim)
                            : fmt::format("The answer from {} did not complete within {}", o.key(), lim);
    } else if (b.which == Bound::connect) {
        f.description = fmt::format("Could not connect to {} within {}", o.key(), lim);
    } else {
        f.description = fmt::format("{} did not answer within {}", o.key(), lim);
    }
    return f;
}

// Runs one step (an operation started with asio::as_tuple) within its bound: the step's
// error code, or nothing when the bound came first (the step is then cancelled and has
// finished). An abort of the calling task is rethrown so that the task unwinds.
template <class... Rest>
Async<std::optional<error_code>> bounded(std::optional<Bound> b, Async<std::tuple<error_code, Rest...>> step)
{
    std::optional<std::tuple<error_code, Rest...>> r;
    if (!b) r = co_await std::move(step);
    else r = co_await with_deadline(std::move(step), b->at);
    if (!r) co_return std::nullopt;
    const error_code ec = std::get<0>(*r);
    // as_tuple delivers a cancellation as an ordinary error code. Without this check the callers
    // would take an abort for a network failure and report or even handle it as one.
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    co_return ec;
}

// Makes an operation answer its error code as a value instead of throwing, which is the form
// bounded() expects.
constexpr auto as_step = asio::as_tuple(asio::use_awaitable);

// The lookup is abandoned at the bound, so a slow one never holds a caller past its limit.
Async<HttpResult<std::vector<tcp::endpoint>>> look_up(const Origin& o, std::optional<Bound> b)
{
    auto lookup = look_up_host(o.lookup);
    std::optional<Result<std::vector<asio::ip::address>>> found;
    if (b) {
        found = co_await with_deadline(std::move(lookup), b->at);
        if (!found) co_return timed_out(HttpStage::connect, o, *b);
    } else {
        found = co_await std::move(lookup);
    }
    // A lookup that succeeds with no addresses counts as a failure too; it has no underlying
    // error, so no cause is added for it.
    if (!*found || found->value().empty()) {
        auto f = failure(HttpStage::connect, fmt::format("Could not find the address of {}", o.lookup));
        if (!*found) f.causes.push_back(found->error());
        co_return f;
    }
    std::vector<tcp::endpoint> endpoints;
    for (const auto& a : found->value()) endpoints.emplace_back(a, o.port);
    co_return endpoints;
}

// Tests an idle connection without waiting and without consuming anything. Between exchanges a
// healthy connection has nothing to read, so "would block" is the only good answer; any other
// socket error also counts as closed.
bool still_open(tcp::socket& s)
{
    char b;
    const auto n = ::recv(s.native_handle(), &b, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n >= 0) return false;  // closed by the peer (0) or stray bytes out of step (> 0)
    return errno == EAGAIN || errno == EWOULDBLOCK;
}

// The errors seen when the server closed a connection before it was used again. They justify a
// second try only on a pooled connection; on a fresh one they are real failures.
bool retryable(const error_code& ec)
{
    return ec == bhttp::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
           ec == asio::error::broken_pipe || ec == asio::error::connection_aborted;
}

// An answer that is not HTTP (as opposed to one cut off on the way).
bool is_parse_error(const error_code& ec)
{
    // bad_version serves only to reach Beast's HTTP error category, which is a single object and
    // can be compared by address. The two excluded codes belong to that category but mean that the
    // data ended early.
    return &ec.category() == &bhttp::make_error_code(bhttp::error::bad_version).category() &&
           ec != bhttp::error::partial_message && ec != bhttp::error::end_of_stream;
}

HttpFailure head_failure(const Origin& o, const error_code& ec, std::size_t max_head)
{
    // The size cap has to be tested before is_parse_error, because header_limit is in the same
    // category and would otherwise be reported as invalid HTTP.
    if (ec == bhttp::error::header_limit) {
        auto f = failure(HttpStage::head, fmt::format("The answer from {} has a head larger than {} bytes", o.key(), max_head));
        f.too_large = true;
        return f;
    }
    if (ec == bhttp::error::end_of_stream)
        return failure(HttpStage::head, fmt::format("{} closed the connection without answering", o.key()));
    if (is_parse_error(ec))
        return failure(HttpStage::head, fmt::format("The answer from {} is not valid HTTP", o.key()), ec);
    return failure(HttpStage::head, fmt::format("The answer from {} broke off", o.key()), ec);
}

HttpFailure body_failure(const Origin& o, const error_code& ec, std::optional<std::uint64_t> max_body)
{
    // Tested first for the same reason as the head cap: body_limit would also pass for a parse
    // error.
    if (ec == bhttp::error::body_limit) {
        auto f = failure(HttpStage::body,
                         fmt::format("The answer from {} is larger than {} bytes", o.key(), max_body.value_or(0)));
        f.too_large = true;
        return f;
    }
    if (is_parse_error(ec))
        return failure(HttpStage::body, fmt::format("The answer from {} is not valid HTTP", o.key()), ec);
    return failure(HttpStage::body, fmt::format("The answer from {} broke off", o.key()), ec);
}

// Checks a URL and reduces it to the server it names. Addresses are rewritten in their standard
// form, so different spellings of one IPv6 address give the same pool key and compare equal in the
// redirect check.
HttpResult<Origin> origin_of(urls::url_view u)
{
    if (u.scheme_id() != urls::scheme::http)
        return failure(HttpStage::request, fmt::format("Only http addresses can be requested ({})", std::string(u.buffer())));
    Origin o;
    switch (u.host_type()) {
    case urls::host_type::ipv4:
        o.lookup = u.host_ipv4_address().to_string();
        o.host = o.lookup;
        break;
    case urls::host_type::ipv6:
        o.lookup = u.host_ipv6_address().to_string();
        o.host = "[" + o.lookup + "]";
        break;
    case urls::host_type::name: {
        auto h = check_camera_host(std::string(u.encoded_host()));
        if (!h) return failure(HttpStage::request, h.error());
        o.host = *h;
        o.lookup = *h;
        break;
    }
    default:
        return failure(HttpStage::request, fmt::format("The address {} names no host", std::string(u.buffer())));
    }
    o.port = 80;
    if (u.has_port() && !u.port().empty()) {
        if (u.port_number() == 0)
            return failure(HttpStage::request, fmt::format("The address {} has no valid port", std::string(u.buffer())));
        o.port = u.port_number();
    }
    return o;
}

// A line break inside a name or value would end the header line early and turn the rest into
// further header lines. Names must also be non-empty and free of colons and blanks; an empty value
// is allowed.
bool header_text_ok(std::string_view s, bool is_name)
{
    if (is_name && s.empty()) return false;
    for (char c : s) {
        if (c == '\r' || c == '\n' || c == '\0') return false;
        if (is_name && (c == ':' || c == ' ' || c == '\t')) return false;
    }
    return true;
}

}  // namespace http_detail

using namespace http_detail;

struct HttpClient::Impl {
    explicit Impl(HttpClientOptions o) : options(std::move(o)) {}

    HttpClientOptions options;
    // Guards idle. The options are set at construction and read without the lock.
    mutable std::mutex m;
    // Keyed by Origin::key(). Each list runs from the longest idle at the front to the most
    // recently returned at the back.
    std::map<std::string, std::vector<std::unique_ptr<Connection>>> idle;

    // Answers a usable idle connection, or null when there is none. It takes from the back, so the
    // most recent connection is reused first and surplus ones are left to age.
    std::unique_ptr<Connection> checkout(const std::string& key)
    {
        std::vector<std::unique_ptr<Connection>> stale;  // closed outside the lock
        std::unique_ptr<Connection> out;
        {
            std::lock_guard lk(m);
            auto it = idle.find(key);
            if (it == idle.end()) return nullptr;
            auto& list = it->second;
            const auto now = SteadyClock::now();
            while (!list.empty() && !out) {
                auto c = std::move(list.back());
                list.pop_back();
                // The age must be strictly below the timeout: with 90 s, a connection idle for
                // exactly 90 s is closed. The socket is probed only if the age passes.
                if (now - c->idle_since < options.idle_timeout && still_open(c->socket)) out = std::move(c);
                else stale.push_back(std::move(c));
            }
            if (list.empty()) idle.erase(it);
        }
        if (out) out->reused = true;
        return out;
    }

    // Takes ownership of a connection that is ready for its next request; Exchange::release checks
    // that before calling.
    void checkin(const std::string& key, std::unique_ptr<Connection> c)
    {
        c->idle_since = SteadyClock::now();
        // Declared before the lock so that it is destroyed after the unlock, which keeps the
        // closing of the socket outside the lock.
        std::unique_ptr<Connection> dropped;
        std::lock_guard lk(m);
        auto& list = idle[key];
        list.push_back(std::move(c));
        // The connection idle longest makes room. With a maximum of 8, a ninth arrival pushes out
        // the front one; with 0, the connection just added is dropped at once.
        if (list.size() > options.max_idle_per_origin) {
            dropped = std::move(list.front());
            list.erase(list.begin());
        }
    }
};

namespace http_detail {

// One exchange after its head has arrived.
struct Exchange {
    // Keeps the pool alive while a body is still being read, even after every client copy is gone.
    std::shared_ptr<HttpClient::Impl> pool;
    Origin origin;
    std::unique_ptr<Connection> conn;
    std::unique_ptr<Parser> parser;
    Deadlines deadlines;
    // Used for the failure text; the parser enforces the cap itself.
    std::optional<std::uint64_t> max_body;
    // A copy independent of the parser, so it stays readable after release() has freed the parser.
    HttpResponse head;

    // Back to the pool when the answer was read to its end and the server keeps the
    // connection; closed otherwise.
    void release()
    {
        // Unread bytes in the buffer would be taken for the start of the next answer, so the
        // buffer must be empty too. After a check-in conn is null and the reset below does
        // nothing, which also makes a second call harmless.
        if (conn && parser && parser->is_done() && parser->get().keep_alive() && conn->buffer.size() == 0)
            pool->checkin(origin.key(), std::move(conn));
        conn.reset();
        parser.reset();
    }
};

struct Limits {
    std::size_t max_head;
    // Absent means no cap.
    std::optional<std::uint64_t> max_body;
};

// All limits count from one common instant. A request limit replaces the client's for that member
// only: a client total of 10 s and a request total of 3 s end the exchange 3 s from now.
Deadlines make_deadlines(const HttpClientOptions& o, const HttpLimits& r)
{
    const auto now = SteadyClock::now();
    auto bound = [&](std::optional<HttpDuration> req, std::optional<HttpDuration> cli, Bound::Which w) -> std::optional<Bound> {
        auto d = req ? req : cli;
        if (!d) return std::nullopt;
        return Bound{now + *d, *d, w};
    };
    return Deadlines{bound(r.connect, o.limits.connect, Bound::connect), bound(r.head, o.limits.head, Bound::head),
                     bound(r.total, o.limits.total, Bound::total)};
}

bhttp::verb verb_of(HttpMethod m)
{
    switch (m) {
    case HttpMethod::get: return bhttp::verb::get;
    case HttpMethod::put: return bhttp::verb::put;
    case HttpMethod::post: return bhttp::verb::post;
    }
    // Reached only by a value outside the enumeration.
    return bhttp::verb::get;
}

Async<HttpResult<std::unique_ptr<Connection>>> connect_to(const Origin& o, const Deadlines& d)
{
    // One bound covers lookup and connection together: time spent on the lookup is no longer
    // available for connecting. Head and total count here as well, since they run from the start
    // of the request.
    const auto b = earliest({d.connect, d.head, d.total});
    auto eps = co_await look_up(o, b);
    if (!eps) co_return eps.error();
    auto c = std::make_unique<Connection>(co_await asio::this_coro::executor);
    // Tries the addresses in turn until one accepts, so the error reported on failure is that of
    // the last attempt.
    auto r = co_await bounded(b, asio::async_connect(c->socket, std::move(eps.value()), as_step));
    if (!r) co_return timed_out(HttpStage::connect, o, *b);
    if (*r) co_return failure(HttpStage::connect, fmt::format("Could not connect to {}", o.key()), *r);
    error_code ignored;
    // Small requests go out at once instead of waiting to be merged with later data. A failure is
    // ignored because the exchange works without the option.
    c->socket.set_option(tcp::no_delay(true), ignored);
    co_return std::move(c);
}

// Sends the request and reads the answer's head. A pooled connection that turns out to
// have been closed by the server is replaced once by a fresh one.
Async<HttpResult<Exchange>> start_exchange(std::shared_ptr<HttpClient::Impl> pool, HttpMethod method,
                                           urls::url_view url, const HttpHeaders& headers, const std::string& body,
                                           const Deadlines& d, const Limits& lim)
{
    auto origin = origin_of(url);
    if (!origin) co_return origin.error();
    const Origin& o = origin.value();

    std::string target(url.encoded_target());
    if (target.empty() || target.front() != '/') target.insert(0, "/");
    RequestMessage msg{verb_of(method), target, 11};
    // The default port is left out of the Host header: "cam" for port 80, "cam:8080" otherwise.
    msg.set(bhttp::field::host, o.port == 80 ? o.host : o.key());
    for (const auto& [k, v] : headers) {
        if (!header_text_ok(k, true) || !header_text_ok(v, false))
            co_return failure(HttpStage::request, fmt::format("The request header \"{}\" cannot be sent", k));
        // insert keeps earlier fields of the same name, so a header listed twice is sent twice.
        msg.insert(k, v);
    }
    if (method != HttpMethod::get || !body.empty()) {
        msg.body() = body;
        // Sets Content-Length after the caller's headers, so the computed length replaces one
        // given there. A PUT or POST without a body still announces a length of 0, while a plain
        // GET skips this block.
        msg.prepare_payload();
    }

    // Writing the request and waiting for the head share this bound; time already used for
    // connecting counts against it.
    const auto head_bound = earliest({d.head, d.total});
    for (int attempt = 0;; ++attempt) {
        // Only the first attempt may use the pool. The second opens a fresh connection, for which
        // reused is false, so the loop cannot go round a third time.
        std::unique_ptr<Connection> c = attempt == 0 ? pool->checkout(o.key()) : nullptr;
        if (!c) {
            auto r = co_await connect_to(o, d);
            if (!r) co_return r.error();
            c = std::move(r.value());
        }
        const bool reused = c->reused;

        auto w = co_await bounded(head_bound, bhttp::async_write(c->socket, msg, as_step));
        if (!w) co_return timed_out(HttpStage::send, o, *head_bound);
        if (*w) {
            if (reused && retryable(*w)) continue;
            co_return failure(HttpStage::send, fmt::format("Could not send the request to {}", o.key()), *w);
        }

        auto p = std::make_unique<Parser>();
        // The parser takes a 32-bit limit. Without the clamp a cap of 4294967296 bytes would wrap
        // to 0 and reject every answer.
        p->header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(lim.max_head, UINT32_MAX)));
        // none switches off Beast's built-in body limit, which would otherwise cut off large
        // downloads that have no cap.
        p->body_limit(lim.max_body ? boost::optional<std::uint64_t>(*lim.max_body) : boost::none);
        auto h = co_await bounded(head_bound, bhttp::async_read_header(c->socket, c->buffer, *p, as_step));
        if (!h) co_return timed_out(HttpStage::head, o, *head_bound);
        if (*h) {
            // Bytes in the buffer mean that an answer had begun, so the request is repeated only
            // when none are there. Leaving the iteration closes the old connection.
            if (reused && retryable(*h) && c->buffer.size() == 0) continue;
            // A Content-Length over the cap is caught as soon as the head is in.
            if (*h == bhttp::error::body_limit) co_return body_failure(o, *h, lim.max_body);
            co_return head_failure(o, *h, lim.max_head);
        }

        Exchange ex;
        // Moving the pool out is fine at this point because the loop always ends with this
        // iteration.
        ex.pool = std::move(pool);
        ex.origin = o;
        ex.conn = std::move(c);
        ex.deadlines = d;
        ex.max_body = lim.max_body;
        const auto& res = p->get();
        ex.head.status = static_cast<int>(res.result_int());
        ex.head.reason = std::string(res.reason());
        // Names and values are copied, as the parser that owns them is freed before the caller is
        // done with the head.
        for (const auto& f : res) ex.head.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
        ex.parser = std::move(p);
        co_return std::move(ex);
    }
}

// The rest of the body into one text.
Async<HttpResult<std::string>> read_whole_body(Exchange& ex)
{
    // Only the total limit still applies here; connect and head have served their purpose. The
    // parser continues from the bytes that arrived along with the head.
    auto r = co_await bounded(ex.deadlines.total, bhttp::async_read(ex.conn->socket, ex.conn->buffer, *ex.parser, as_step));
    if (!r) {
        ex.conn.reset();
        co_return timed_out(HttpStage::body, ex.origin, *ex.deadlines.total);
    }
    if (*r) {
        ex.conn.reset();
        co_return body_failure(ex.origin, *r, ex.max_body);
    }
    // The text must be taken out before release(), which destroys the parser holding it.
    std::string body = std::move(ex.parser->get().body());
    ex.release();
    co_return std::move(body);
}

bool is_redirect(int status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

// Follows redirects (when the client allows them) and answers the final exchange.
Async<HttpResult<Exchange>> exchange_following(std::shared_ptr<HttpClient::Impl> pool, HttpRequest& req,
                                               const Deadlines& d, const Limits& lim)
{
    const int allowed = pool->options.max_redirects;
    // URL, method and body are copied because a redirect may change them; the headers are sent
    // unchanged on every hop.
    urls::url url = req.url;
    HttpMethod method = req.method;
    std::string body = req.body;
    for (int hops = 0;; ++hops) {
        auto ex = co_await start_exchange(pool, method, url, req.headers, body, d, lim);
        if (!ex) co_return std::move(ex);
        const auto location = ex->head.header("Location");
        // An answer returned here still has its body unread, whether it is the final one or a
        // redirect the client does not follow. A redirect status without a Location is treated as
        // a final answer.
        if (allowed <= 0 || !is_redirect(ex->head.status) || !location) co_return std::move(ex);
        const std::string where(*location);
        const Origin from = ex->origin;
        // The redirect's own body is read and dropped so the connection can be reused.
        Limits small{lim.max_head, pool->options.default_max_body_bytes};
        ex->max_body = small.max_body;
        ex->parser->body_limit(boost::optional<std::uint64_t>(*small.max_body));
        auto drained = co_await read_whole_body(ex.value());
        if (!drained) co_return drained.error();
        // The first request is hop 0, so a maximum of 2 permits three requests; a third redirect
        // in a row ends in this failure.
        if (hops >= allowed)
            co_return failure(HttpStage::redirect, fmt::format("{} redirected more than {} times", from.key(), allowed));
        auto ref = urls::parse_uri_reference(where);
        urls::url next;
        if (!ref || !urls::resolve(url, *ref, next))
            co_return failure(HttpStage::redirect, fmt::format("{} redirected to an invalid address ({})", from.key(), where));
        auto to = origin_of(next);
        // Hosts are compared in the form origin_of gives them, with the port filled in, so an
        // explicit ":80" equals no port. A target with another scheme, such as https, fails in
        // origin_of and ends here too.
        if (!to || to->host != from.host || to->port != from.port)
            co_return failure(HttpStage::redirect,
                              fmt::format("{} redirected to another host ({}), which is not followed", from.key(), where));
        const int status = ex->head.status;
        // After a 303, and for a POST after 301 or 302, the next request is a GET without a body.
        // A PUT after 301 or 302 and everything after 307 or 308 is repeated as it was.
        if (status == 303 || ((status == 301 || status == 302) && method == HttpMethod::post)) {
            method = HttpMethod::get;
            body.clear();
        }
        next.remove_fragment();
        url = std::move(next);
    }
}

// The request's cap comes first, then the client's, then the built-in default. A streamed body
// skips that last step and stays uncapped, while the head always has a cap.
Limits limits_for(const HttpClientOptions& o, const HttpLimits& r, bool streaming)
{
    Limits l;
    l.max_head = r.max_head_bytes ? *r.max_head_bytes
                                  : (o.limits.max_head_bytes ? *o.limits.max_head_bytes : o.default_max_head_bytes);
    if (r.max_body_bytes) l.max_body = *r.max_body_bytes;
    else if (o.limits.max_body_bytes) l.max_body = *o.limits.max_body_bytes;
    else if (!streaming) l.max_body = o.default_max_body_bytes;
    return l;
}

}  // namespace http_detail

// ---- HttpClient -------------------------------------------------------------------------

HttpClient::HttpClient() : HttpClient(HttpClientOptions{}) {}
HttpClient::HttpClient(HttpClientOptions options) : impl_(std::make_shared<Impl>(std::move(options))) {}
HttpClient::~HttpClient() = default;
HttpClient::HttpClient(const HttpClient&) = default;
HttpClient& HttpClient::operator=(const HttpClient&) = default;
// A moved-from client has no Impl; it may only be destroyed or assigned to.
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;

// The reference is valid as long as some copy of the client, or an exchange in progress, holds the
// Impl.
const HttpClientOptions& HttpClient::options() const { return impl_->options; }

Async<HttpResult<HttpResponse>> HttpClient::send(HttpRequest request) const
{
    // This copy keeps the Impl alive across the waits below, even if the client object is
    // destroyed meanwhile.
    auto pool = impl_;
    const auto d = make_deadlines(pool->options, request.limits);
    const auto lim = limits_for(pool->options, request.limits, false);
    auto ex = co_await exchange_following(pool, request, d, lim);
    if (!ex) co_return ex.error();
    auto body = co_await read_whole_body(ex.value());
    if (!body) co_return body.error();
    HttpResponse out = std::move(ex->head);
    out.body = std::move(body.value());
    co_return std::move(out);
}

// Defined here so that the header needs no Beast types.
struct HttpBodyReader::State {
    Exchange ex;
};

Async<HttpResult<HttpBodyReader>> HttpClient::open(HttpRequest request) const
{
    auto pool = impl_;
    const auto d = make_deadlines(pool->options, request.limits);
    const auto lim = limits_for(pool->options, request.limits, true);
    auto ex = co_await exchange_following(pool, request, d, lim);
    if (!ex) co_return ex.error();
    auto st = std::make_unique<HttpBodyReader::State>();
    st->ex = std::move(ex.value());
    co_return HttpBodyReader(std::move(st));
}

// Counts what is in the pool at this moment, including connections past their idle timeout: those
// are closed only when a checkout comes across them.
std::size_t HttpClient::idle_connections() const
{
    std::lock_guard lk(impl_->m);
    std::size_t n = 0;
    for (const auto& [k, list] : impl_->idle) n += list.size();
    return n;
}

// Connections in use are not in the map, so they are untouched and may enter the pool again
// afterwards.
void HttpClient::close_idle() const
{
    // Declared before the lock, so the sockets are closed after it has been released.
    std::map<std::string, std::vector<std::unique_ptr<Connection>>> dropped;
    std::lock_guard lk(impl_->m);
    dropped.swap(impl_->idle);
}

// ---- HttpBodyReader ---------------------------------------------------------------------

HttpBodyReader::HttpBodyReader() = default;
HttpBodyReader::HttpBodyReader(std::unique_ptr<State> s) : s_(std::move(s)) {}
// The destructor and moves are defaulted here because unique_ptr needs the complete State to
// delete it.
HttpBodyReader::~HttpBodyReader() = default;
HttpBodyReader::HttpBodyReader(HttpBodyReader&&) noexcept = default;
HttpBodyReader& HttpBodyReader::operator=(HttpBodyReader&&) noexcept = default;

const HttpResponse& HttpBodyReader::head() const
{
    // Stands in for a reader that is default-constructed or moved from: status 0, no headers.
    static const HttpResponse none;
    return s_ ? s_->ex.head : none;
}

Async<HttpResult<std::optional<std::string>>> HttpBodyReader::next_piece(std::optional<HttpDuration> limit)
{
    // A missing parser marks a body that has ended or failed. Calls after a failure therefore
    // answer "nothing" as at a normal end, and the caller has to act on the failure when it is
    // first reported.
    if (!s_ || !s_->ex.parser) co_return std::optional<std::string>();
    Exchange& ex = s_->ex;
    for (;;) {
        auto& body = ex.parser->get().body();
        // Checked before is_done(), since the last bytes and the end of the body can arrive in the
        // same read; the other order would lose them.
        if (!body.empty()) {
            std::string piece = std::move(body);
            // A moved-from string has unspecified content, and the parser appends to this one, so
            // it must be emptied explicitly.
            body.clear();
            co_return std::optional<std::string>(std::move(piece));
        }
        if (ex.parser->is_done()) {
            ex.release();
            co_return std::optional<std::string>();
        }
        std::optional<Bound> piece_bound;
        if (limit) piece_bound = Bound{SteadyClock::now() + *limit, *limit, Bound::piece};
        // With 1 s left of the total and a piece limit of 2 s, the total wins and the failure says
        // the answer did not complete, not that it stalled.
        const auto b = earliest({ex.deadlines.total, piece_bound});
        auto r = co_await bounded(b, bhttp::async_read_some(ex.conn->socket, ex.conn->buffer, *ex.parser, as_step));
        if (!r) {
            // The connection is closed, not pooled, because the rest of this answer could still
            // arrive on it. Dropping the parser marks the reader as finished.
            ex.conn.reset();
            ex.parser.reset();
            co_return timed_out(HttpStage::body, ex.origin, *b);
        }
        if (*r) {
            ex.conn.reset();
            ex.parser.reset();
            co_return body_failure(ex.origin, *r, ex.max_body);
        }
    }
}

// Collects only what next_piece has not yet handed out, and gives an empty text at the end of the
// body. No piece limit is set, so only the total limit bounds the waits; on a failure the text
// gathered so far is discarded.
Async<HttpResult<std::string>> HttpBodyReader::read_all()
{
    std::string out;
    for (;;) {
        auto piece = co_await next_piece();
        if (!piece) co_return piece.error();
        if (!piece.value()) co_return std::move(out);
        out += *piece.value();
    }
}

}  // namespace kelmar
