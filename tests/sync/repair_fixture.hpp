#pragma once
// Shared pieces of the fork-repair tests: blocks whose hashes recompute, fake validators on
// 127.0.0.1 (FakeSyncPeer) that report a tip or a finalized checkpoint and serve blocks by slot,
// and repair sources whose stakes and peer identities the test sets.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "blockchain/block_hash.hpp"
#include "node/config.hpp"
#include "sync/fake_sync_peer.hpp"
#include "sync/repair_sources.hpp"

namespace velta::sync::sync_test {

// A block at `slot` on `previous` whose hash is its recomputed hash; `salt` varies the block.
inline blockchain::Block hashed_block(std::uint64_t slot, const std::string& previous, const std::string& salt = "") {
  blockchain::Block b = test_block(slot, "", previous);
  b.leader_pubkey = "leader" + salt;
  b.hash = blockchain::compute_block_hash(b);
  return b;
}

// A linked chain of hashed blocks at `slots` (the first block's parent empty).
inline std::vector<blockchain::Block> hashed_chain(const std::vector<std::uint64_t>& slots, const std::string& salt = "") {
  std::vector<blockchain::Block> out;
  for (std::uint64_t slot : slots) out.push_back(hashed_block(slot, out.empty() ? "" : out.back().hash, salt));
  for (std::size_t i = 0; i < out.size(); ++i) out[i].index = i;
  return out;
}

struct RepairWorld {
  std::map<std::string, std::uint64_t> stakes;               // stake_of_validator
  std::map<std::string, std::string> registry;               // address -> handshake identity
  std::optional<std::uint64_t> wall;                         // slot clock
  std::uint64_t min_stake = 1;
  std::optional<SlotHash> engine_finalized;                  // nothing: no engine
  std::map<SlotHash, VotePoolEvidence> vote_pool;
  std::vector<SlotHash> vote_pool_asked;
  std::optional<bool> advance_answer;                        // nothing: no engine
  std::vector<SlotHash> advanced;
  std::string own_id = "self";

  SyncRepairSources sources() {
    SyncRepairSources s;
    s.stake_of_validator = [this](std::string_view id) {
      auto it = stakes.find(std::string(id));
      return it == stakes.end() ? 0 : it->second;
    };
    s.min_validator_stake = [this] { return min_stake; };
    s.peer_identity_for_http_source = [this](const std::string& address) -> std::optional<std::string> {
      auto it = registry.find(address);
      if (it == registry.end()) return std::nullopt;
      return it->second;
    };
    s.own_node_id = [this] { return own_id; };
    s.wall_slot = [this] { return wall; };
    s.engine_present = [this] { return engine_finalized.has_value(); };
    s.engine_finalized = [this]() -> runtime::Task<std::optional<SlotHash>> { co_return engine_finalized; };
    s.vote_pool_evidence = [this](std::vector<SlotHash> keys) -> runtime::Task<std::optional<std::vector<VotePoolEvidence>>> {
      std::vector<VotePoolEvidence> out;
      for (const auto& key : keys) {
        vote_pool_asked.push_back(key);
        auto it = vote_pool.find(key);
        out.push_back(it == vote_pool.end() ? VotePoolEvidence{} : it->second);
      }
      co_return out;
    };
    s.advance_finalized = [this](std::uint64_t slot, std::string hash) -> runtime::Task<std::optional<bool>> {
      if (advance_answer) advanced.push_back({slot, hash});
      co_return advance_answer;
    };
    return s;
  }
};

inline std::string status_json(std::optional<SlotHash> finalized, std::optional<SlotHash> tip,
                               std::optional<std::string> node_id = std::nullopt) {
  nlohmann::json j = nlohmann::json::object();
  if (finalized) {
    j["finalized_slot"] = finalized->slot;
    j["finalized_hash"] = finalized->hash;
  }
  if (tip) {
    j["last_block_slot"] = tip->slot;
    j["latest_block_hash"] = tip->hash;
    j["block_height"] = tip->slot;
    j["chain_len"] = tip->slot;
  }
  if (node_id) j["node_id"] = *node_id;
  return j.dump();
}

// A fake validator: its status routes report `finalized` / `tip`, and blocks_by_slot from each
// block's slot serves that block.
inline void serve_status(FakeSyncPeer& peer, std::optional<SlotHash> finalized, std::optional<SlotHash> tip,
                         std::optional<std::string> node_id = std::nullopt) {
  const std::string body = status_json(finalized, tip, node_id);
  for (const char* path : {"/health", "/slot", "/api/chain_info", "/status"}) peer.on_json(path, body);
}

inline void serve_blocks(FakeSyncPeer& peer, const std::vector<blockchain::Block>& blocks) {
  std::map<std::uint64_t, std::vector<blockchain::Block>> by_slot;
  for (const auto& b : blocks) by_slot[b.slot].push_back(b);
  for (const auto& [slot, list] : by_slot) {
    const std::string to = slot == UINT64_MAX ? std::to_string(slot) : std::to_string(slot + 1);
    peer.on_json("/api/blocks_by_slot?from=" + std::to_string(slot) + "&to=" + to, blocks_body(list));
  }
}

inline std::shared_ptr<const node::NodeConfig> empty_config() { return std::make_shared<const node::NodeConfig>(); }

}  // namespace velta::sync::sync_test
