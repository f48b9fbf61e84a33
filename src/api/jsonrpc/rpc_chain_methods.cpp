// Blocks; health, version and genesis hash; epoch, transaction count, vote accounts and
// cluster nodes; the leader schedule.
#include <algorithm>
#include <memory>
#include <utility>

#include <fmt/core.h>

#include "api/api_snapshot.hpp"
#include "api/jsonrpc/rpc_fixed_texts.hpp"
#include "api/jsonrpc/rpc_params.hpp"
#include "api/jsonrpc/rpc_read_methods.hpp"
#include "network/peer_manager.hpp"
#include "network/peer_rpc_url.hpp"
#include "runtime/blocking_pool.hpp"
#include "staking/validator_info.hpp"
#include "storage/schema.hpp"
#include "util/base58.hpp"

namespace velta::api {
namespace {

using nlohmann::json;

// A walk over one family of the main database in chunks of kRpcWalkChunk entries, each on
// the blocking pool; a request dropped between chunks starts no further chunk. The visitor
// and whatever it fills belong to the walk, so a chunk still running after the drop touches
// nothing the request owned.
struct RpcChainFamilyWalk {
  std::shared_ptr<storage::Database> db;
  std::string family;
  std::optional<storage::Cursor> cursor;
  std::function<void(ByteView key, ByteView value)> visit;
};

runtime::Task<void> rpc_chain_walk_family(std::shared_ptr<RpcChainFamilyWalk> walk) {
  for (bool done = false; !done;) {
    auto chunk = [walk] {
      if (!walk->cursor) {
        storage::ColumnFamily cf = walk->db ? walk->db->db().cf(walk->family) : storage::ColumnFamily{};
        if (!cf) return true;
        walk->cursor.emplace(walk->db->db().cursor(cf));
        walk->cursor->seek_to_first();
      }
      storage::Cursor& c = *walk->cursor;
      for (std::size_t n = 0; n < kRpcWalkChunk; ++n) {
        if (!c.valid()) return true;
        walk->visit(c.key(), c.value());
        c.next();
      }
      return !c.valid();
    };
    done = co_await runtime::run_blocking(std::move(chunk));
  }
}

// The first in-memory block of `slot` in chain order, copied under the read lock.
runtime::Task<std::optional<blockchain::Block>> rpc_chain_block_in_memory(const RpcContext& ctx, std::uint64_t slot) {
  auto chain = ctx.queries.chain.chain ? ctx.queries.chain.chain() : nullptr;
  if (!chain) co_return std::nullopt;
  auto guard = co_await chain->read();
  for (const blockchain::Block& b : guard->chain) {
    if (b.slot == slot) co_return b;
  }
  co_return std::nullopt;
}

runtime::Task<std::optional<blockchain::Block>> rpc_chain_block_in_ledger(const RpcContext& ctx, std::uint64_t slot) {
  auto ledger = ctx.queries.ledger ? ctx.queries.ledger() : nullptr;
  if (!ledger || slot == std::numeric_limits<std::uint64_t>::max()) co_return std::nullopt;
  auto job = [ledger, slot] { return ledger->read_blocks_in_slot_range(slot, slot + 1, 1); };
  std::vector<blockchain::Block> found = co_await runtime::run_blocking(std::move(job));
  if (found.empty()) co_return std::nullopt;
  co_return std::move(found.front());
}

// The block timestamp of the newest recent transaction: its block among the recent blocks,
// else (a block older than those) the transaction's own stamp; 0 without any.
std::uint64_t rpc_chain_last_activity(const ApiSnapshot& snapshot) {
  for (auto it = snapshot.recent_blocks.rbegin(); it != snapshot.recent_blocks.rend(); ++it) {
    if (it->transactions && !it->transactions->empty()) return it->timestamp;
  }
  return snapshot.recent_transactions.empty() ? 0 : snapshot.recent_transactions.front().timestamp;
}

json rpc_chain_cluster_self(std::string node_id) {
  json entry = json::object();
  entry["featureSet"] = nullptr;
  entry["gossip"] = nullptr;
  entry["pubkey"] = std::move(node_id);
  entry["rpc"] = nullptr;
  entry["shredVersion"] = 0;
  entry["tpu"] = nullptr;
  entry["version"] = rpc_text::kClusterNodeVersion;
  return entry;
}

json rpc_chain_optional_addr(const std::optional<network::SocketAddr>& addr) {
  return addr ? json(addr->to_string()) : json(nullptr);
}

json rpc_chain_cluster_peer(const network::PeerInfo& peer) {
  json entry = json::object();
  entry["featureSet"] = nullptr;
  entry["gossip"] = rpc_chain_optional_addr(peer.udp_addr);
  entry["pubkey"] = peer.node_id;
  auto url = network::derive_peer_rpc_url(peer);
  entry["rpc"] = url ? json(std::move(*url)) : json(nullptr);
  entry["shredVersion"] = 0;
  entry["tpu"] = rpc_chain_optional_addr(peer.quic_addr);
  entry["version"] = nullptr;
  return entry;
}

}  // namespace

json block_to_rpc_json(const blockchain::Block& block) {
  json out = json::object();
  out["blockHeight"] = block.index;
  out["blockTime"] = block.timestamp;
  out["blockhash"] = block.hash;
  out["leader"] = block.leader_pubkey;
  out["parentSlot"] = block.slot == 0 ? 0 : block.slot - 1;
  out["previousBlockhash"] = block.previous_hash;
  out["signature"] = block.signature;
  out["state_root"] = block.state_root ? json(*block.state_root) : json(nullptr);
  out["transactions"] = block.transactions.size();
  return out;
}

runtime::Task<RpcResult> rpc_get_block(const json& params, const RpcContext& ctx) {
  const auto slot = rpc_params::first_u64(params);
  if (!slot) co_return rpc_params::fail(kRpcInvalidParams, "Expected [slot] params");
  auto in_memory = rpc_chain_block_in_memory(ctx, *slot);
  std::optional<blockchain::Block> block = co_await std::move(in_memory);
  if (!block) {
    auto in_ledger = rpc_chain_block_in_ledger(ctx, *slot);
    block = co_await std::move(in_ledger);
  }
  co_return block ? block_to_rpc_json(*block) : json(nullptr);
}

runtime::Task<RpcResult> rpc_get_block_time(const json& params, const RpcContext& ctx) {
  const auto slot = rpc_params::first_u64(params);
  if (!slot) co_return rpc_params::fail(kRpcInvalidParams, "Expected [slot] params");
  auto in_memory = rpc_chain_block_in_memory(ctx, *slot);
  std::optional<blockchain::Block> block = co_await std::move(in_memory);
  co_return block ? json(static_cast<std::int64_t>(block->timestamp)) : json(nullptr);
}

runtime::Task<RpcResult> rpc_get_health(const json&, const RpcContext& ctx) {
  std::optional<ApiSnapshot> snapshot = ctx.queries.snapshot ? ctx.queries.snapshot() : std::nullopt;
  if (!snapshot) co_return rpc_params::fail(kRpcInternalError, "Snapshot not ready");
  const std::uint64_t last = rpc_chain_last_activity(*snapshot);
  const std::uint64_t now = ctx.reads.now_unix_secs ? ctx.reads.now_unix_secs() : 0;
  const std::uint64_t age = last > now ? 0 : now - last;
  if (snapshot->window_length < kRpcHealthMinChainLength) {
    co_return rpc_params::fail(kRpcInternalError, std::string(rpc_text::kHealthInitializing));
  }
  if (age <= kRpcHealthMaxAgeSecs) co_return json(rpc_text::kHealthOk);
  co_return rpc_params::fail(kRpcInternalError,
                             fmt::format("Node is behind: last block was {}s ago (slot {} height {})", age,
                                         snapshot->current_slot, snapshot->window_length));
}

runtime::Task<RpcResult> rpc_get_version(const json&, const RpcContext&) {
  json out = json::object();
  out["feature-set"] = rpc_text::kFeatureSet;
  out["velta-core"] = rpc_text::kVeltaCore;
  out["velta-version"] = rpc_text::kVeltaVersion;
  co_return out;
}

runtime::Task<RpcResult> rpc_get_genesis_hash(const json&, const RpcContext& ctx) {
  if (!ctx.reads.genesis_hash) co_return json(std::string());
  // The first call may establish the hash with file reads: off the runtime's workers.
  auto job = [read = ctx.reads.genesis_hash] { return read(); };
  co_return json(co_await runtime::run_blocking(std::move(job)));
}

runtime::Task<RpcResult> rpc_get_epoch_info(const json&, const RpcContext& ctx) {
  std::optional<ApiSnapshot> snapshot = ctx.queries.snapshot ? ctx.queries.snapshot() : std::nullopt;
  const std::uint64_t slot = snapshot ? snapshot->current_slot : rpc_current_slot(ctx);
  const std::uint64_t height = snapshot ? snapshot->height : cached_block_height();
  json out = json::object();
  out["absoluteSlot"] = slot;
  out["blockHeight"] = height;
  out["epoch"] = slot / kRpcSlotsPerEpoch;
  out["slotIndex"] = slot % kRpcSlotsPerEpoch;
  out["slotsInEpoch"] = kRpcSlotsPerEpoch;
  out["transactionCount"] = nullptr;
  co_return out;
}

runtime::Task<RpcResult> rpc_get_transaction_count(const json&, const RpcContext& ctx) {
  auto count = std::make_shared<std::uint64_t>(0);
  auto walk = std::make_shared<RpcChainFamilyWalk>();
  walk->db = ctx.queries.database ? ctx.queries.database() : nullptr;
  walk->family = std::string(storage::CONFIRMED_TX_CF);
  walk->visit = [count](ByteView, ByteView) { ++*count; };
  co_await rpc_chain_walk_family(walk);
  co_return json(*count);
}

runtime::Task<RpcResult> rpc_get_vote_accounts(const json&, const RpcContext& ctx) {
  struct VoteEntry {
    std::string key;
    std::uint64_t stake = 0;
  };
  auto entries = std::make_shared<std::vector<VoteEntry>>();
  auto walk = std::make_shared<RpcChainFamilyWalk>();
  walk->db = ctx.queries.database ? ctx.queries.database() : nullptr;
  walk->family = std::string(storage::VALIDATORS_CF);
  walk->visit = [entries](ByteView, ByteView value) {
    auto info = staking::decode_validator_record(value);
    if (!info || info->stake == 0) return;
    entries->push_back({util::base58_encode(ByteView(info->public_key.data(), info->public_key.size())), info->stake});
  };
  co_await rpc_chain_walk_family(walk);
  std::stable_sort(entries->begin(), entries->end(),
                   [](const VoteEntry& a, const VoteEntry& b) { return a.key < b.key; });
  json current = json::array();
  for (const VoteEntry& e : *entries) {
    json entry = json::object();
    entry["activatedStake"] = e.stake;
    entry["commission"] = rpc_text::kVoteCommission;
    entry["epochVoteAccount"] = true;
    entry["lastVote"] = 0;
    entry["nodePubkey"] = e.key;
    entry["votePubkey"] = e.key;
    current.push_back(std::move(entry));
  }
  json out = json::object();
  out["current"] = std::move(current);
  out["delinquent"] = json::array();
  co_return out;
}

runtime::Task<RpcResult> rpc_get_cluster_nodes(const json&, const RpcContext& ctx) {
  json nodes = json::array();
  nodes.push_back(rpc_chain_cluster_self(ctx.reads.node_id ? ctx.reads.node_id() : std::string()));
  auto peers = ctx.reads.peers ? ctx.reads.peers() : nullptr;
  if (peers) {
    std::size_t listed = 0;
    peers->peers().for_each([&](const std::string&, const network::PeerInfo& peer) {
      if (listed == kRpcClusterPeerLimit) return;
      nodes.push_back(rpc_chain_cluster_peer(peer));
      ++listed;
    });
  }
  co_return nodes;
}

runtime::Task<RpcResult> rpc_get_leader_schedule(const json&, const RpcContext& ctx) {
  std::uint64_t slot = 0;
  auto chain = ctx.queries.chain.chain ? ctx.queries.chain.chain() : nullptr;
  if (chain) {
    auto guard = co_await chain->read();
    slot = guard->current_slot;
  }
  const std::uint64_t epoch = slot / kRpcSlotsPerEpoch;
  const std::uint64_t first = epoch * kRpcSlotsPerEpoch;
  std::optional<std::vector<std::string>> leaders =
      ctx.reads.epoch_schedule ? ctx.reads.epoch_schedule(epoch) : std::nullopt;
  if (!leaders) co_return json(nullptr);
  json out = json::object();
  for (std::size_t i = 0; i < leaders->size(); ++i) {
    const std::string& leader = (*leaders)[i];
    if (leader.empty()) continue;
    json& slots = out[leader];
    if (slots.is_null()) slots = json::array();
    slots.push_back(first + i);
  }
  co_return out;
}

}  // namespace velta::api
