#include "channel/run_loop.hpp"

#include "channel/aw_connection.hpp"
#include "channel/card_record.hpp"
#include "channel/channel_values.hpp"
#include "channel/hcrop_connection.hpp"
#include "channel/onvif_connection.hpp"
#include "channel/visca_poll.hpp"
#include "core/log.hpp"
#include "core/table.hpp"
#include "desk/protocol_kinds.hpp"
#include "transport/osc.hpp"
#include "transport/resolve.hpp"
#include "transport/visca_link.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <mutex>

namespace kelmar {

namespace {

void fail(CameraChannel& channel, std::string detail)
{
    set_channel_status(channel, ChannelStatus::failed, std::move(detail));
}

// The card-record watch goes with the VISCA link: take it out and abort it.
void end_card_record_watch(CameraChannel& channel)
{
    if (auto watch = channel.record_watch_task.take()) watch->abort();
}

void start_card_record_watch(const ChannelPtr& channel, const std::string& host)
{
    // The engine's own watcher, unless a test gave the channel a stand-in.
    CardRecordWatch watch = channel->stand_ins.card_record_watch;
    if (!watch) watch = [](std::string h, ChannelPtr c) { return run_card_record_watch(std::move(c), std::move(h)); };
    // The coroutine keeps its own copy of the callable: a lambda's captures must outlive
    // the task, not this call.
    TaskHandle handle = spawn_task(channel->executor,
                                   [](CardRecordWatch w, std::string h, ChannelPtr c) -> Async<void> {
                                       co_await w(std::move(h), std::move(c));
                                   }(watch, host, channel));
    if (auto previous = channel->record_watch_task.exchange(handle)) previous->abort();
}

// The camera's address. An abort ends the wait for the lookup; one that lands just as the
// answer comes (stopped, or restarted with another camera) must still write nothing, so
// the loop ends here as its next wait would.
Async<Result<SocketAddress>> resolve_for(const ChannelPtr& channel, const std::string& host, std::uint16_t port)
{
    auto address = co_await resolve_camera_host(host, port, channel->stand_ins.resolver);
    if (co_await task_aborted()) throw boost::system::system_error(asio::error::operation_aborted);
    co_return address;
}

// Polls until the link is lost: the full first round at once, then the stagger, then a
// round every 1.8 s (skipped while a stepper runs or the poll is held off), every eighth
// round full.
Async<void> poll_until_lost(const ChannelPtr& channel)
{
    if (!co_await visca_poll_round(channel, false)) co_return;
    publish_channel_state(*channel);
    co_await app_clock().sleep(kViscaPollStagger * static_cast<int>(channel->index));
    std::uint64_t round = 0;
    for (;;) {
        co_await app_clock().sleep(kViscaPollInterval);
        if (channel->shutter_stepper.running() || channel->gain_stepper.running() ||
            poll_holdoff_active(*channel))
            continue;
        const bool quick = round % 8 != 7;
        ++round;
        if (!co_await visca_poll_round(channel, quick)) co_return;
        publish_channel_state(*channel);
    }
}

}  // namespace

Clock::duration next_backoff(Clock::duration current)
{
    return std::min<Clock::duration>(current * 2, kBackoffMax);
}

ViscaCarrierKind visca_carrier_of(ViscaTransport transport)
{
    switch (transport) {
    case ViscaTransport::rawTCP: return ViscaCarrierKind::rawTCP;
    case ViscaTransport::rawUDP: return ViscaCarrierKind::rawUDP;
    case ViscaTransport::encapsulatedUDP: break;
    }
    return ViscaCarrierKind::encapsulatedUDP;
}

ViscaCarrierKind visca_carrier_for(const ChannelConfig& config)
{
    return protocol_kind_row(config.protocol_kind).visca_over_ip_only ? ViscaCarrierKind::encapsulatedUDP
                                                                      : visca_carrier_of(config.visca_transport);
}

Async<bool> run_visca_connection(ChannelPtr channel, ChannelConfig config)
{
    const std::string host(trim_white_space(config.host));
    const std::string cannot_reach = fmt::format("Cannot reach {}", host);

    // Address and socket. Their own error texts are not shown: every failure here reads
    // the same to the operator.
    auto address = co_await resolve_for(channel, host, config.port);
    if (!address) {
        fail(*channel, cannot_reach);
        co_return false;
    }
    auto connected = co_await visca_connect(*address, visca_carrier_for(config));
    if (!connected) {
        fail(*channel, cannot_reach);
        co_return false;
    }
    std::shared_ptr<ViscaLink> link = std::move(connected.value());
    if (const auto deadline = channel->stand_ins.visca_exchange_deadline) link->set_exchange_deadline(*deadline);

    const ProtocolKindRow& kind = protocol_kind_row(config.protocol_kind);
    std::shared_ptr<OscSocket> osc;
    if (kind.osc) {
        auto osc_address = co_await resolve_for(channel, host, kChannelOscPort);
        if (!osc_address) {
            // The resolver's own text (gai_strerror) does not name the camera.
            fail(*channel, fmt::format("cannot resolve {}", host));
            co_return false;
        }
        auto socket = osc_connect(channel->executor, *osc_address);
        if (!socket) {
            fail(*channel, socket.error());
            co_return false;
        }
        osc = std::move(socket.value());
    }

    // The first inquiry decides whether the camera is there; it goes straight over the
    // new link and counts in no diagnostics.
    auto first = visca_completion_payload(
        co_await visca_transport_send(*link, build_visca_inquiry(ViscaInquiry::ExposureMode)));
    if (!first) {
        fail(*channel, first.error().text());
        co_return false;
    }

    channel->visca.connection.set({link, osc});
    channel->visca.inquiry_failures.store(0);
    // A new connection gets a fresh chance at every inquiry the last one gave up on.
    clear_unsupported_inquiries(*channel);
    apply_visca_reply(*channel, ViscaInquiry::ExposureMode, first.value(), false);
    set_channel_status(*channel, ChannelStatus::online, "");
    if (kind.http_api) start_card_record_watch(channel, host);

    co_await poll_until_lost(channel);

    // Lost: 45 inquiries failed in a row.
    end_card_record_watch(*channel);
    channel->with_state([](ChannelState& s) {
        s.record_seconds = 0;
        s.card.reset();
    });
    channel->visca.connection.with([&](CameraChannel::Visca::Connection& c) {
        if (c.link == link) c = {};
    });
    fail(*channel, "No reply");
    co_return true;
}

namespace {

struct ConnectionRow {
    CameraConnection connection;
    ChannelConnectionFn connect;
};

// One row per connection of the kinds' table, in the order of their numbers.
constexpr std::array<ConnectionRow, kCameraConnectionCount> kConnections{{
    {CameraConnection::visca, run_visca_connection},
    {CameraConnection::aw, aw_poll},
    {CameraConnection::onvif, run_onvif_connection},
    {CameraConnection::hcrop, run_hcrop_connection},
}};

constexpr bool connects(const ConnectionRow& r) { return r.connect != nullptr; }
static_assert(rows_in_enum_order<&ConnectionRow::connection>(kConnections, connects),
              "every camera connection needs its row in kConnections, in order");

}  // namespace

ChannelConnectionFn channel_connection_for(ProtocolKind kind)
{
    return kConnections.at(static_cast<std::size_t>(protocol_kind_row(kind).connection)).connect;
}

Async<void> channel_run_loop(ChannelPtr channel)
{
    Clock::duration backoff = kBackoffFirst;
    for (;;) {
        set_channel_status(*channel, ChannelStatus::connecting, "");
        const ChannelConfig config = clone_channel_config(*channel);
        bool reached_online;
        if (const auto stand_in = channel->stand_ins.connections.find(config.protocol_kind);
            stand_in != channel->stand_ins.connections.end() && stand_in->second)
            reached_online = co_await stand_in->second(channel, config);
        else
            reached_online = co_await channel_connection_for(config.protocol_kind)(channel, config);
        if (reached_online) backoff = kBackoffFirst;
        co_await app_clock().sleep(backoff);
        backoff = next_backoff(backoff);
    }
}

}  // namespace kelmar
