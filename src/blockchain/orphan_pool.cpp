#include "blockchain/orphan_pool.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <tuple>

#include "blockchain/block_predicates.hpp"
#include "blockchain/log_target.hpp"
#include "blockchain/stored_block.hpp"
#include "util/log.hpp"

namespace velta::blockchain {
namespace {

using OrphanInstant = util::MonotonicClock::time_point;

std::uint64_t orphan_whole_seconds(OrphanInstant from, OrphanInstant to) {
  if (to <= from) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(to - from).count());
}

}  // namespace

OrphanPool::OrphanPool(std::size_t capacity, std::uint64_t byte_cap) : capacity_(capacity), byte_cap_(byte_cap) {}

bool OrphanPool::evict_oldest(OrphanInstant now) {
  std::optional<std::tuple<OrphanInstant, std::string, std::string>> oldest;  // arrival, parent, hash
  by_parent_.for_each([&](const std::string& parent, const std::vector<OrphanEntry>& entries) {
    for (const auto& e : entries) {
      if (e.received_at < now && (!oldest || e.received_at < std::get<0>(*oldest))) {
        oldest.emplace(e.received_at, parent, e.block.hash);
      }
    }
  });
  if (!oldest) return false;
  // Named references, not structured bindings: the lambdas below capture them.
  const OrphanInstant& arrival = std::get<0>(*oldest);
  const std::string& parent = std::get<1>(*oldest);
  const std::string& hash = std::get<2>(*oldest);
  std::uint64_t freed = 0;
  bool removed = false;
  by_parent_.update_or_erase(parent, [&](std::vector<OrphanEntry>& entries) {
    auto it = std::find_if(entries.begin(), entries.end(),
                           [&](const OrphanEntry& e) { return e.block.hash == hash && e.received_at == arrival; });
    if (it != entries.end()) {
      freed = it->canonical_size;
      by_hash_.erase(it->block.hash);
      entries.erase(it);
      removed = true;
    }
    return !entries.empty();
  });
  if (!removed) return false;
  count_.fetch_sub(1);
  bytes_.fetch_sub(freed);
  evicted_.fetch_add(1);
  return true;
}

bool OrphanPool::insert_orphan(Block block, std::optional<std::string> source) {
  if (!by_hash_.try_insert(block.hash, block.previous_hash)) return false;
  auto encoded = encode_compact_stored_block(block);
  if (!encoded) {
    by_hash_.erase(block.hash);
    VLOG_WARN(kChainLogTarget, "[ORPHAN] Refusing orphan #{} ({}): {}", block.index, short_hash(block.hash),
              encoded.error());
    return false;
  }
  const std::uint64_t size = encoded->size();
  const OrphanInstant now = util::monotonic_now();
  if (count_.load() >= capacity_) evict_oldest(now);
  while (bytes_.load() + size > byte_cap_) {
    if (!evict_oldest(now)) {
      by_hash_.erase(block.hash);
      VLOG_WARN(kChainLogTarget, "[ORPHAN] Refusing orphan #{} ({}): pool holds {} of {} bytes", block.index,
                short_hash(block.hash), bytes_.load(), byte_cap_);
      return false;
    }
  }
  const std::string parent = block.previous_hash;
  OrphanEntry entry{std::move(block), std::move(source), now, std::nullopt, 0, size};
  // Counted before the entry is visible, so a concurrent drain never takes the count below 0.
  count_.fetch_add(1);
  bytes_.fetch_add(size);
  by_parent_.upsert(parent, [] { return std::vector<OrphanEntry>{}; },
                    [&](std::vector<OrphanEntry>& entries) { entries.push_back(std::move(entry)); });
  inserted_.fetch_add(1);
  return true;
}

std::vector<Block> OrphanPool::drain_children(const std::string& parent_hash) {
  std::vector<OrphanEntry> entries;
  by_parent_.update_or_erase(parent_hash, [&](std::vector<OrphanEntry>& held) {
    entries = std::move(held);
    for (const auto& e : entries) by_hash_.erase(e.block.hash);
    return false;
  });
  if (entries.empty()) return {};
  std::uint64_t freed = 0;
  std::vector<Block> blocks;
  blocks.reserve(entries.size());
  for (auto& e : entries) {
    freed += e.canonical_size;
    blocks.push_back(std::move(e.block));
  }
  std::stable_sort(blocks.begin(), blocks.end(), [](const Block& a, const Block& b) { return a.index < b.index; });
  count_.fetch_sub(blocks.size());
  bytes_.fetch_sub(freed);
  drained_.fetch_add(blocks.size());
  return blocks;
}

std::optional<std::uint32_t> OrphanPool::mark_parent_requested(const std::string& parent_hash) {
  std::optional<std::uint32_t> most;
  const OrphanInstant now = util::monotonic_now();
  by_parent_.update(parent_hash, [&](std::vector<OrphanEntry>& entries) {
    for (auto& e : entries) {
      e.last_parent_request = now;
      if (e.parent_request_attempts < std::numeric_limits<std::uint32_t>::max()) ++e.parent_request_attempts;
      most = std::max(most.value_or(0), e.parent_request_attempts);
    }
  });
  return most;
}

bool OrphanPool::parent_request_due(const std::string& parent_hash) const {
  bool due = false;
  const OrphanInstant now = util::monotonic_now();
  by_parent_.visit(parent_hash, [&](const std::vector<OrphanEntry>& entries) {
    for (const auto& e : entries) {
      if (!e.last_parent_request) {
        due = true;
        return;
      }
      const std::uint64_t interval = kBackoffBaseSeconds << std::min(e.parent_request_attempts, kBackoffExponentCap);
      if (orphan_whole_seconds(*e.last_parent_request, now) >= interval) {
        due = true;
        return;
      }
    }
  });
  return due;
}

std::vector<std::string> OrphanPool::parents_for_retry(std::size_t limit) const {
  std::vector<std::tuple<std::uint64_t, OrphanInstant, std::string>> candidates;
  by_parent_.for_each([&](const std::string& parent, const std::vector<OrphanEntry>& entries) {
    if (entries.empty()) return;
    std::uint64_t lowest_slot = std::numeric_limits<std::uint64_t>::max();
    OrphanInstant earliest = OrphanInstant::max();
    for (const auto& e : entries) {
      lowest_slot = std::min(lowest_slot, e.block.slot);
      earliest = std::min(earliest, e.received_at);
    }
    candidates.emplace_back(lowest_slot, earliest, parent);
  });
  std::sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) {
    return std::tie(std::get<0>(a), std::get<1>(a)) < std::tie(std::get<0>(b), std::get<1>(b));
  });
  std::vector<std::string> out;
  for (std::size_t i = 0; i < candidates.size() && i < limit; ++i) out.push_back(std::move(std::get<2>(candidates[i])));
  return out;
}

template <class Pred>
std::size_t OrphanPool::evict_where(Pred&& remove) {
  std::size_t removed = 0;
  std::uint64_t freed = 0;
  by_parent_.retain([&](const std::string&, std::vector<OrphanEntry>& entries) {
    std::erase_if(entries, [&](const OrphanEntry& e) {
      if (!remove(e)) return false;
      by_hash_.erase(e.block.hash);
      ++removed;
      freed += e.canonical_size;
      return true;
    });
    return !entries.empty();
  });
  count_.fetch_sub(removed);
  bytes_.fetch_sub(freed);
  evicted_.fetch_add(removed);
  return removed;
}

std::size_t OrphanPool::evict_expired() {
  const OrphanInstant now = util::monotonic_now();
  return evict_where([&](const OrphanEntry& e) { return orphan_whole_seconds(e.received_at, now) >= kExpirySeconds; });
}

std::size_t OrphanPool::evict_below_slot(std::uint64_t cutoff_slot) {
  return evict_where([&](const OrphanEntry& e) { return e.block.slot < cutoff_slot; });
}

OrphanPoolStats OrphanPool::stats() const {
  return OrphanPoolStats{count_.load(), by_parent_.size(), inserted_.load(), drained_.load(), evicted_.load()};
}

OrphanPool& global_orphan_pool() {
  static OrphanPool pool;
  return pool;
}

}  // namespace velta::blockchain
