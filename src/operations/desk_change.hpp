// What the remote-control push must send again: one "changed" mark per channel slot and
// one for the panel-wide desk message. Senders set marks and never wait; the one receiver
// takes every mark set since its last take in one go. Marks fold: a thousand notices for
// channel 3 before the receiver wakes are one mark, so a desk with nobody draining the
// marks holds nine bits, not a queue that grows for as long as the cameras are polled.
#pragma once

#include "core/sync.hpp"
#include "desk/records.hpp"

#include <bitset>
#include <cstddef>
#include <mutex>
#include <optional>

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

// The marks taken in one go: the channel slots to rebuild (ascending by index) and
// whether the desk message is to be rebuilt.
struct DeskChanges {
    std::bitset<kChannelCount> channels;
    bool desk = false;

    bool any() const { return desk || channels.any(); }
    void add(const DeskChangeNotice& n);
    bool operator==(const DeskChanges&) const = default;
};

class DeskChangeMarks {
public:
    // Sets the notice's mark and wakes the receiver; ignored once closed, and for a slot
    // outside 0..7.
    void mark(const DeskChangeNotice& n);

    // Waits until a mark is set, then takes and clears them all. Nothing once closed and
    // no mark is left.
    Async<std::optional<DeskChanges>> take();
    // The marks set now (cleared), or nothing when none is.
    std::optional<DeskChanges> try_take();

    void close();

private:
    std::optional<DeskChanges> take_locked();

    mutable std::mutex m_;
    DeskChanges marks_;
    bool closed_ = false;
    detail::WaiterSet waiters_;
};

}  // namespace kelmar
