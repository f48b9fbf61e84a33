#pragma once
// The process-wide objects the status readers look at, each reached through a replaceable
// source so that a test can give its own. An empty source, or one that yields nothing, means
// the object does not exist (yet): every reader then takes its documented fallback.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "blockchain/block.hpp"
#include "blockchain/state/chain_state.hpp"
#include "runtime/task.hpp"
#include "vornic/engine/bft_engine.hpp"

namespace velta::api {

struct ChainSources {
  std::function<std::shared_ptr<blockchain::ChainLock>()> chain;
  std::function<vornic::EngineHandle()> engine;
  // The slot manager's current slot; nothing while no slot manager exists.
  std::function<std::optional<std::uint64_t>()> runtime_slot;
  // The published chain tip's current slot; nothing while none is published.
  std::function<std::optional<std::uint64_t>()> published_tip_slot;

  // GLOBAL_BLOCKCHAIN_STATE, the registered engine, the published chain tip; no slot manager
  // yet.
  static ChainSources process();
};

// The engine's finalized slot (0 when nothing is finalized), under its inner lock.
runtime::Task<std::uint64_t> vornic_finalized_slot(vornic::VornicBft& engine);
// The engine's hash for `slot`, or nothing.
runtime::Task<std::optional<std::string>> vornic_finalized_hash(vornic::VornicBft& engine, std::uint64_t slot);

// The engine's finalized slot and its hash (empty when the slot is 0 or has no hash), read
// while the caller holds the engine's read lock.
struct EngineFinality {
  std::uint64_t slot = 0;
  std::string hash;
};
runtime::Task<EngineFinality> read_engine_finality(vornic::VornicBft& engine);

// Clamps the engine's finality to the newest block the node holds: a finalized slot above
// `last_block_slot` reports `last_block_slot` with an empty hash.
EngineFinality clamp_finality(const EngineFinality& raw, std::uint64_t last_block_slot);

}  // namespace velta::api
