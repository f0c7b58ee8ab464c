#include "tally/tarvo.hpp"

#include "core/clock.hpp"
#include "core/line_reader.hpp"
#include "core/strict_json.hpp"
#include "core/sync.hpp"
#include "core/tcp_keepalive.hpp"
#include "core/timeout.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>
#include <climits>
#include <set>
#include <chrono>
#include <variant>

namespace kelmar {

namespace {

using namespace std::chrono_literals;
using tcp = asio::ip::tcp;
using json = nlohmann::json;

constexpr std::string_view kServiceSuffix = "_tarvotally._tcp.local.";
constexpr auto kConnectLimit = 5s;
constexpr auto kRetryPause = 3s;

// What the task waits for: the browser, the connection's reader and the retry timer.
struct BrowserStopped {};
struct ReadData {
    std::uint64_t connection;
    std::string bytes;
};
struct ReadEnded {
    std::uint64_t connection;
    std::optional<std::string> error;  // none: the switcher closed it
};
struct DeadlineReached {
    std::uint64_t deadline;
};
using Input = std::variant<MdnsEvent, BrowserStopped, ReadData, ReadEnded, DeadlineReached>;
using InputQueue = UnboundedQueue<Input>;

// The reader and timer tasks end with the client.
struct SubTasks {
    TaskHandle reader;
    TaskHandle timer;
    ~SubTasks()
    {
        reader.abort();
        timer.abort();
    }
};

// Reads one chunk at a time: the next read starts only once the task has taken the last
// chunk (`taken`), so a switcher that sends faster than the task handles its lines is held
// back by TCP instead of filling the queue.
Async<void> read_connection(std::shared_ptr<tcp::socket> sock, std::shared_ptr<InputQueue> q, std::uint64_t id,
                            std::shared_ptr<Notify> taken)
{
    std::array<char, kTarvoReadBytes> buf{};
    for (;;) {
        auto [ec, n] = co_await sock->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        if (ec == asio::error::operation_aborted) co_return;
        if (ec == asio::error::eof) {
            q->push(ReadEnded{id, std::nullopt});
            co_return;
        }
        if (ec) {
            q->push(ReadEnded{id, ec.message()});
            co_return;
        }
        q->push(ReadData{id, std::string(buf.data(), n)});
        co_await taken->wait();
    }
}

Async<void> wake_at_deadline(std::shared_ptr<InputQueue> q, std::uint64_t id)
{
    co_await app_clock().sleep(kRetryPause);
    q->push(DeadlineReached{id});
}

// Tries the addresses in order, each for 5 seconds.
Async<Result<std::shared_ptr<tcp::socket>>> tarvo_connect(const std::vector<asio::ip::address>& addresses,
                                                          std::uint16_t port)
{
    std::string error = "no address";
    const auto ex = co_await asio::this_coro::executor;
    for (const auto& address : addresses) {
        auto sock = std::make_shared<tcp::socket>(ex);
        auto done = co_await with_timeout(sock->async_connect(tcp::endpoint(address, port), asio::as_tuple(asio::use_awaitable)),
                                          app_clock().real(kConnectLimit));
        if (!done) {
            error = "connection timed out";
            continue;
        }
        if (auto [ec] = *done; ec) {
            error = ec.message();
            continue;
        }
        error_code ignored;
        sock->set_option(tcp::no_delay(true), ignored);
        set_tcp_keepalive(*sock);
        co_return sock;
    }
    co_return make_error(error);
}

bool signed_64(const JsonValue& v)
{
    return v.type() == JsonValue::Type::signed_integer ||
           (v.type() == JsonValue::Type::unsigned_integer && v.unsigned_value() <= std::uint64_t(INT64_MAX));
}

bool has_repeated_key(const JsonValue& v)
{
    std::set<std::string_view> keys;
    for (const auto& m : v.members())
        if (!keys.insert(m.key).second) return true;
    return false;
}

bool blank(std::string_view line)
{
    return line.find_first_not_of(" \t\r\n\f") == std::string_view::npos;
}

std::optional<std::vector<std::string>> text_list(const JsonValue& v)
{
    if (!v.is_array()) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& e : v.elements()) {
        if (!e.is_string()) return std::nullopt;
        out.push_back(e.string_value());
    }
    return out;
}

// One discovery session: the browser's findings, the connection to the chosen switcher
// and its retry timer, all taken from one queue by one task.
class TarvoSession {
public:
    TarvoSession(Executor ex, std::optional<std::string> preferred, TallyHubRef hub, std::uint64_t generation)
        : ex_(std::move(ex)), preferred_(std::move(preferred)), hub_(std::move(hub)), generation_(generation)
    {
    }

    // Until the browser fails or stops: answers why.
    Async<std::string> run(const MdnsBrowse& browse)
    {
        auto browser = browse(std::string(kTarvoServiceType),
                              MdnsCallbacks{[q = q_](MdnsEvent e) { q->push(std::move(e)); }, [q = q_] { q->push(BrowserStopped{}); }});
        if (!browser) co_return browser.error();
        set_tally_status(hub_, generation_, "Looking for Tarvo\u2026");
        std::optional<std::string> failure;
        while (!failure) {
            auto input = co_await q_->pop();
            if (!input) break;
            failure = co_await take(std::move(*input));
        }
        tasks_.reader.abort();
        tasks_.timer.abort();
        co_return failure.value_or(std::string());
    }

private:
    // One input; answers why the session ends when it does.
    Async<std::optional<std::string>> take(Input input)
    {
        if (auto* e = std::get_if<MdnsEvent>(&input)) {
            if (found(std::move(*e))) co_await connect_if_idle();
        } else if (std::holds_alternative<BrowserStopped>(input)) {
            co_return "stopped (receiving on a closed channel)";
        } else if (auto* d = std::get_if<ReadData>(&input)) {
            read(*d);
        } else if (auto* end = std::get_if<ReadEnded>(&input)) {
            read_ended(*end);
        } else if (auto* t = std::get_if<DeadlineReached>(&input)) {
            co_await deadline_reached(*t);
        }
        co_return std::nullopt;
    }

    // The map after a browser event; true when it changed (the page is told the names).
    bool found(MdnsEvent e)
    {
        const auto name = tarvo_instance_name(e.full_name);
        bool changed = false;
        if (e.kind == MdnsEvent::Kind::found) {
            changed = map_.try_emplace(name).second;
        } else if (e.kind == MdnsEvent::Kind::resolved) {
            map_[name] = TarvoEntry{true, std::move(e.addresses), e.port};
            changed = true;
        } else {
            changed = map_.erase(name) > 0;
        }
        if (!changed) return false;
        std::vector<std::string> names;
        for (const auto& [n, entry] : map_) names.push_back(n);
        set_discovered_tarvo(hub_, generation_, std::move(names));
        return true;
    }

    // Neither connected nor waiting to retry: connects to the switcher of choice, if any.
    Async<void> connect_if_idle()
    {
        if (conn_ || deadline_) co_return;
        auto chosen = choose_tarvo_address(preferred_, map_);
        if (!chosen) {
            set_tally_status(hub_, generation_, "Looking for Tarvo\u2026");
            co_return;
        }
        set_tally_status(hub_, generation_, "Tarvo found \u2014 connecting\u2026");
        co_await connect(std::move(chosen->first), chosen->second);
    }

    void read(const ReadData& d)
    {
        if (!conn_ || d.connection != conn_id_) return;
        for (const auto& line : tarvo_take_lines(pending_, d.bytes))
            if (auto states = tarvo_parse_update(line)) set_tally_states(hub_, generation_, std::move(*states));
        conn_taken_->notify_one();
    }

    void read_ended(const ReadEnded& end)
    {
        if (!conn_ || end.connection != conn_id_) return;
        if (end.error) set_tally_error_status(hub_, generation_, fmt::format("Tarvo: {}", *end.error));
        drop_connection();
    }

    Async<void> deadline_reached(const DeadlineReached& t)
    {
        if (!deadline_ || t.deadline != *deadline_) co_return;
        deadline_.reset();
        auto chosen = choose_tarvo_address(preferred_, map_);
        if (!chosen) {
            set_tally_status(hub_, generation_, "Looking for Tarvo\u2026");
            co_return;
        }
        co_await connect(std::move(chosen->first), chosen->second);
    }

    Async<void> connect(std::vector<asio::ip::address> addresses, std::uint16_t port)
    {
        auto opened = co_await tarvo_connect(addresses, port);
        if (!opened) {
            set_tally_error_status(hub_, generation_, fmt::format("Tarvo: {}", opened.error()));
            drop_connection();
            co_return;
        }
        set_tally_status(hub_, generation_, "Tarvo connected");
        conn_ = std::move(*opened);
        conn_taken_ = std::make_shared<Notify>();
        tasks_.reader = spawn_task(ex_, read_connection(conn_, q_, ++conn_id_, conn_taken_));
    }

    // Closes the connection (if any), clears the states and starts the retry timer.
    void drop_connection()
    {
        tasks_.reader.abort();
        if (conn_) {
            error_code ignored;
            conn_->close(ignored);
        }
        conn_.reset();
        conn_taken_.reset();
        pending_.clear();
        set_tally_states(hub_, generation_, {});
        deadline_ = ++deadline_id_;
        tasks_.timer = spawn_task(ex_, wake_at_deadline(q_, *deadline_));
    }

    Executor ex_;
    std::optional<std::string> preferred_;
    TallyHubRef hub_;
    std::uint64_t generation_;
    std::shared_ptr<InputQueue> q_ = std::make_shared<InputQueue>();
    SubTasks tasks_;
    TarvoMap map_;
    std::shared_ptr<tcp::socket> conn_;
    std::shared_ptr<Notify> conn_taken_;
    std::uint64_t conn_id_ = 0;
    std::optional<std::uint64_t> deadline_;
    std::uint64_t deadline_id_ = 0;
    std::string pending_;
};

}  // namespace

std::string tarvo_instance_name(std::string_view full)
{
    if (full.size() < kServiceSuffix.size() || full.substr(full.size() - kServiceSuffix.size()) != kServiceSuffix)
        return std::string(full);
    full.remove_suffix(kServiceSuffix.size());
    while (!full.empty() && full.back() == '.') full.remove_suffix(1);
    return std::string(full);
}

std::optional<std::pair<std::vector<asio::ip::address>, std::uint16_t>> choose_tarvo_address(
    const std::optional<std::string>& preferred, const TarvoMap& map)
{
    if (preferred)
        if (auto it = map.find(*preferred); it != map.end() && it->second.resolved)
            return std::make_pair(it->second.addresses, it->second.port);
    for (const auto& [name, entry] : map)
        if (entry.resolved) return std::make_pair(entry.addresses, entry.port);
    return std::nullopt;
}

std::optional<TallyStates> tarvo_parse_update(std::string_view line)
{
    auto parsed = parse_json(line);
    if (!parsed) return std::nullopt;
    const JsonValue& v = *parsed;
    std::optional<std::vector<std::string>> program, preview, inputs;
    if (v.is_object()) {
        const JsonValue* p = v.find("program");
        const JsonValue* r = v.find("preview");
        const JsonValue* i = v.find("inputs");
        const JsonValue* ver = v.find("v");
        if (!p || !r || !i || has_repeated_key(v)) return std::nullopt;
        if (ver && !signed_64(*ver)) return std::nullopt;
        program = text_list(*p);
        preview = text_list(*r);
        inputs = text_list(*i);
    } else if (v.is_array() && v.elements().size() == 4) {
        const auto& e = v.elements();
        if (!signed_64(e[0])) return std::nullopt;
        program = text_list(e[1]);
        preview = text_list(e[2]);
        inputs = text_list(e[3]);
    } else {
        return std::nullopt;
    }
    if (!program || !preview || !inputs) return std::nullopt;
    TallyStates states;
    for (const auto& n : *inputs) states[n] = TallyState::off;
    for (const auto& n : *preview) states[n] = TallyState::preview;
    for (const auto& n : *program) states[n] = TallyState::program;
    return states;
}

std::vector<std::string> tarvo_take_lines(std::string& pending, std::string_view arrived)
{
    constexpr LineRules rules{LineRules::End::lf, LineRules::Overlong::drop, LineRules::Text::bytes};
    LineReader reader(kTarvoPendingLimit, rules, std::move(pending));
    reader.feed(arrived);
    std::vector<std::string> lines;
    while (auto line = reader.next_line())
        if (!blank(*line)) lines.push_back(std::move(*line));
    pending = reader.take_held();
    return lines;
}

Async<std::optional<std::string>> tarvo_discovery(std::optional<std::string> preferred, TallyHubRef hub,
                                                   std::uint64_t generation, MdnsBrowse browse)
{
    std::string failure;
    {
        TarvoSession session(co_await asio::this_coro::executor, std::move(preferred), hub, generation);
        failure = co_await session.run(browse);
    }
    // The browser is shut down here, with the session.
    co_return std::move(failure);
}

Async<void> tarvo_tally_client(std::optional<std::string> preferred, TallyHubRef hub, std::uint64_t generation,
                               MdnsBrowse browse)
{
    TallyAttempt attempt = [=] { return tarvo_discovery(preferred, hub, generation, browse); };
    return run_tally_attempts(TallyKind::tarvo, std::move(attempt), std::move(hub), generation);
}

}  // namespace kelmar
