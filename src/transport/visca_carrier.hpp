// How a VISCA link carries its packets. The transport's own type, so the codec and the
// carriers serve any caller; the channel engine maps a camera's configured transport
// to it.
#pragma once

#include <cstdint>

namespace kelmar {

// Inside the VISCA-over-IP header over UDP, bare over UDP, or bare over TCP.
enum class ViscaCarrierKind : std::uint8_t { encapsulatedUDP, rawTCP, rawUDP };

}  // namespace kelmar
