#include "blockchain/production/tx_selection.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>

#include <fmt/ranges.h>

#include "blockchain/block_tx_dedup.hpp"
#include "blockchain/execution/evm_block.hpp"
#include "blockchain/log_target.hpp"
#include "blockchain/recent_blockhash.hpp"
#include "blockchain/stored_block.hpp"
#include "blockchain/tx_canonical_limits.hpp"
#include "storage/chain_stand_ins.hpp"
#include "storage/database.hpp"
#include "transaction/canonical.hpp"
#include "transaction/compute_units.hpp"
#include "tx_fabric/ingress.hpp"
#include "tx_fabric/pipeline.hpp"
#include "tx_fabric/ruridazeze.hpp"
#include "util/env.hpp"
#include "util/log.hpp"

namespace velta::blockchain::production {
namespace {

std::uint64_t selection_sat_add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

std::string_view selection_prefix(std::string_view text, std::size_t n) { return text.substr(0, n); }

}  // namespace

std::vector<std::uint64_t> shard_pass_one_budgets(std::uint64_t cap, std::uint16_t shards) {
  const std::uint64_t n = std::max<std::uint16_t>(shards, 1);
  const std::uint64_t per = std::max<std::uint64_t>(cap / n, 1);
  std::vector<std::uint64_t> budgets(n, per);
  const std::uint64_t used = (n - 1) * per;
  budgets.back() = std::max<std::uint64_t>(cap > used ? cap - used : 0, 1);
  return budgets;
}

std::vector<std::uint16_t> shard_pass_two_order(std::uint64_t slot, std::uint16_t shards) {
  const std::uint16_t n = std::max<std::uint16_t>(shards, 1);
  std::vector<std::uint16_t> order;
  for (std::uint16_t i = 0; i < n; ++i) order.push_back(static_cast<std::uint16_t>((slot % n + i) % n));
  return order;
}

std::uint64_t estimated_block_compute_units(const Transaction& tx) {
  using transaction::TransactionType;
  const std::uint64_t a = std::min<std::uint64_t>(tx.compute_units, 4'000'000);
  switch (tx.transaction_type) {
    case TransactionType::EvmTransfer:
    case TransactionType::EvmContract:
      return transaction::evm_compute_units(tx);
    case TransactionType::Transfer:
      return std::max<std::uint64_t>(a, 5'000);
    case TransactionType::Vote:
      return std::max<std::uint64_t>(a, 10'000);
    case TransactionType::ContractDeploy:
      return std::max<std::uint64_t>(a, 500'000 + (tx.wasm ? tx.wasm->size() : 0));
    case TransactionType::ContractCall:
      return std::max<std::uint64_t>(a, 500'000 + (tx.vote_data ? tx.vote_data->size() : 0));
    case TransactionType::TokenOp: {
      if (!tx.token_op) return std::max<std::uint64_t>(a, 25'000);
      std::uint64_t len10 = 0;
      if (__builtin_mul_overflow(static_cast<std::uint64_t>(tx.token_op->size()), 10u, &len10)) len10 = UINT64_MAX;
      return std::max<std::uint64_t>(a, selection_sat_add(25'000, len10));
    }
    default:
      return std::max<std::uint64_t>(a, 25'000);
  }
}

std::uint64_t block_payload_tx_size(const Transaction& tx, bool compact_wire) {
  const std::uint64_t size = transaction_canonical_size(tx);
  return compact_wire ? selection_sat_add(size, 5) : size;
}

CapSplit apply_byte_cap(TxList txs, const std::function<std::uint64_t(const Transaction&)>& size_of) {
  CapSplit out;
  std::uint64_t running = kBlockPayloadHeader;
  for (auto& tx : txs) {
    const std::uint64_t size = size_of(tx);
    if (size > kBlockPayloadLimit - running) {
      out.set_aside.push_back(std::move(tx));
    } else {
      running += size;
      out.included.push_back(std::move(tx));
    }
  }
  return out;
}

CapSplit apply_compute_cap(TxList txs, const std::function<std::uint64_t(const Transaction&)>& units_of) {
  CapSplit out;
  std::uint64_t used = 0;
  for (auto& tx : txs) {
    const std::uint64_t next = selection_sat_add(used, units_of(tx));
    if (next > kBlockComputeUnitCap) {
      out.set_aside.push_back(std::move(tx));
    } else {
      used = next;
      out.included.push_back(std::move(tx));
    }
  }
  return out;
}

std::size_t apply_expiry_filter(std::uint64_t slot, TxList& txs) {
  const std::size_t before = txs.size();
  std::erase_if(txs, [slot](const Transaction& tx) { return tx.last_valid_slot != 0 && slot > tx.last_valid_slot; });
  return before - txs.size();
}

Regrouped flatten_groups(std::vector<tx_fabric::ExecutionGroup> groups) {
  Regrouped out;
  out.groups = groups.size();
  if (groups.empty()) return out;
  out.offsets.emplace();
  for (auto& g : groups) {
    for (auto& tx : g.txs) out.txs.push_back(std::move(tx));
    out.offsets->push_back(out.txs.size());
  }
  return out;
}

Regrouped rederive_parallel_groups(TxList txs) {
  std::vector<tx_fabric::FabricEntry> entries;
  entries.reserve(txs.size());
  for (auto& tx : txs) {
    tx_fabric::FabricEntry e;
    e.access = tx_fabric::build_account_access(tx);
    e.tx = std::move(tx);
    entries.push_back(std::move(e));
  }
  return flatten_groups(tx_fabric::build_conflict_sets(std::move(entries)));
}

bool shard_partitioned_builder_enabled() {
  auto text = util::env_text("VELTA_ENABLE_SHARD_PARTITIONED_BLOCK_BUILDER");
  if (!text) return true;
  std::string v = *text;
  std::transform(v.begin(), v.end(), v.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return !(v == "0" || v == "false" || v == "no" || v == "off");
}

SelectionServices node_selection_services(std::shared_ptr<storage::Database> database) {
  SelectionServices s;
  s.fabric = tx_fabric::global_tx_fabric();
  s.ingress_ready = tx_fabric::ingress_handle() != nullptr;
  s.streamline_drain = [](std::uint64_t n) { return tx_fabric::take_block_transactions(n); };
  s.return_to_fabric = [fabric = s.fabric](TxList txs) {
    if (fabric && !txs.empty()) tx_fabric::shard_fabric_enqueue(*fabric, std::move(txs), storage::current_slot());
  };
  s.evm_nonce_filter = [database](std::uint64_t slot, TxList txs) {
    if (!database) return std::pair<TxList, TxList>{std::move(txs), {}};
    TxList deferred = evm_nonce_filter(database->db(), slot, txs).deferred;
    return std::pair<TxList, TxList>{std::move(txs), std::move(deferred)};
  };
  s.recent_blockhash = [database](const Transaction& tx, std::uint64_t slot, const Blockchain* chain) -> Status {
    RecentBlockhashContext ctx;
    ctx.current_slot = slot;
    if (chain != nullptr) {
      ctx.chain = [chain](std::string_view h) { return find_anchor_slot(h, chain->chain); };
    }
    if (database) {
      ctx.database = [database](std::string_view h) { return tx_fabric::database_anchor_slot(*database, h); };
    }
    if (auto ok = validate_recent_blockhash(tx, ctx, true); !ok) return Err(ok.error().to_string());
    return {};
  };
  s.compact_wire = compact_block_wire_enabled();
  s.shard_partitioned = shard_partitioned_builder_enabled();
  return s;
}

runtime::Task<Selection> select_block_transactions(std::uint64_t slot, std::string parent_hash, std::uint64_t cap,
                                                   std::shared_ptr<ChainLock> chain_state,
                                                   const SelectionServices& services) {
  const bool fabric_path = services.fabric && services.ingress_ready;
  auto give_back = [&](TxList txs) {
    if (services.ingress_ready && services.return_to_fabric && !txs.empty()) services.return_to_fabric(std::move(txs));
  };
  auto streamline = [&](std::uint64_t n) { return services.streamline_drain ? services.streamline_drain(n) : TxList{}; };

  // 1-2: drain.
  const std::uint64_t pipeline_before = fabric_path ? tx_fabric::fabric_pending_total(*services.fabric) : 0;
  if (pipeline_before != 0) VLOG_DEBUG(kChainLogTarget, "[BLOCK DRAIN] Slot={} pipeline_len_before={}", slot, pipeline_before);
  Selection out;
  TxList txs;
  GroupOffsets offsets;
  if (!fabric_path) {
    txs = streamline(cap);
  } else {
    auto& fabric = *services.fabric;
    std::vector<tx_fabric::ExecutionGroup> groups;
    if (services.shard_partitioned) {
      const std::uint16_t n = std::max<std::uint16_t>(fabric.shard_count, 1);
      const std::uint64_t g0 = fabric.ingress_generation.load(std::memory_order_acquire);
      const auto budgets = shard_pass_one_budgets(cap, n);
      std::uint64_t total = 0;
      auto take = [&](std::uint16_t shard, std::uint64_t budget, bool log) {
        auto got = services.drain_shard ? services.drain_shard(fabric, shard, budget, parent_hash, slot)
                                        : tx_fabric::drain_fabric_shard(&fabric, shard, budget, parent_hash, slot);
        std::uint64_t sum = 0;
        for (const auto& g : got) sum += g.txs.size();
        if (log && sum != 0) {
          VLOG_DEBUG(kChainLogTarget, "[BLOCK DRAIN SHARD] slot={} shard={} budget={} drained={} groups={}", slot, shard,
                     budget, sum, got.size());
        }
        for (auto& g : got) groups.push_back(std::move(g));
        total = selection_sat_add(total, sum);
        return sum;
      };
      for (std::uint16_t s = 0; s < n; ++s) take(s, budgets[s], true);
      std::uint64_t remaining = cap > total ? cap - total : 0;
      for (std::uint16_t s : shard_pass_two_order(slot, n)) {
        if (remaining == 0) break;
        const std::uint64_t got = take(s, remaining, false);
        remaining = remaining > got ? remaining - got : 0;
      }
      if (total != 0) {
        VLOG_DEBUG(kChainLogTarget, "[BLOCK DRAIN SHARD] slot={} total_drained={} shard_partitioned_builder=true", slot,
                   total);
      }
      // Persistence releases that overlap the assembly change nothing in it: every drained entry
      // was ready, and each is checked again below. Sending them back would restart their wait in
      // the fabric, and under steady submissions every assembly overlaps some release, so blocks
      // would stay empty while the fabric fills.
      if (fabric.ingress_generation.load(std::memory_order_acquire) != g0) {
        VLOG_DEBUG(kChainLogTarget,
                   "[BLOCK VISIBILITY] slot={} kept {} transactions drained while persistence releases overlapped "
                   "multi-shard assembly",
                   slot, total);
      }
    } else {
      groups = tx_fabric::drain_fabric_for_slot(&fabric, cap, parent_hash, slot);
    }
    std::uint64_t group_total = 0;
    for (const auto& g : groups) group_total += g.txs.size();
    if (group_total != 0 || pipeline_before != 0) {
      VLOG_DEBUG(kChainLogTarget, "[BLOCK DRAIN POST-SL] slot={} groups={} group_tx_total={} pipeline_was={}", slot,
                 groups.size(), group_total, pipeline_before);
    }
    if (!groups.empty()) {
      const std::size_t count = groups.size();
      auto flat = flatten_groups(std::move(groups));
      txs = std::move(flat.txs);
      offsets = std::move(flat.offsets);
      VLOG_DEBUG(kChainLogTarget, "[PARALLEL GROUPS] Drained {} TXs in {} groups for slot {} (offsets={})", txs.size(),
                 count, slot, fmt::join(*offsets, ","));
    } else {
      txs = streamline(cap);
    }
  }
  out.drained = txs.size();

  // 3: sharding filter (offsets left as they are).
  if (services.own_shard_sender) {
    const std::size_t before = txs.size();
    std::erase_if(txs, [&](const Transaction& tx) {
      auto own = services.own_shard_sender(tx.from);
      return own.has_value() && !*own;
    });
    if (txs.size() != before) {
      VLOG_DEBUG(kChainLogTarget, "[SHARDING] block-build kept {}/{} txs (own-shard senders only)", txs.size(), before);
    }
  }
  // 4.
  const std::uint64_t pipeline_after = fabric_path ? tx_fabric::fabric_pending_total(*services.fabric) : 0;
  if (!txs.empty() || pipeline_before != 0) {
    VLOG_DEBUG(kChainLogTarget, "[BLOCK GEN] Slot={} Drained={} PipelineBefore={} PipelineAfter={}", slot, txs.size(),
               pipeline_before, pipeline_after);
  }
  // 5: deterministic sort without a fabric.
  if (!services.fabric && txs.size() >= 2) {
    std::stable_sort(txs.begin(), txs.end(), [](const Transaction& a, const Transaction& b) {
      if (a.priority_fee != b.priority_fee) return a.priority_fee > b.priority_fee;
      if (a.fee != b.fee) return a.fee > b.fee;
      return a.tx_hash < b.tx_hash;
    });
  }
  // 6: policy filter.
  {
    const std::size_t before = txs.size();
    std::erase_if(txs, [&](const Transaction& tx) {
      auto ok = check_tx_canonical_limits(tx);
      if (ok) return false;
      VLOG_WARN(kChainLogTarget, "[BLOCK POLICY FILTER] slot={} pruned tx={} reason={}", slot,
                selection_prefix(transaction::canonical_tx_hash(tx), 16), ok.error().to_string());
      return true;
    });
    if (txs.size() != before) offsets.reset();
  }
  // 7: byte cap.
  {
    auto split = apply_byte_cap(std::move(txs),
                                [&](const Transaction& tx) { return block_payload_tx_size(tx, services.compact_wire); });
    txs = std::move(split.included);
    if (!split.set_aside.empty()) {
      VLOG_DEBUG(kChainLogTarget, "[BLOCK BYTE CAP] slot={} included={} deferred={} payload_limit={}", slot, txs.size(),
                 split.set_aside.size(), kBlockPayloadLimit);
      give_back(std::move(split.set_aside));
      offsets.reset();
    }
  }
  // 8: compute-unit cap.
  {
    auto units = [&](const Transaction& tx) { return estimated_block_compute_units(tx); };
    auto split = apply_compute_cap(std::move(txs), units);
    txs = std::move(split.included);
    if (!split.set_aside.empty()) {
      std::uint64_t used = 0;
      for (const auto& tx : txs) used = selection_sat_add(used, units(tx));
      VLOG_DEBUG(kChainLogTarget, "[BLOCK CU CAP] Included {} txs ({} CU), returned {} txs to pipeline (exceeded {} CU cap)",
                 txs.size(), used, split.set_aside.size(), kBlockComputeUnitCap);
      give_back(std::move(split.set_aside));
      offsets.reset();
    }
  }
  // 9: EVM nonce filter.
  if (services.evm_nonce_filter) {
    const std::size_t before = txs.size();
    auto [kept, deferred] = services.evm_nonce_filter(slot, std::move(txs));
    txs = std::move(kept);
    if (txs.size() != before) offsets.reset();
    give_back(std::move(deferred));
  }
  // 10: recent-blockhash filter.
  if (!txs.empty() && services.recent_blockhash) {
    std::optional<ChainReadGuard> view;
    if (chain_state) view = co_await runtime::read_lock_with_timeout(*chain_state, std::chrono::seconds(1));
    const Blockchain* chain = view ? &**view : nullptr;
    const std::size_t before = txs.size();
    std::erase_if(txs, [&](const Transaction& tx) {
      auto ok = services.recent_blockhash(tx, slot, chain);
      if (ok) return false;
      if (ok.error().find("is not a known canonical block") != std::string::npos) {
        VLOG_WARN(kChainLogTarget, "[BLOCKHASH FILTER] Pruned TX (unknown anchor) sig={} lvs={} slot={}",
                  selection_prefix(tx.signature, 16), tx.last_valid_slot, slot);
      } else {
        VLOG_WARN(kChainLogTarget, "[BLOCKHASH FILTER] Pruned TX sig={} slot={} reason={}", tx.signature, slot,
                  ok.error());
      }
      return true;
    });
    if (txs.size() != before) {
      VLOG_WARN(kChainLogTarget, "[BLOCKHASH FILTER] Slot {}: Pruned {} of {} TXs with bad/stale anchors", slot,
                before - txs.size(), before);
    }
  }
  // 11: expiry and duplicates.
  {
    const std::size_t before = txs.size();
    if (const std::size_t dropped = apply_expiry_filter(slot, txs); dropped != 0) {
      VLOG_WARN(kChainLogTarget, "[EXPIRY FILTER] Slot {}: Pruned {} of {} expired txs (current_slot={})", slot, dropped,
                before, slot);
    }
    dedup_block_transactions(slot, txs);
  }
  // 12: regrouping.
  if (offsets) {
    const std::uint64_t last = offsets->empty() ? 0 : offsets->back();
    if (last != txs.size()) {
      auto re = rederive_parallel_groups(std::move(txs));
      txs = std::move(re.txs);
      offsets = std::move(re.offsets);
      VLOG_DEBUG(kChainLogTarget, "[PARALLEL GROUPS] Re-derived offsets after filters: {} -> {} TXs, {} groups", last,
                 txs.size(), re.groups);
    }
  }
  // 13.
  if (!txs.empty()) {
    VLOG_DEBUG(kChainLogTarget, "[BLOCK BUILDER] Slot {}: collected {} transactions from pipeline (deterministically sorted)",
               slot, txs.size());
  } else {
    VLOG_DEBUG(kChainLogTarget, "[BLOCK BUILDER] Slot {}: collected 0 transactions from pipeline (creating empty block)",
               slot);
    if (fabric_path) {
      if (const auto pending = tx_fabric::fabric_pending_total(*services.fabric); pending != 0) {
        VLOG_WARN(kChainLogTarget,
                  "[BLOCK BUILDER] Slot {}: pipeline.len()={} but collected 0. Investigate drain filters or timing.", slot,
                  pending);
      }
    }
  }
  out.txs = std::move(txs);
  out.offsets = std::move(offsets);
  co_return out;
}

}  // namespace velta::blockchain::production
