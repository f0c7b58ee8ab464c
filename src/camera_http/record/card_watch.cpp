#include "camera_http/record/card_watch.hpp"

#include "camera_http/record/camera_socket.hpp"

#include <memory>
#include <utility>

namespace kelmar {

namespace {

Async<void> read_card(const std::string& host, const CardWatchTarget& target)
{
    auto op = read_card_info(host);
    auto card = co_await std::move(op);
    if (card && target.card_read) target.card_read(*card);
}

Async<void> take_messages(CameraWebSocket& socket, const std::string& host, const CardWatchTarget& target,
                          const CardWatchTimes& times)
{
    auto last_card_read = app_clock().now();
    for (;;) {
        auto text = co_await socket.next_message();
        if (!text) co_return;
        const auto message = parse_record_message(*text);
        if (!message) continue;
        if (target.message) target.message(*message);
        if (app_clock().now() - last_card_read >= times.card_interval) {
            last_card_read = app_clock().now();
            co_await read_card(host, target);
        }
    }
}

}  // namespace

Async<void> watch_card_recording(std::string host, CardWatchTarget target, CardWatchTimes times)
{
    for (;;) {
        co_await read_card(host, target);
        {
            auto connect = CameraWebSocket::connect(host, times.connect_limit, app_clock().real(times.idle_limit));
            auto socket = co_await std::move(connect);
            if (socket) co_await take_messages(**socket, host, target, times);
        }
        co_await app_clock().sleep(times.retry_wait);
    }
}

}  // namespace kelmar
