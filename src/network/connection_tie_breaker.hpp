#pragma once
// The choice between two connections of the same pair of nodes: both ends keep the one that
// the node with the lower id opened.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "network/peer_manager.hpp"

namespace velta::network {

// Application close codes on peer connections.
inline constexpr std::uint64_t kCloseRefused = 1;
inline constexpr std::uint64_t kCloseReplaced = 2;
inline constexpr std::uint64_t kCloseKeptExisting = 3;

inline constexpr const char* kTieBreakerReplacement = "tie-breaker replacement";
inline constexpr const char* kTieBreakerKeepExisting = "tie-breaker: keeping existing connection";
inline constexpr const char* kTieBreakerSameDirection = "tie-breaker: existing same-direction connection is healthy";

inline constexpr auto kTieBreakerDialHoldOff = std::chrono::seconds(5);

// True when `a` sorts before `b` comparing unsigned bytes, a proper prefix first.
bool id_sorts_before(std::string_view a, std::string_view b);

enum class TieBreak { adopt, keep_existing };

// Decides for a record that already holds a QUIC state and is offered `offered` (opened by
// the peer when `offered_inbound`). A dead existing connection is replaced without a close. A
// replaced live one is closed with code 2; a kept one makes the offered connection close with
// code 3 and holds off dialling the peer for 5 s. Runs with the record borrowed for writing.
TieBreak break_connection_tie(PeerInfo& record, std::string_view own_id, QuicConnection& offered, bool offered_inbound,
                              PeerClock::time_point now);

}  // namespace velta::network
