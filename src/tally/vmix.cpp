#include "tally/vmix.hpp"

#include "core/clock.hpp"
#include "core/line_reader.hpp"
#include "core/tcp_keepalive.hpp"
#include "core/text.hpp"
#include "core/timeout.hpp"
#include "transport/tcp_connect.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <chrono>

namespace kelmar {

namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;

constexpr auto kConnectLimit = 5s;

}  // namespace

Async<std::optional<std::string>> vmix_connection(std::string host, std::uint16_t port, TallyHubRef hub,
                                                  std::uint64_t generation)
{
    auto connected = co_await connect_tcp(host, port, SteadyClock::now() + app_clock().real(kConnectLimit));
    if (!connected) co_return connected.error().timed_out ? "connection timed out" : connected.error().text;
    auto sock = std::move(connected).value();

    error_code ignored;
    sock.set_option(tcp::no_delay(true), ignored);
    set_tcp_keepalive(sock);
    set_tally_status(hub, generation, "vMix connected");
    auto [wec, wrote] = co_await asio::async_write(sock, asio::buffer(kVmixSubscribe), asio::as_tuple(asio::use_awaitable));
    if (wec) co_return wec.message();
    if (wrote == 0) co_return "the subscription was not sent";

    std::array<char, kVmixReadBytes> buf{};
    std::string pending;
    for (;;) {
        auto [rec, n] = co_await sock.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        if (rec == asio::error::eof) co_return std::nullopt;
        if (rec) co_return rec.message();
        for (const auto& line : vmix_take_lines(pending, std::string_view(buf.data(), n)))
            if (auto states = vmix_parse_tally_line(line)) set_tally_states(hub, generation, std::move(*states));
    }
}


std::vector<std::string> vmix_take_lines(std::string& pending, std::string_view arrived)
{
    constexpr LineRules rules{LineRules::End::crlf, LineRules::Overlong::drop, LineRules::Text::utf8_lossy};
    LineReader reader(kVmixPendingLimit, rules, std::move(pending));
    reader.feed(arrived);
    std::vector<std::string> lines;
    while (auto line = reader.next_line()) lines.push_back(std::move(*line));
    pending = reader.take_held();
    return lines;
}

std::optional<TallyStates> vmix_parse_tally_line(std::string_view line)
{
    std::vector<std::string_view> words;
    for (std::size_t i = 0; i < line.size() && words.size() < 3;) {
        const auto space = line.find(' ', i);
        const auto end = space == std::string_view::npos ? line.size() : space;
        if (end > i) words.push_back(line.substr(i, end - i));
        i = end + 1;
    }
    if (words.size() < 3 || words[0] != "TALLY" || words[1] != "OK") return std::nullopt;
    TallyStates states;
    std::string_view chars = words[2];
    for (std::size_t input = 1; !chars.empty(); ++input) {
        // Whole characters: the line is valid UTF-8 here, anything else counts as one byte.
        const int len = utf8_sequence_length(chars);
        const std::size_t step = len > 0 ? static_cast<std::size_t>(len) : 1;
        const auto c = chars.substr(0, step);
        states[std::to_string(input)] = c == "1" ? TallyState::program : c == "2" ? TallyState::preview : TallyState::off;
        chars.remove_prefix(step);
    }
    return states;
}

}  // namespace kelmar
