#include "blockchain/store/received_block_chain.hpp"

#include <string>

#include "account/total_supply.hpp"
#include "blockchain/block_limits.hpp"
#include "blockchain/log_target.hpp"
#include "blockchain/state/chain_insert.hpp"
#include "blockchain/state/chain_summary.hpp"
#include "blockchain/state/recent_hashes.hpp"
#include "blockchain/store/block_store.hpp"
#include "blockchain/store/store_helpers.hpp"
#include "tx_fabric/fee_market.hpp"
#include "util/hex.hpp"
#include "util/log.hpp"
#include "util/saturating.hpp"

namespace velta::blockchain {
namespace {

Status received_block_latest_slot(const ReceivedBlockChainServices& services, std::uint64_t slot) {
  if (services.write_latest_slot) return services.write_latest_slot(slot);
  if (auto written = account::write_latest_slot(slot); !written) return Err(written.error().to_string());
  return {};
}

// Steps under the chain write lock; the block is already in the database.
Status received_block_chain_part(const ChainWriteGuard& guard, const Block& block, const BlockApplyResult& result,
                                 const ReceivedBlockChainServices& services) {
  // The chain decides first: a refused block changes no balance and no supply.
  if (!add_block_to_chain(guard, block)) {
    return Err(fmt::format("Block #{} rejected by chain validation", block.index));
  }
  Blockchain& state = *guard;
  for (const auto& [key, account] : result.accounts) state.balances[key] = account.balance;
  if (result.burned_fees != 0 && BURN_COUNTED_BLOCKS().try_insert(block.hash, true)) {
    state.burned_supply += result.burned_fees;
    state.total_supply = state.total_supply > result.burned_fees ? state.total_supply - result.burned_fees : 0;
    if (services.database) save_burned_supply(*services.database, state.burned_supply);
  }
  state.index_block_hash(block.hash, block.index);
  state.latest_block_hash = block.hash;
  Hash32 recent{};
  if (util::hex_decode_into(block.hash, recent)) record_recent_hash(recent, block.slot);
  if (block.slot > state.current_slot) {
    state.current_slot = note_materialized_ledger_slot(block.slot, "validated-block-process");
    if (auto written = received_block_latest_slot(services, state.current_slot); !written) return written;
  }
  self_heal_latest_block_hash(guard);
  refresh_cached_chain_tip(guard);
  return {};
}

}  // namespace

std::uint64_t block_compute_units(const Block& block) {
  std::uint64_t units = 0;
  for (const auto& tx : block.transactions) units = util::saturating_add(units, protocol_compute_units(tx));
  return units;
}

runtime::Task<void> adjust_fee_market_after_block(storage::Store& db, const Block& block) {
  const std::uint64_t units = block_compute_units(block);
  auto recording = tx_fabric::record_block_fee_usage_persisted(db, units, block.slot);
  if (auto adjusted = co_await std::move(recording); !adjusted) {
    VLOG_WARN(kChainLogTarget, "Fee market adjustment failed: {}", adjusted.error());
  } else {
    VLOG_DEBUG(kChainLogTarget, "Fee market adjusted after block slot={} cu={} ", block.slot, units);
  }
}

runtime::Task<Status> insert_received_block(const Block& block, const BlockApplyResult& result,
                                            const ReceivedBlockChainServices& services) {
  {
    auto locking = services.chain->try_write_for(kReceivedBlockChainLockTimeout);
    auto guard = co_await std::move(locking);
    if (!guard) co_return Err(std::string("Blockchain write lock timeout (10s) in atomically_commit_block"));
    if (auto done = received_block_chain_part(*guard, block, result, services); !done) co_return done;
  }
  // The fee lock is taken only once the chain lock is released.
  if (services.database) {
    auto adjusting = adjust_fee_market_after_block(services.database->db(), block);
    co_await std::move(adjusting);
  }
  co_return Status{};
}

}  // namespace velta::blockchain
