// Camera commands: `act` (one camera action) and the camera-state store and recall.
#include "app/app_state.hpp"
#include "app/commands.hpp"
#include "app/desk_scope.hpp"
#include "channel/executor.hpp"
#include "desk/desk_json.hpp"
#include "desk/kind_features.hpp"
#include "operations/camera_state_ops.hpp"
#include "operations/channel_act.hpp"

namespace kelmar {

// The `action` argument of `act`: the object form {"type", "value"} (in either order) or
// the array form [type, value].
Action parse_action(const JsonValue& v) { return JsonRead<Action>::read(v); }

namespace {

// The action is read before the index is checked, so a bad action is reported even for
// an index of 8 or more.
Async<CommandAnswer> act(CommandContext c, std::shared_ptr<TicketLine::Ticket> motion_turn)
{
    auto index = c.args.index();
    Action action = c.args.get_with("action", parse_action);
    if (auto e = check_channel_index(*c.state, index)) co_return make_error(*e);
    auto scope = desk_scope(*c.state);
    TicketLine::Ticket turn = motion_turn ? std::move(*motion_turn) : TicketLine::Ticket{};
    co_await act_on_channel(scope, index, std::move(action), std::move(turn));
    co_return null_answer();
}

// As the call arrives: a drive or stop takes its channel's motion ticket now, so that for
// one channel the order the page sent them in is the order they reach the camera, however
// the tasks are scheduled. Reading errors are left to the body.
TaskBody act_on_arrival(CommandContext c)
{
    std::shared_ptr<TicketLine::Ticket> motion_turn;
    try {
        const auto index = c.args.index();
        const Action action = c.args.get_with("action", parse_action);
        if (index < c.state->channels.size() && is_motion_action(action.kind))
            motion_turn = std::make_shared<TicketLine::Ticket>(c.state->channels[index]->motion_order.take());
    } catch (const ArgumentError&) {
    }
    return [motion_turn](CommandContext c) { return act(c, motion_turn); };
}

Async<CommandAnswer> store_camera_state(CommandContext c)
{
    auto scope = desk_scope(*c.state);
    Result<Desk> desk = co_await capture_camera_state(scope);
    if (!desk) co_return make_error(std::string(desk.error()));
    co_return desk_for_page_json(*desk);
}

Async<CommandAnswer> recall_camera_state(CommandContext c)
{
    auto scope = desk_scope(*c.state);
    Result<CameraRecallReport> report = co_await recall_stored_camera_state(scope);
    if (!report) co_return make_error(std::string(report.error()));
    co_return camera_recall_report_to_json(*report);
}

}  // namespace

void register_act_commands(CommandTable& t)
{
    t.add_arriving_task("act", act_on_arrival);
    t.add_task("store_camera_state", store_camera_state);
    t.add_task("recall_camera_state", recall_camera_state);
}

}  // namespace kelmar
