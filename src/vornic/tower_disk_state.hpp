#pragma once
// The persisted vote tower and its compact form: 110 bytes plus 68 per vote, 60 per fork
// entry and 32 when the heaviest fork is known.
#include <cstdint>
#include <optional>
#include <vector>

#include "codec/compact.hpp"
#include "util/bytes.hpp"

namespace velta::vornic {

struct TowerVote {
  std::uint64_t slot = 0;
  Hash32 block_hash{};
  std::uint64_t lockout = 0;
  std::uint32_t confirmation_count = 0;
  double weight = 0;
  std::uint64_t timestamp_ms = 0;
  bool operator==(const TowerVote&) const = default;
};
template <class V, codec::RecordOf<TowerVote> T>
void compact_fields(V& v, T& x) {
  v(x.slot, x.block_hash, x.lockout, x.confirmation_count, x.weight, x.timestamp_ms);
}

struct ForkEntry {
  std::uint64_t first_slot = 0;
  Hash32 block_hash{};
  std::uint64_t weight = 0;
  std::uint64_t last_slot = 0;
  std::uint32_t vote_count = 0;
  bool operator==(const ForkEntry&) const = default;
};
template <class V, codec::RecordOf<ForkEntry> T>
void compact_fields(V& v, T& x) {
  v(x.first_slot, x.block_hash, x.weight, x.last_slot, x.vote_count);
}

struct ForkTrackerDisk {
  std::vector<ForkEntry> forks;
  std::optional<Hash32> heaviest_fork;
  bool operator==(const ForkTrackerDisk&) const = default;
};
template <class V, codec::RecordOf<ForkTrackerDisk> T>
void compact_fields(V& v, T& x) {
  v(x.forks, x.heaviest_fork);
}

struct TowerCounters {
  std::uint64_t accepted_votes = 0;
  std::uint64_t reserved_counter = 0;
  std::uint64_t lockout_migrations = 0;
  std::uint64_t surge_entries = 0;
  std::uint64_t reroots = 0;
  bool operator==(const TowerCounters&) const = default;
};
template <class V, codec::RecordOf<TowerCounters> T>
void compact_fields(V& v, T& x) {
  v(x.accepted_votes, x.reserved_counter, x.lockout_migrations, x.surge_entries, x.reroots);
}

struct VornicVornicTowerDiskState {
  std::vector<TowerVote> votes;  // oldest first
  std::uint64_t root_slot = 0;
  Hash32 root_hash{};
  ForkTrackerDisk fork_tracker;
  bool surge_mode = false;
  std::uint64_t last_vote_slot = 0;
  std::uint32_t consecutive_violations = 0;
  TowerCounters counters;
  bool operator==(const VornicVornicTowerDiskState&) const = default;
};
template <class V, codec::RecordOf<VornicVornicTowerDiskState> T>
void compact_fields(V& v, T& x) {
  v(x.votes, x.root_slot, x.root_hash, x.fork_tracker, x.surge_mode, x.last_vote_slot, x.consecutive_violations,
    x.counters);
}

}  // namespace velta::vornic
