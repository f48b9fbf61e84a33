#include "blockchain/execution/block_validation.hpp"

#include <string>
#include <string_view>

#include "blockchain/block_hash.hpp"
#include "blockchain/block_limits.hpp"
#include "blockchain/block_signature.hpp"
#include "blockchain/execution/block_helpers.hpp"
#include "blockchain/log_target.hpp"
#include "blockchain/slot_vrf.hpp"
#include "blockchain/temporal_anchor_rules.hpp"
#include "storage/keys.hpp"
#include "storage/schema.hpp"
#include "util/hex.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"

namespace velta::blockchain {
namespace {

BlockchainError validation_error(std::string text) {
  return BlockchainError(BlockchainErrorKind::Validation, std::move(text));
}

std::string_view validation_prefix16(std::string_view text) { return text.substr(0, 16); }

const std::string& validation_zero_root() {
  static const std::string zeros(64, '0');
  return zeros;
}

// The producer check against the published schedule, from its activation slot on.
BlockchainStatus check_published_leader(const Block& block, const storage::Database* database) {
  const auto from = published_leader_schedule_from_slot();
  if (!from || block.slot < *from) return std::monostate{};
  storage::ColumnFamily cf = database != nullptr ? database->db().cf(storage::LEADER_SCHEDULE_CF) : nullptr;
  if (cf == nullptr) return Err(validation_error("Missing LEADER_SCHEDULE_CF"));
  const auto key = storage::le8(block.slot);
  auto value = database->db().get(cf, key);
  if (!value) return Err(validation_error(fmt::format("DB read error: {}", value.error())));
  std::string stored;
  if (*value) stored.assign((*value)->begin(), (*value)->end());
  if (!*value || !util::is_valid_utf8(stored)) {
    return Err(validation_error(fmt::format("Missing activated leader schedule for slot {}", block.slot)));
  }
  if (!stored.empty() && stored != block.leader_pubkey) {
    return Err(validation_error(
        fmt::format("Leader mismatch for slot {}: expected {}, got {}", block.slot, stored, block.leader_pubkey)));
  }
  return std::monostate{};
}

// Hash, signature (not for index 0) and slot VRF: run before and after the scratch execution.
BlockchainStatus check_block_seal(const Block& block) {
  const std::string computed = compute_block_hash(block);
  if (computed != block.hash) {
    return Err(validation_error(fmt::format("block.hash mismatch for block #{}: expected {}, got {}", block.index,
                                            validation_prefix16(computed), validation_prefix16(block.hash))));
  }
  if (block.index != 0 && !verify_block_signature(block, block.leader_pubkey)) {
    return Err(validation_error(fmt::format("invalid block signature for block #{}", block.index)));
  }
  if (auto vrf = verify_slot_vrf_proof(block); !vrf) return Err(validation_error(std::move(vrf).error()));
  return std::monostate{};
}

}  // namespace

void report_state_root_mismatch(const Block& block, const BlockApplyResult& result) {
  const std::string& claimed = block.state_root ? *block.state_root : std::string();
  VLOG_ERROR(kChainLogTarget, "STATE_ROOT_MISMATCH: Block #{} | Claimed: {} | Computed: {}", block.index,
             validation_prefix16(claimed), validation_prefix16(result.state_root));
  VLOG_ERROR(kChainLogTarget, "[STATE MISMATCH DEBUG] Computed State Accounts (first 20):");
  std::size_t listed = 0;
  // The map is ordered by key bytes, a key before every key it prefixes.
  for (const auto& [key, account] : result.accounts) {
    if (listed++ == kStateMismatchReportAccounts) break;
    const std::string storage = account.storage ? fmt::format("Some(\"{}\")", util::hex_encode(*account.storage))
                                                : std::string("None");
    VLOG_ERROR(kChainLogTarget, "   Key: {} | Bal: {} | Storage: {}", key, velta::u128_to_string(account.balance),
               storage);
  }
  VLOG_ERROR(kChainLogTarget, "[STATE MISMATCH DEBUG] Block Details: Parent: {}, Txs: {}", block.parent_hash,
             block.transactions.size());
}

runtime::Task<BlockchainStatus> validate_block(const Block& block, const Block& parent,
                                               const BlockExecutionServices& services) {
  if (auto limits = check_block_resource_limits(block); !limits) {
    co_return Err(validation_error(std::move(limits).error()));
  }
  // Unsigned arithmetic: only a parent at the largest index admits a block at index 0.
  const std::uint64_t expected_index = parent.index + 1;
  if (block.index != expected_index) {
    co_return Err(validation_error(fmt::format("Invalid index: expected {}, got {}", expected_index, block.index)));
  }
  if (block.previous_hash != parent.hash) {
    co_return Err(validation_error(fmt::format("Invalid previous hash for block {}", block.index)));
  }
  if (block.parent_hash != parent.hash) {
    co_return Err(validation_error(fmt::format("Invalid parent hash for block {}", block.index)));
  }
  const TemporalAnchor* parent_anchor = parent.temporal_anchor ? &*parent.temporal_anchor : nullptr;
  if (auto anchor = check_block_temporal_anchor(block, parent_anchor); !anchor) {
    co_return Err(validation_error(std::move(anchor).error()));
  }
  if (auto leader = check_published_leader(block, services.database.get()); !leader) co_return leader;
  if (auto seal = check_block_seal(block); !seal) co_return seal;

  // Scratch execution. Execution refuses a declared state root it does not reproduce; the
  // root is compared below instead, so that a mismatch is reported in full.
  Block scratch = block;
  scratch.state_root.reset();
  BlockExecutionOptions options;
  options.parent = &parent;
  options.check_db_replay = true;
  auto applying = apply_block(scratch, options, services);
  auto applied = co_await std::move(applying);
  if (!applied) co_return Err(std::move(applied).error());
  const BlockApplyResult& result = *applied;

  const std::string& declared_tx_root = block.tx_root.empty() ? validation_zero_root() : block.tx_root;
  const std::string& derived_tx_root = result.tx_root.empty() ? validation_zero_root() : result.tx_root;
  if (declared_tx_root != derived_tx_root) {
    co_return Err(validation_error(fmt::format("tx_root mismatch for block #{}: expected {}, got {}", block.index,
                                               result.tx_root, block.tx_root)));
  }
  if (!block.state_root) {
    co_return Err(validation_error(fmt::format("Missing state_root in block #{}", block.index)));
  }
  if (*block.state_root != result.state_root) {
    report_state_root_mismatch(block, result);
    co_return Err(validation_error(fmt::format("state_root mismatch for block #{}: expected {}, got {}", block.index,
                                               validation_prefix16(result.state_root),
                                               validation_prefix16(*block.state_root))));
  }
  if (auto seal = check_block_seal(block); !seal) co_return seal;
  VLOG_INFO(kChainLogTarget, "Block #{} validated successfully (tx_root verified).", block.index);
  co_return std::monostate{};
}

}  // namespace velta::blockchain
