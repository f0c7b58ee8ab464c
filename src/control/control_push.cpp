#include "control/control_push.hpp"

#include "control/control_messages.hpp"

namespace kelmar {

namespace {

// Sends `text` unless it equals the cached one; the cache takes it either way (a text
// sent with nobody listening is not sent again: a client that comes later is greeted).
bool send_if_changed(ControlServer& server, std::string& cached, std::string text)
{
    std::lock_guard lk(server.push_cache.m);
    if (cached == text) return false;
    cached = text;
    server.push_broadcast.send(std::move(text));
    return true;
}

}  // namespace

Async<std::size_t> push_changes_once(const ControlScope& scope, ControlServer& server, const DeskChanges& changes)
{
    std::size_t sent = 0;
    for (std::size_t i = 0; i < changes.channels.size() && i < scope.desk.channels.size(); ++i) {
        if (!changes.channels.test(i)) continue;
        auto text = channel_message_to_json(co_await build_channel_message(scope, i));
        if (send_if_changed(server, server.push_cache.channels[i], std::move(text))) ++sent;
    }
    if (changes.desk) {
        auto text = control_json_text(co_await build_desk_message(scope));
        if (send_if_changed(server, server.push_cache.desk, std::move(text))) ++sent;
    }
    co_return sent;
}

Async<void> push_desk_changes(ControlScope scope, std::shared_ptr<ControlServer> server)
{
    for (;;) {
        auto changes = co_await server->notices->take();
        if (!changes) co_return;
        co_await push_changes_once(scope, *server, *changes);
    }
}

}  // namespace kelmar
