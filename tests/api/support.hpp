#pragma once
// A chain state and an engine of their own for the API readers, reached through sources.
#include <map>
#include <memory>
#include <string>

#include "api/query_sources.hpp"
#include "api/status_sources.hpp"
#include "blockchain/state/chain_state.hpp"
#include "network/peer_manager.hpp"
#include "node/config.hpp"
#include "util/base58.hpp"
#include "vornic/engine/bft_engine.hpp"

namespace velta::api::test {

// 64 hex digits derived from `n`.
inline std::string hash_of(std::uint64_t n) {
  std::string digits = std::to_string(n);
  return std::string(64 - digits.size(), 'a') + digits;
}

// A validator key of 32 bytes `n`, and its base58 text.
inline std::array<std::uint8_t, 32> validator_key_of(std::uint8_t n) {
  std::array<std::uint8_t, 32> k{};
  k.fill(n);
  return k;
}
inline std::string validator_text_of(std::uint8_t n) {
  const auto k = validator_key_of(n);
  return util::base58_encode(ByteView(k.data(), k.size()));
}

// A block with its body (a signature).
inline blockchain::Block body_block(std::uint64_t index, std::uint64_t slot, std::string hash = {}) {
  blockchain::Block b;
  b.index = index;
  b.slot = slot;
  b.hash = hash.empty() ? hash_of(slot) : std::move(hash);
  b.signature = "sig";
  return b;
}

struct ApiWorld {
  std::shared_ptr<blockchain::ChainLock> chain = std::make_shared<blockchain::ChainLock>();
  vornic::EngineHandle engine = std::make_shared<runtime::RwLock<vornic::VornicBft>>(nullptr, nullptr);
  node::NodeConfig config;
  // An empty peer registry on the steady clock, with no transport linked.
  std::shared_ptr<network::PeerManager> peers = std::make_shared<network::PeerManager>(
      std::make_shared<node::NodeConfig>(), nullptr, network::PeerManager::Now{},
      [] { return std::shared_ptr<network::QuicTransport>(); });
  bool with_chain = true;
  bool with_engine = true;

  ChainSources chain_sources() {
    ChainSources s;
    s.chain = [this] { return with_chain ? chain : nullptr; };
    s.engine = [this] { return with_engine ? engine : nullptr; };
    s.runtime_slot = [] { return std::optional<std::uint64_t>(); };
    s.published_tip_slot = [] { return std::optional<std::uint64_t>(); };
    return s;
  }

  StatusSources status_sources() {
    StatusSources s;
    s.chain = chain_sources();
    s.config = [this]() -> const node::NodeConfig& { return config; };
    s.node_id = [] { return std::string("node-1"); };
    s.registered_stake = [](const std::string&) { return std::uint64_t{0}; };
    s.vote_gate = [] { return false; };
    s.genesis_hash = [] { return std::string(64, 'e'); };
    s.now_secs = [] { return std::int64_t{1'000'000}; };
    return s;
  }

  // The query routes over this world: `snapshot` (nothing: unavailable), `database`,
  // `ledger`, `proposed`, and an account store whose latest slot is `latest_slot`.
  std::optional<ApiSnapshot> snapshot = ApiSnapshot{};
  std::shared_ptr<storage::Database> database;
  std::shared_ptr<storage::DaridArozer> ledger;
  storage::ProposedBlocks proposed;
  Result<std::uint64_t> latest_slot = std::uint64_t{1};
  std::map<std::string, u128> stored_balances;

  QuerySources query_sources() {
    QuerySources q;
    q.chain = chain_sources();
    q.snapshot = [this] { return snapshot; };
    q.database = [this] { return database; };
    q.ledger = [this] { return ledger; };
    q.proposed = [this] { return &proposed; };
    q.local_finalized_marker = [] { return std::uint64_t{0}; };
    q.latest_slot = [this] { return latest_slot; };
    q.account_balance = [this](std::string address, std::uint64_t) -> runtime::Task<Result<u128>> {
      auto it = stored_balances.find(address);
      co_return it == stored_balances.end() ? u128{0} : it->second;
    };
    q.appendvec_path = [](std::uint64_t slot) { return "/nonexistent/slot_" + std::to_string(slot); };
    return q;
  }

  // Sets the engine's finalized slot and its hash.
  void finalize(std::uint64_t slot, std::string hash) {
    auto& e = const_cast<vornic::VornicBft&>(**engine->try_read());
    **e.finalized_slot.try_write() = slot;
    if (!hash.empty()) (*e.finalized_hash_by_slot.try_write())->emplace(slot, std::move(hash));
  }
};

}  // namespace velta::api::test
