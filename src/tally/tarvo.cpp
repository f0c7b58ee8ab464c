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
constexpr auto kDiscoveryPause = 5s;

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

Async<void> tarvo_tally_client(std::optional<std::string> preferred, TallyHubRef hub, std::uint64_t generation,
                               MdnsBrowse browse)
{
    const auto ex = co_await asio::this_coro::executor;
    for (;;) {
        auto q = std::make_shared<InputQueue>();
        SubTasks tasks;
        std::string failure;
        {
            auto browser = browse(std::string(kTarvoServiceType),
                                  MdnsCallbacks{[q](MdnsEvent e) { q->push(std::move(e)); }, [q] { q->push(BrowserStopped{}); }});
            if (!browser) {
                failure = browser.error();
            } else {
                TarvoMap map;
                std::shared_ptr<tcp::socket> conn;
                std::shared_ptr<Notify> conn_taken;
                std::uint64_t conn_id = 0;
                std::optional<std::uint64_t> deadline;
                std::uint64_t deadline_id = 0;
                std::string pending;
                set_tally_status(hub, generation, "Looking for Tarvo\u2026");

                auto drop_connection = [&] {
                    tasks.reader.abort();
                    if (conn) {
                        error_code ignored;
                        conn->close(ignored);
                    }
                    conn.reset();
                    conn_taken.reset();
                    pending.clear();
                    set_tally_states(hub, generation, {});
                    deadline = ++deadline_id;
                    tasks.timer = spawn_task(ex, wake_at_deadline(q, *deadline));
                };
                auto connect = [&](std::vector<asio::ip::address> addresses, std::uint16_t port) -> Async<void> {
                    auto opened = co_await tarvo_connect(addresses, port);
                    if (!opened) {
                        set_tally_error_status(hub, generation, fmt::format("Tarvo: {}", opened.error()));
                        drop_connection();
                        co_return;
                    }
                    set_tally_status(hub, generation, "Tarvo connected");
                    conn = std::move(*opened);
                    conn_taken = std::make_shared<Notify>();
                    tasks.reader = spawn_task(ex, read_connection(conn, q, ++conn_id, conn_taken));
                };

                for (bool running = true; running;) {
                    auto input = co_await q->pop();
                    if (!input) break;
                    if (auto* e = std::get_if<MdnsEvent>(&*input)) {
                        const auto name = tarvo_instance_name(e->full_name);
                        bool changed = false;
                        if (e->kind == MdnsEvent::Kind::found) {
                            changed = map.try_emplace(name).second;
                        } else if (e->kind == MdnsEvent::Kind::resolved) {
                            map[name] = TarvoEntry{true, std::move(e->addresses), e->port};
                            changed = true;
                        } else {
                            changed = map.erase(name) > 0;
                        }
                        if (!changed) continue;
                        std::vector<std::string> names;
                        for (const auto& [n, entry] : map) names.push_back(n);
                        set_discovered_tarvo(hub, generation, std::move(names));
                        if (conn || deadline) continue;
                        auto chosen = choose_tarvo_address(preferred, map);
                        if (!chosen) {
                            set_tally_status(hub, generation, "Looking for Tarvo\u2026");
                            continue;
                        }
                        set_tally_status(hub, generation, "Tarvo found \u2014 connecting\u2026");
                        co_await connect(std::move(chosen->first), chosen->second);
                    } else if (std::holds_alternative<BrowserStopped>(*input)) {
                        failure = "stopped (receiving on a closed channel)";
                        running = false;
                    } else if (auto* d = std::get_if<ReadData>(&*input)) {
                        if (!conn || d->connection != conn_id) continue;
                        for (const auto& line : tarvo_take_lines(pending, d->bytes))
                            if (auto states = tarvo_parse_update(line)) set_tally_states(hub, generation, std::move(*states));
                        conn_taken->notify_one();
                    } else if (auto* end = std::get_if<ReadEnded>(&*input)) {
                        if (!conn || end->connection != conn_id) continue;
                        if (end->error) set_tally_error_status(hub, generation, fmt::format("Tarvo: {}", *end->error));
                        drop_connection();
                    } else if (auto* t = std::get_if<DeadlineReached>(&*input)) {
                        if (!deadline || t->deadline != *deadline) continue;
                        deadline.reset();
                        auto chosen = choose_tarvo_address(preferred, map);
                        if (!chosen) {
                            set_tally_status(hub, generation, "Looking for Tarvo\u2026");
                            continue;
                        }
                        co_await connect(std::move(chosen->first), chosen->second);
                    }
                }
                tasks.reader.abort();
                tasks.timer.abort();
            }
        }
        // The browser is shut down here (it went out of scope above).
        set_tally_error_status(hub, generation, fmt::format("Tarvo discovery: {}", failure));
        co_await app_clock().sleep(kDiscoveryPause);
    }
}

}  // namespace kelmar
