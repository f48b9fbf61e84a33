#include "api/chain_sources.hpp"

#include "storage/chain_stand_ins.hpp"
#include "vornic/engine/chain_tip_snapshot.hpp"

namespace velta::api {

ChainSources ChainSources::process() {
  ChainSources s;
  s.chain = [] { return blockchain::global_blockchain_state(); };
  s.engine = [] { return vornic::global_bft_engine(); };
  s.runtime_slot = []() -> std::optional<std::uint64_t> {
    const std::uint64_t slot = storage::current_slot();
    if (slot == 0) return std::nullopt;
    return slot;
  };
  s.published_tip_slot = []() -> std::optional<std::uint64_t> {
    const auto tip = vornic::chain_tip_snapshot();
    if (!tip) return std::nullopt;
    return tip->current_slot;
  };
  return s;
}

runtime::Task<std::uint64_t> vornic_finalized_slot(vornic::VornicBft& engine) {
  auto guard = co_await engine.finalized_slot.read();
  co_return *guard;
}

runtime::Task<std::optional<std::string>> vornic_finalized_hash(vornic::VornicBft& engine, std::uint64_t slot) {
  auto guard = co_await engine.finalized_hash_by_slot.read();
  auto it = guard->find(slot);
  if (it == guard->end()) co_return std::nullopt;
  co_return it->second;
}

runtime::Task<EngineFinality> read_engine_finality(vornic::VornicBft& engine) {
  EngineFinality f;
  f.slot = co_await vornic_finalized_slot(engine);
  if (f.slot != 0) f.hash = (co_await vornic_finalized_hash(engine, f.slot)).value_or("");
  co_return f;
}

EngineFinality clamp_finality(const EngineFinality& raw, std::uint64_t last_block_slot) {
  if (raw.slot > last_block_slot) return EngineFinality{last_block_slot, {}};
  return raw;
}

}  // namespace velta::api
