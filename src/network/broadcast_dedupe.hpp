#pragma once
// The broadcast de-duplication window: the digest of each broadcast message's data with the
// instant it was last broadcast, in a sharded map. A repeat within the window is suppressed.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "runtime/task.hpp"
#include "util/bytes.hpp"
#include "util/sharded_map.hpp"

namespace velta::network {

inline constexpr std::uint64_t kDefaultDedupeWindowMs = 300;
// Above this many entries, entries older than the window are pruned.
inline constexpr std::size_t kDedupePruneAbove = 4096;

// GOSSIP_DEDUPE_TTL_MS as given (no trimming, optional '+'); unset or invalid gives 300.
std::uint64_t parse_dedupe_window_ms(const std::optional<std::string>& text);
std::uint64_t dedupe_window_ms();

struct DigestHash {
  std::size_t operator()(const Hash32& digest) const noexcept {
    std::size_t h = 0;
    std::memcpy(&h, digest.data(), sizeof h);
    return h;
  }
};

class BroadcastDedupe {
 public:
  // The age in whole milliseconds of an entry of `digest` not older than `window_ms`: the
  // message is a duplicate. Otherwise records `now` for the digest and returns nothing.
  std::optional<std::uint64_t> check_and_record(const Hash32& digest, runtime::Clock::time_point now,
                                                std::uint64_t window_ms);
  // While more than kDedupePruneAbove entries are held, removes those older than the window
  // (full precision).
  void prune(runtime::Clock::time_point now, std::uint64_t window_ms);
  void forget(const Hash32& digest);
  bool contains(const Hash32& digest) const;
  std::size_t size() const { return entries_.size(); }

 private:
  util::ShardedMap<Hash32, runtime::Clock::time_point, DigestHash> entries_;
};

// The process-wide window.
BroadcastDedupe& GOSSIP_DEDUPE_CACHE();

}  // namespace velta::network
