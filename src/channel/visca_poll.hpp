// VISCA polling: the inquiry rounds a connected VISCA channel runs, the single inquiry
// shared with the executor's read-backs and steppers, and how each answer lands in the
// channel state and its diagnostics. Nothing here publishes; the caller does.
#pragma once

#include "channel/channel.hpp"

#include <cstdint>
#include <span>
#include <vector>

namespace kelmar {

// A VISCA camera that misses this many inquiries in a row is lost.
inline constexpr std::uint64_t kViscaLossFailures = 45;
// A kind that misses this many replies, in rounds where other kinds answer, is unsupported.
inline constexpr std::uint32_t kViscaUnsupportedMisses = 3;

// The kinds a round considers for a protocol kind, in order, before the unsupported
// list is applied.
std::vector<ViscaInquiry> visca_round_kinds(ProtocolKind protocol, bool quick);

// How one inquiry ended.
enum class InquiryOutcome : std::uint8_t {
    no_link,       // nothing was sent
    answered,      // a reply was applied
    unsupported,   // the camera does not know the inquiry (syntax error)
    no_reply,      // "No reply from camera"
    failed,        // another error (not connected, camera error, malformed reply)
};

// One round; false once kViscaLossFailures inquiries have failed in a row (the run loop
// then ends the connection). Stops early, answering true, when a stepper starts or the
// poll hold-off is active.
Async<bool> visca_poll_round(ChannelPtr channel, bool quick);

// Sends one inquiry over the channel's link, counts it in the diagnostics and applies a
// reply (`force`: even to held fields).
Async<InquiryOutcome> send_visca_inquiry(ChannelPtr channel, ViscaInquiry kind, bool force);

// Writes one reply payload into the state and the feedback map.
void apply_visca_reply(CameraChannel& channel, ViscaInquiry kind, std::span<const std::uint8_t> payload,
                       bool force);

// Empties the unsupported list and the per-kind miss counts (a new connection).
void clear_unsupported_inquiries(CameraChannel& channel);

}  // namespace kelmar
