// The ATEM tally client: a UDP session with the switcher (one hello, then an
// acknowledgement for every packet that asks for one, so the switcher keeps sending),
// reading tally by index (`TlIn`) and the program and preview inputs of every M/E
// (`PrgI`, `PrvI`). A source key is the input number in decimal. Nothing else is ever
// sent to the switcher.
#pragma once

#include "core/runtime.hpp"
#include "tally/hub.hpp"

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>

namespace kelmar {

inline constexpr std::size_t kAtemHeaderBytes = 12;
// Longer datagrams are cut here by the receive.
inline constexpr std::size_t kAtemDatagramLimit = 2048;

std::array<std::uint8_t, 20> atem_hello_packet(std::uint16_t session_id);
// 0x1000..0x7FFF; a process-wide counter makes two sessions drawn in the same
// nanosecond differ.
std::uint16_t atem_session_id();
// Acknowledges `datagram` (at least a header long): its session id and packet id.
std::array<std::uint8_t, 12> atem_ack_packet(std::span<const std::uint8_t> datagram);

// What one session has read so far.
struct AtemSessionState {
    std::map<std::uint8_t, std::uint16_t> program;  // M/E → source
    std::map<std::uint8_t, std::uint16_t> preview;
    std::optional<TallyStates> index_tally;  // once a TlIn came, it rules for the session
};

// What one datagram asks of the client.
struct AtemDatagramReading {
    std::optional<std::array<std::uint8_t, 12>> ack;
    bool hello_answered = false;
    std::optional<TallyStates> publish;
};
// Reads one datagram as far as it goes; malformed parts are skipped, never errors.
AtemDatagramReading atem_read_datagram(AtemSessionState& session, std::span<const std::uint8_t> datagram);

// One session until it fails (after 5 seconds of clock time without a datagram at the
// latest); answers the failure's text, never nothing.
Async<std::optional<std::string>> atem_session(std::string host, std::uint16_t port, TallyHubRef hub,
                                               std::uint64_t generation);

}  // namespace kelmar
