// The NDI view's commands: the page opens its frame channel and hands its id to
// `ndi_start`, keeps the pictures coming with `ndi_alive`, reports its layout and focus
// peaking, and ends the view with `ndi_stop`.
#include "app/app_state.hpp"
#include "app/commands.hpp"
#include "ndi/monitor.hpp"

namespace kelmar {

namespace {

// The shell's binary channel as the NDI side sends on it.
class ShellFrameSink final : public PageFrameSink {
public:
    explicit ShellFrameSink(std::shared_ptr<BinaryChannel> channel) : channel_(std::move(channel)) {}
    bool send(std::span<const std::uint8_t> message) override { return channel_->send(message); }

private:
    std::shared_ptr<BinaryChannel> channel_;
};

Async<CommandAnswer> ndi_start_command(CommandContext c, std::uint64_t turn)
{
    const std::string id = c.args.text("onFrame");
    auto channel = c.app.page_channel(id);
    if (!channel) co_return make_error("The page's frame channel could not be opened.");
    // No temporaries inside a co_await expression: g++ 12 may destroy them twice.
    Async<Result<void>> starting = ndi_start(c.state->ndi, std::make_shared<ShellFrameSink>(std::move(channel)),
                                             c.state->selected.load(), c.app.runtime().blocking_pool(),
                                             c.app.runtime().executor(), start_worker_thread, turn);
    Result<void> started = co_await std::move(starting);
    if (!started) co_return make_error(started.error());
    co_return null_answer();
}

// Starts and stops of the view take their turn as they arrive: their tasks may run in any
// order, and the later call must win (a stop while the first start still loads the
// runtime, a start right after a stop).
TaskBody on_arrival(std::function<Async<CommandAnswer>(CommandContext, std::uint64_t)> body, CommandContext c)
{
    const std::uint64_t turn = ndi_view_turn(*c.state->ndi);
    return [body = std::move(body), turn](CommandContext c) { return body(c, turn); };
}

}  // namespace

void register_ndi_view_commands(CommandTable& t)
{
    t.add_arriving_task("ndi_start", [](CommandContext c) { return on_arrival(ndi_start_command, c); });
    t.add_task("ndi_alive", [](CommandContext c) -> Async<CommandAnswer> {
        ndi_alive(*c.state->ndi);
        co_return null_answer();
    });
    t.add_task("ndi_set_peaking", [](CommandContext c) -> Async<CommandAnswer> {
        ndi_set_peaking(*c.state->ndi, c.args.get<std::uint8_t>("level"));
        co_return null_answer();
    });
    t.add_task("ndi_set_layout", [](CommandContext c) -> Async<CommandAnswer> {
        ndi_set_layout(*c.state->ndi, c.args.get<std::uint8_t>("layout"));
        co_return null_answer();
    });
    t.add_arriving_task("ndi_stop", [](CommandContext c) {
        return on_arrival(
            [](CommandContext c, std::uint64_t turn) -> Async<CommandAnswer> {
                ndi_stop(*c.state->ndi, turn);
                co_return null_answer();
            },
            c);
    });
}

}  // namespace kelmar
