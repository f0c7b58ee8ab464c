// The three carriers of a ViscaLink. Internal to the transport: callers use
// visca_exchange and the functions of visca_link.hpp.
#pragma once

#include "transport/visca_link.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace kelmar {

// The outcome of one socket operation raced against the exchange's deadline.
struct ViscaIoOutcome {
    bool timed_out = false;
    error_code ec;
    std::size_t bytes = 0;
};

// Throws operation_aborted when the calling task has been aborted: the races below
// swallow the cancellation into an error code, and an abort must not look like a
// camera that did not answer.
Async<void> visca_throw_if_aborted();

// Races `op` (an operation completing with error_code and a size, as_tuple) against
// `deadline`, which stays armed for the whole exchange.
template <class Op>
Async<ViscaIoOutcome> visca_until(asio::steady_timer& deadline, Op op)
{
    using namespace asio::experimental::awaitable_operators;
    auto r = co_await (std::move(op) || deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
    co_await visca_throw_if_aborted();
    if (r.index() == 1) co_return ViscaIoOutcome{true, {}, 0};
    auto [ec, n] = std::get<0>(r);
    co_return ViscaIoOutcome{false, ec, n};
}

struct ViscaCarriers {
    static Async<ViscaResult<ViscaReply>> udp_exchange(ViscaLink& link, std::span<const std::uint8_t> packet,
                                                       asio::steady_timer& deadline);
    static Async<ViscaResult<ViscaReply>> tcp_exchange(ViscaLink& link, std::span<const std::uint8_t> packet,
                                                       asio::steady_timer& deadline);
    // Drop what arrived since the last exchange (see visca_exchange).
    static void discard_waiting_datagrams(ViscaLink& link);
    static void discard_waiting_bytes(ViscaLink& link);
};

}  // namespace kelmar
