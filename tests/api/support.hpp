#pragma once
// A chain state and an engine of their own for the API readers, reached through sources.
#include <memory>
#include <string>

#include "api/status_sources.hpp"
#include "blockchain/state/chain_state.hpp"
#include "node/config.hpp"
#include "vornic/engine/bft_engine.hpp"

namespace velta::api::test {

// 64 hex digits derived from `n`.
inline std::string hash_of(std::uint64_t n) {
  std::string digits = std::to_string(n);
  return std::string(64 - digits.size(), 'a') + digits;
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

  // Sets the engine's finalized slot and its hash.
  void finalize(std::uint64_t slot, std::string hash) {
    auto& e = const_cast<vornic::VornicBft&>(**engine->try_read());
    **e.finalized_slot.try_write() = slot;
    if (!hash.empty()) (*e.finalized_hash_by_slot.try_write())->emplace(slot, std::move(hash));
  }
};

}  // namespace velta::api::test
