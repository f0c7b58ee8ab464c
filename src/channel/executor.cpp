#include "channel/executor.hpp"

#include "channel/action_paths.hpp"
#include "channel/command_path.hpp"
#include "channel/hcrop_action.hpp"
#include "channel/executor_rows.hpp"
#include "transport/onvif.hpp"

#include <array>
#include <stdexcept>

namespace kelmar {

namespace {

std::array<const ActionRow*, kActionKindCount> build_row_index()
{
    std::array<const ActionRow*, kActionKindCount> index{};
    for (auto rows : {exposure_picture_rows(), motion_tracking_rows()})
        for (const auto& row : rows) index.at(static_cast<std::size_t>(row.kind)) = &row;
    for (const auto* row : index)
        if (!row) throw std::logic_error("the executor's row table misses an action kind");
    return index;
}

void finish(CameraChannel& channel, RowEnd end)
{
    if (end == RowEnd::publish) publish_channel_state(channel);
}

Async<void> run_row(const ActionRow& row, ChannelPtr channel, const Action& action)
{
    {
        auto slot = co_await channel->hcrop.session.lock();
        if (auto session = *slot) {
            co_await hcrop_apply_action(channel, session, action);
            co_return;
        }
    }
    if (row.whole) {
        co_await row.whole(channel, action);
        co_return;
    }
    const auto kind = clone_channel_config(*channel).protocol_kind;
    if (row.kind_test && !row.kind_test(kind)) co_return;
    if (row.write_first) row.write_first(*channel, action, kind);

    if (row.onvif) {
        // Held through the request, the outcome and the publish: ONVIF actions of one
        // channel run one at a time and the session stays in place meanwhile.
        auto slot = co_await channel->onvif.session.lock();
        if (auto session = *slot) {
            const RowEnd end = co_await row.onvif(channel, *session, action);
            if (end != RowEnd::not_used) {
                finish(*channel, end);
                co_return;
            }
        }
    }
    if (row.aw) {
        if (auto client = clone_aw_client(*channel)) {
            const RowEnd end = co_await row.aw(channel, client, action);
            if (end != RowEnd::not_used) {
                finish(*channel, end);
                co_return;
            }
        }
    }
    if (row.visca) {
        const RowEnd end = co_await row.visca(channel, action, kind);
        finish(*channel, end);
        co_return;
    }
    const auto& cell = row.visca_command;
    if (!cell.build) co_return;
    if (cell.applies && !cell.applies(kind)) co_return;
    if (cell.write_after_test) cell.write_after_test(*channel, action, kind);
    auto packet = cell.build(action, kind, snapshot_channel_state(*channel));
    co_await send_visca_action_packet(channel, std::move(packet), cell.read_back);
    publish_channel_state(*channel);
}

}  // namespace

const ActionRow& action_row(ActionKind kind)
{
    static const auto index = build_row_index();
    return *index.at(static_cast<std::size_t>(kind));
}

bool is_motion_action(ActionKind kind)
{
    return kind == ActionKind::zoomDrive || kind == ActionKind::focusDrive || kind == ActionKind::drivePanTilt;
}

Async<void> send_visca_action_packet(ChannelPtr channel, ViscaBytes packet, std::optional<ViscaInquiry> read_back)
{
    std::vector<ViscaBytes> packets;
    packets.push_back(std::move(packet));
    co_await send_visca_command(std::move(channel), std::move(packets), read_back);
}

Async<void> run_channel_action(ChannelPtr channel, Action action, TicketLine::Ticket motion_turn)
{
    // A drive and its stop could otherwise pass each other on the way to the camera (a
    // stop overtaken by its start leaves the camera moving): the motion actions of one
    // channel take turns in ticket order. A caller without a ticket takes one here,
    // before this task first waits; the turn ends when this action has finished.
    if (is_motion_action(action.kind)) {
        if (!motion_turn.valid()) motion_turn = channel->motion_order.take();
        co_await motion_turn.wait_turn();
    } else {
        motion_turn.finish();
    }
    co_await run_row(action_row(action.kind), channel, action);
}

}  // namespace kelmar
