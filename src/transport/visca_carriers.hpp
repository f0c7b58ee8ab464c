// The three carriers of a ViscaLink. Internal to the transport: callers use
// visca_exchange and the functions of visca_link.hpp.
#pragma once

#include "core/timeout.hpp"
#include "transport/visca_link.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/write.hpp>

namespace kelmar {

// Every socket operation of an exchange races against the exchange's one deadline
// (with_deadline): acknowledgements, ignored datagrams and the write all spend from it.
using ViscaDeadline = SteadyClock::time_point;

struct ViscaCarriers {
    static Async<ViscaResult<ViscaReply>> udp_exchange(ViscaLink& link, std::span<const std::uint8_t> packet,
                                                       ViscaDeadline deadline);
    static Async<ViscaResult<ViscaReply>> tcp_exchange(ViscaLink& link, std::span<const std::uint8_t> packet,
                                                       ViscaDeadline deadline);
    // Drop what arrived since the last exchange (see visca_exchange).
    static void discard_waiting_datagrams(ViscaLink& link);
    static void discard_waiting_bytes(ViscaLink& link);
};

}  // namespace kelmar
