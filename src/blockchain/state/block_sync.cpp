#include "blockchain/state/block_sync.hpp"

#include <algorithm>
#include <cctype>
#include <span>
#include <unordered_map>
#include <utility>

#include "blockchain/block_predicates.hpp"
#include "blockchain/state/canonical_walk.hpp"
#include "blockchain/state/chain_state.hpp"
#include "blockchain/state/window_bodies.hpp"
#include "storage/block_by_hash.hpp"
#include "storage/darid_arozer.hpp"
#include "util/env.hpp"
#include "util/log.hpp"
#include "util/repeat_gate.hpp"

namespace velta::blockchain {

namespace {

constexpr std::string_view kServeLog = kBlockSyncLogTarget;

// The last gap report of any caller: key (the lowest slot the walk reached, 0 for an empty
// walk) and time.
util::RepeatGateLocked& BLOCK_SERVE_GAP_THROTTLE() {
  static util::RepeatGateLocked gate;
  return gate;
}

bool slot_in(const Block& b, std::uint64_t from, std::uint64_t end) { return b.slot >= from && b.slot < end; }

void report_gap(const std::string& label, bool empty_walk, std::uint64_t reached, bool fallback, std::uint64_t from,
                std::uint64_t end) {
  if (!BLOCK_SERVE_GAP_THROTTLE().allow(empty_walk ? 0 : reached)) return;
  if (empty_walk && fallback) {
    VLOG_WARN(kServeLog,
              "[BLOCK SERVE] {} canonical walk produced no hashes for slot range {}-{}; falling back to local linked "
              "slice because VELTA_BLOCK_SERVE_UNVERIFIED_LOCAL_FALLBACK is enabled",
              label, from, end);
  } else if (empty_walk) {
    VLOG_WARN(kServeLog,
              "[BLOCK SERVE] {} canonical walk produced no hashes for slot range {}-{}; refusing unverified local "
              "fallback",
              label, from, end);
  } else if (fallback) {
    VLOG_WARN(kServeLog,
              "[BLOCK SERVE] {} canonical walk only reached slot {} for requested range {}-{}; falling back to local "
              "linked slice because VELTA_BLOCK_SERVE_UNVERIFIED_LOCAL_FALLBACK is enabled",
              label, reached, from, end);
  } else {
    VLOG_WARN(kServeLog,
              "[BLOCK SERVE] {} canonical walk only reached slot {} for requested range {}-{}; serving only proven "
              "canonical blocks",
              label, reached, from, end);
  }
}

// The parent with hash `wanted` of `child`: the hash map, the ledger at the height below (when
// its hash matches), then the main database by hash; only blocks with content.
runtime::Task<std::optional<Block>> find_serve_parent(const std::unordered_map<std::string, Block>& by_hash,
                                                      const Block& child, const std::string& wanted,
                                                      const std::shared_ptr<const storage::Database>& database,
                                                      const std::shared_ptr<storage::DaridArozer>& ledger) {
  if (auto it = by_hash.find(wanted); it != by_hash.end()) co_return it->second;
  if (child.index > 0 && ledger) {
    auto stored = co_await ledger->get_ledger_block(child.index - 1);
    if (stored && is_materialized(*stored) && stored->hash == wanted) co_return std::move(*stored);
  }
  if (database) {
    auto stored = co_await storage::get_block_by_hash_async(database, wanted);
    if (stored && is_materialized(*stored)) co_return stored;
  }
  co_return std::nullopt;
}

}  // namespace

std::shared_ptr<const ServingChain> serving_chain_snapshot(const Blockchain& chain) {
  auto copy = std::make_shared<ServingChain>();
  copy->blocks.assign(chain.chain.begin(), chain.chain.end());
  copy->released = released_among(chain, copy->blocks);
  return copy;
}

bool serve_fallback_enabled() {
  auto text = util::env_text(kServeFallbackSwitch);
  if (!text) return false;
  std::string v(util::trim_ascii(*text));
  std::transform(v.begin(), v.end(), v.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return v == "1" || v == "true" || v == "yes" || v == "on";
}

runtime::Task<std::vector<Block>> serve_blocks_by_slot(std::string label, std::uint64_t from, std::uint64_t end,
                                                       std::uint64_t max, std::shared_ptr<const ServingChain> chain,
                                                       std::shared_ptr<const storage::Database> database,
                                                       std::shared_ptr<storage::DaridArozer> ledger) {
  if (from >= end || max == 0) co_return std::vector<Block>{};
  if (!chain) chain = std::make_shared<const ServingChain>();
  const std::span<const Block> window(chain->blocks);

  // Canonical blocks, tip first.
  std::vector<Block> walk = co_await canonical_walk_with_ledger(from, window, database, 0, ledger);
  std::uint64_t reached = 0;
  if (!walk.empty()) {
    reached = std::min_element(walk.begin(), walk.end(), [](const Block& a, const Block& b) {
                return a.slot < b.slot;
              })->slot;
  }
  const bool short_walk = walk.empty() || reached > from;
  const bool fallback = short_walk && serve_fallback_enabled();
  if (short_walk) report_gap(label, walk.empty(), reached, fallback, from, end);

  std::vector<Block> candidates;
  for (auto it = walk.rbegin(); it != walk.rend(); ++it) {
    if (slot_in(*it, from, end) && is_materialized(*it)) candidates.push_back(std::move(*it));
  }
  if (fallback) {
    for (const Block& b : chain->blocks) {
      if (slot_in(b, from, end) && is_materialized(b)) candidates.push_back(b);
    }
    if (ledger) {
      std::vector<Block> scanned =
          co_await ledger->get_ledger_blocks_in_slot_range(from, end, static_cast<std::size_t>(max));
      std::unordered_set<std::string> seen;
      for (const Block& b : candidates) seen.insert(b.hash);
      for (Block& b : scanned) {
        if (is_materialized(b) && !seen.contains(b.hash)) candidates.push_back(std::move(b));
      }
    }
  }

  std::unordered_map<std::string, Block> by_hash;
  for (const Block& b : chain->blocks) by_hash.insert_or_assign(b.hash, b);
  for (const Block& b : candidates) by_hash.insert_or_assign(b.hash, b);

  std::vector<Block> served;
  std::unordered_set<std::string> served_hashes;
  for (Block& b : candidates) {
    if (is_materialized(b) && served_hashes.insert(b.hash).second) served.push_back(std::move(b));
  }

  if (!served.empty()) {
    std::vector<Block> parents;
    std::unordered_set<std::string> parent_hashes;
    const Block* current = &served.front();
    for (std::size_t step = 0; step < kServeParentSteps; ++step) {
      const std::string wanted = current->previous_hash;
      if (is_null_parent_hash(wanted)) break;
      std::optional<Block> parent = co_await find_serve_parent(by_hash, *current, wanted, database, ledger);
      if (!parent) {
        VLOG_WARN(kServeLog, "[BLOCK SERVE] {} serving first slot={} hash={} even though earlier parent {} is unknown",
                  label, current->slot, short_hash(current->hash), short_hash(wanted));
        break;
      }
      if (parent->slot < from || served_hashes.contains(parent->hash) || parent_hashes.contains(parent->hash)) break;
      parent_hashes.insert(parent->hash);
      parents.push_back(std::move(*parent));
      current = &parents.back();
    }
    if (!parents.empty()) {
      VLOG_INFO(kServeLog,
                "[BLOCK SERVE] {} prepending {} available parent block(s) for requested slot range starting at {}",
                label, parents.size(), from);
      std::reverse(parents.begin(), parents.end());
      parents.insert(parents.end(), std::make_move_iterator(served.begin()), std::make_move_iterator(served.end()));
      served = std::move(parents);
    }
  }

  for (std::size_t pos = 1; pos < served.size(); ++pos) {
    if (served[pos].previous_hash != served[pos - 1].hash) {
      VLOG_WARN(kServeLog, "[BLOCK SERVE] {} non-linked response at pos={} slot={} prev={} expected={} - truncating",
                label, pos, served[pos].slot, short_hash(served[pos].previous_hash), short_hash(served[pos - 1].hash));
      served.resize(pos);
      break;
    }
  }
  if (served.size() > max) served.resize(static_cast<std::size_t>(max));

  std::unordered_set<std::string> reread;
  for (const Block& b : served) {
    if (chain->released.contains(b.hash)) reread.insert(b.hash);
  }
  if (!reread.empty()) served = co_await with_released_bodies(database, std::move(served), std::move(reread));
  co_return served;
}

runtime::Task<std::vector<Block>> serve_quic_block_range(std::string label, std::string peer, std::uint64_t from,
                                                         std::uint64_t to, std::shared_ptr<const ServingChain> chain,
                                                         std::shared_ptr<const storage::Database> database,
                                                         std::shared_ptr<storage::DaridArozer> ledger) {
  VLOG_INFO(kServeLog, "🔄 [{}] QUIC RequestBlockRange slots {}-{} from {}", label, from, to, peer);
  const std::uint64_t end = std::min(from > UINT64_MAX - kQuicBlockRangeSlots ? UINT64_MAX : from + kQuicBlockRangeSlots, to);
  auto blocks = co_await serve_blocks_by_slot("QUIC substream RequestBlockRange", from, end, kQuicBlockRangeSlots,
                                              std::move(chain), std::move(database), std::move(ledger));
  VLOG_INFO(kServeLog, "📦 [{}] Responding with {} blocks (slots {}-{}) to {}", label, blocks.size(), from, end, peer);
  co_return blocks;
}

}  // namespace velta::blockchain
