// Notices for the remote-control push: which part of the desk the clients must be sent
// again. Unbounded, many senders, one receiver; a send never waits and is dropped once
// the receiver has ended (the queue is then closed).
#pragma once

#include "core/sync.hpp"

#include <cstddef>
#include <memory>

namespace kelmar {

struct DeskChangeNotice {
    enum class Kind { channel, all_channels, desk };
    Kind kind = Kind::desk;
    std::size_t channel = 0;  // slot 0..7, for Kind::channel

    static DeskChangeNotice for_channel(std::size_t slot) { return {Kind::channel, slot}; }
    static DeskChangeNotice for_all_channels() { return {Kind::all_channels, 0}; }
    static DeskChangeNotice for_desk() { return {Kind::desk, 0}; }
    bool operator==(const DeskChangeNotice&) const = default;
};

using DeskChangeQueue = UnboundedQueue<DeskChangeNotice>;

}  // namespace kelmar
