#pragma once
// The short-range repair of a finalized slot a few slots ahead of the local tip: ask the
// operator's extra HTTP peers, one after the other, whether they serve that slot's block, and
// hand the repair to the auto-heal service when one does.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/task.hpp"

namespace velta::vornic {

class VornicBft;

inline constexpr auto TARGETED_FETCH_TIMEOUT = std::chrono::seconds(4);
// Fetches running at once, over all slots.
inline constexpr std::size_t TARGETED_FETCH_MAX_IN_FLIGHT = 8;

// The peer addresses of a VELTA_SYNC_HTTP_EXTRA_PEERS value: entries split at ',', each
// normalised (sync::normalize_sync_peer_entry, its address); empty ones dropped.
std::vector<std::string> targeted_fetch_peers(std::string_view value);

// "http://{peer}/api/blocks_by_slot?from={slot}&to={slot + 1}" (to = slot when that overflows).
std::string targeted_fetch_url(std::string_view peer, std::uint64_t slot);

// Asks each peer of VELTA_SYNC_HTTP_EXTRA_PEERS (read now) with a 4 s limit; the first 2xx
// answer requests the repair "finalize_bft_targeted_fetch_slot_{slot}" and ends the search.
runtime::Task<void> targeted_fetch_finalized_block(std::uint64_t slot);

// Starts targeted_fetch_finalized_block in the engine's task group unless a fetch for the slot
// is already running or TARGETED_FETCH_MAX_IN_FLIGHT fetches are; whether it started.
bool spawn_targeted_fetch(VornicBft& engine, std::uint64_t slot);

}  // namespace velta::vornic
