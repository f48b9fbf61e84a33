#include "vornic/consensus_config.hpp"
#include "vornic/leader.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "blockchain/execution/block_helpers.hpp"
#include "blockchain/execution/evm_block.hpp"
#include "blockchain/recent_blockhash.hpp"
#include "blockchain/temporal_anchor_rules.hpp"
#include "consensus/vote_actor.hpp"
#include "crypto/blake3.hpp"
#include "genesis/genesis.hpp"
#include "netparams/network.hpp"
#include "node/config_cache.hpp"
#include "node/node_identity.hpp"
#include "staking/min_stake.hpp"
#include "sync/slot_clock.hpp"
#include "sync/slot_state_file.hpp"
#include "transaction/signature.hpp"
#include "util/clock.hpp"
#include "util/env.hpp"
#include "util/hex.hpp"
#include "util/recovery_mode.hpp"
#include "util/u128.hpp"
#include "vornic/domain_tags.hpp"
#include "vornic/vote_utils.hpp"

namespace velta::vornic {
namespace {

constexpr std::uint8_t kConsensusVoteSignatureScheme = 2;
constexpr std::uint8_t kConsensusBlockSignatureScheme = 3;
constexpr std::uint8_t kConsensusContractTxEnvelope = 3;
constexpr std::uint32_t kConsensusSnapshotFormat = 5;
constexpr std::uint64_t kConsensusProtocolLimits[] = {
    524288, 65536, 393216, 480000000, 4000000, 30000000, 50000, 5000,   25000,  10000,      500000,
    25000,  10,    64,     128,       262144,  262144,   16384, 5000,   1,      10000000000,
};
static_assert(std::size(kConsensusProtocolLimits) == 21);
constexpr std::uint64_t kConsensusProtocolAmount = 1'000'000'000;
constexpr std::uint8_t kConsensusProtocolFlags[] = {1, 0, 0};
constexpr std::string_view kStakingActivationFingerprintTag = "STK2_ACT";
static_assert(kStakingActivationFingerprintTag.size() == 8);

std::atomic<std::uint64_t> g_consensus_config_gate_last{0};

std::uint64_t consensus_nonzero_or(std::uint64_t value, std::uint64_t fallback) { return value == 0 ? fallback : value; }

bool dynamic_validators_allowed(const node::NodeConfig& config) {
  return !config.validator_discovery || config.validator_discovery->allow_dynamic_validators;
}

// Genesis validators, then validator_discovery's and the top-level bootstrap validators,
// sorted by key text then stake, exact duplicates dropped.
std::vector<std::pair<std::string, std::uint64_t>> static_validator_table(const node::NodeConfig& config) {
  std::vector<std::pair<std::string, std::uint64_t>> table;
  for (const auto& v : genesis::embedded_genesis_manifest()->validators) table.emplace_back(v.pubkey, v.stake);
  if (config.validator_discovery) {
    for (const auto& v : config.validator_discovery->bootstrap_validators) table.emplace_back(v.id, v.stake);
  }
  if (config.bootstrap_validators) {
    for (const auto& v : *config.bootstrap_validators) table.emplace_back(v.pubkey, v.stake);
  }
  std::sort(table.begin(), table.end());
  table.erase(std::unique(table.begin(), table.end()), table.end());
  return table;
}

class FingerprintFeed {
 public:
  void bytes(const void* data, std::size_t size) {
    hasher_.update(ByteView(static_cast<const std::uint8_t*>(data), size));
  }
  void text(std::string_view s) { bytes(s.data(), s.size()); }
  void u8(std::uint8_t v) { bytes(&v, 1); }
  void u64(std::uint64_t v) { le(v, 8); }
  void u32(std::uint32_t v) { le(v, 4); }
  void u16(std::uint16_t v) { le(v, 2); }
  void u128(velta::u128 v) {
    u64(static_cast<std::uint64_t>(v));
    u64(static_cast<std::uint64_t>(v >> 64));
  }
  Hash32 finish() { return hasher_.finalize(); }

 private:
  void le(std::uint64_t v, int n) {
    std::uint8_t b[8];
    for (int i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
    bytes(b, static_cast<std::size_t>(n));
  }
  crypto::Blake3Hasher hasher_;
};

}  // namespace

std::uint64_t slot_vrf_activation_slot() {
  return util::env_unsigned<std::uint64_t>("VELTA_REQUIRE_SLOT_VRF_FROM_SLOT", kNeverActivationSlot, util::Trim::yes);
}

std::uint64_t evm_activation_slot() { return blockchain::block_evm_activation_slot(); }

std::uint64_t evm_chain_id() { return netparams::evm_chain_id(); }

std::uint64_t committee_max_validators() {
  return consensus_nonzero_or(util::env_unsigned<std::uint64_t>("COMMITTEE_MAX_VALIDATORS", 200, util::Trim::yes), 200);
}

std::uint64_t max_finalization_lag() {
  return consensus_nonzero_or(util::env_unsigned<std::uint64_t>("MAX_FINALIZATION_LAG", 512), 512);
}

bool require_parent_attestation() { return util::env_flag_default_on("REQUIRE_PARENT_ATTESTATION"); }

Hash32 consensus_config_fingerprint(std::uint16_t protocol_version, const Hash32& genesis_hash) {
  return consensus_config_fingerprint(protocol_version, genesis_hash, node::config_or_default());
}

Hash32 consensus_config_fingerprint(std::uint16_t protocol_version, const Hash32& genesis_hash,
                                    const node::NodeConfig& config) {
  FingerprintFeed feed;
  feed.text(kConsensusConfigFingerprintTag);
  const auto cluster = netparams::cluster_identifier();
  feed.bytes(cluster.data(), cluster.size());
  feed.bytes(genesis_hash.data(), genesis_hash.size());
  feed.u64(sync::genesis_time_us().value_or(0) / 1'000);
  feed.u64(sync::slot_duration_ms());
  feed.u64(sync::kTicksPerSlot);
  (void)sync::slots_per_epoch();  // warns about a runtime override; the compiled value is hashed
  feed.u64(sync::kSlotsPerEpoch);
  feed.u64(staking::min_validator_stake());
  feed.u64(sync::kMaxFutureSlotDrift);
  feed.u64(sync::kMaxLocalProductionSlotDrift);
  feed.u64(rr_slots_per_leader());
  feed.u64(stake_weighted_leader_from_slot());
  feed.u64(blockchain::published_leader_schedule_from_slot().value_or(kNeverActivationSlot));
  feed.u64(blockchain::temporal_anchor_activation_slot());
  feed.u64(blockchain::min_vdf_iterations());
  feed.u64(slot_vrf_activation_slot());
  const bool dynamic = dynamic_validators_allowed(config);
  feed.u8(dynamic ? 1 : 0);
  if (!dynamic) {
    for (const auto& [key, stake] : static_validator_table(config)) {
      feed.text(key);
      feed.u64(stake);
    }
  }
  feed.u64(evm_activation_slot());
  feed.u64(evm_chain_id());
  feed.u8(kConsensusVoteSignatureScheme);
  feed.u8(kConsensusBlockSignatureScheme);
  feed.u64(strict_signature_envelopes_from_slot());
  feed.u8(kConsensusContractTxEnvelope);
  feed.u32(kConsensusSnapshotFormat);
  if (const std::uint64_t staking = blockchain::staking_atomic_activation_slot(); staking != kNeverActivationSlot) {
    feed.text(kStakingActivationFingerprintTag);
    feed.u64(staking);
  }
  for (std::string_view name : kConsensusSafetySwitches) {
    feed.u8(util::env_flag_enabled_or_on(std::string(name).c_str()) ? 1 : 0);
  }
  feed.u8(require_parent_attestation() ? 1 : 0);
  feed.u8(consensus::expiring_lockout_enabled() ? 1 : 0);
  feed.u8(util::recovery_mode_active() ? 1 : 0);
  feed.u64(committee_max_validators());
  feed.u64(max_finalization_lag());
  for (std::uint64_t limit : kConsensusProtocolLimits) feed.u64(limit);
  feed.u128(kConsensusProtocolAmount);
  for (std::uint8_t flag : kConsensusProtocolFlags) feed.u8(flag);
  feed.u16(protocol_version);
  return feed.finish();
}

std::string consensus_config_report(std::uint16_t protocol_version, std::string_view genesis_hash_hex) {
  Hash32 genesis_hash{};
  if (auto decoded = util::hex_decode(genesis_hash_hex); decoded && decoded->size() >= genesis_hash.size()) {
    std::memcpy(genesis_hash.data(), decoded->data(), genesis_hash.size());
  }
  const node::NodeConfig& config = node::config_or_default();
  const std::string dir = sync::consensus_dir(config);
  const std::string state_path = sync::slot_state_path();
  const auto genesis_us = sync::genesis_time_us();
  auto number_or_null = [](const std::optional<std::uint64_t>& v) { return v ? nlohmann::json(*v) : nlohmann::json(); };

  nlohmann::json report = nlohmann::json::object();
  report["slot_state_path"] = state_path;
  report["persisted_slot"] = number_or_null(sync::read_persisted_slot(state_path));
  report["wall_clock_slot"] = number_or_null(sync::wall_clock_slot());
  report["max_future_slot_drift"] = sync::kMaxFutureSlotDrift;
  report["max_local_production_future_slot_drift"] = sync::kMaxLocalProductionSlotDrift;
  report["genesis_time_unix"] =
      number_or_null(genesis_us ? std::optional<std::uint64_t>(*genesis_us / 1'000'000) : std::nullopt);
  report["slot_zero_unix_ms"] = number_or_null(genesis_us ? std::optional<std::uint64_t>(*genesis_us / 1'000) : std::nullopt);
  report["slot_duration_ms"] = sync::slot_duration_ms();
  report["ticks_per_slot"] = sync::kTicksPerSlot;
  report["slots_per_epoch"] = sync::kSlotsPerEpoch;
  report["min_validator_stake"] = staking::min_validator_stake();
  report["allow_dynamic_validators"] = dynamic_validators_allowed(config);
  report["rr_slots_per_leader"] = rr_slots_per_leader();
  report["stake_weighted_leader_from_slot"] = stake_weighted_leader_from_slot();
  report["published_leader_schedule_from_slot"] = number_or_null(blockchain::published_leader_schedule_from_slot());
  report["temporal_anchor_activation_slot"] = blockchain::temporal_anchor_activation_slot();
  report["min_vdf_iterations"] = blockchain::min_vdf_iterations();
  report["slot_vrf_activation_slot"] = slot_vrf_activation_slot();
  report["evm_activation_slot"] = evm_activation_slot();
  report["evm_chain_id"] = evm_chain_id();
  report["vote_signature_scheme"] = kConsensusVoteSignatureScheme;
  report["block_signature_scheme"] = kConsensusBlockSignatureScheme;
  report["strict_signature_envelopes_from_slot"] = strict_signature_envelopes_from_slot();
  report["contract_transaction_envelope"] = kConsensusContractTxEnvelope;
  report["snapshot_format"] = kConsensusSnapshotFormat;
  report["committee_max_validators"] = committee_max_validators();
  report["max_canonical_block_bytes"] = 524288;
  report["max_canonical_tx_bytes"] = 393216;
  report["max_block_cu"] = 480000000;
  report["max_tx_cu"] = 4000000;
  report["consensus_base_signature_fee"] = 5000;
  report["consensus_price_per_compute_unit"] = 1;
  report["finality_inactivity_leak"] = false;
  report["legacy_vote_switches_in_production"] = false;
  report["state_root_hard_reject"] = true;
  report["protocol_version"] = protocol_version;
  report["config_fingerprint_hash"] = util::hex_encode(consensus_config_fingerprint(protocol_version, genesis_hash));
  report["config_fingerprint_path"] = dir + "/config_fingerprint.txt";
  report["genesis_hash_path"] = dir + "/genesis_hash.txt";
  report["genesis_header_path"] = dir + "/genesis.header";
  report["finality_checkpoint_path"] = dir + "/finalized_checkpoint.json";
  return report.dump();
}

std::string validator_snapshots_dir() {
  const std::string base = util::env_text("VELTA_DATA_DIR").value_or("./data");
  return base + "/validator_" + node::node_pubkey_b58() + "/snapshots";
}

std::uint64_t unix_time_ms() { return util::unix_millis(); }

bool five_second_gate() {
  const std::uint64_t now = util::unix_seconds();
  std::uint64_t last = g_consensus_config_gate_last.load();
  if ((now > last ? now - last : 0) < 5) return false;
  return g_consensus_config_gate_last.compare_exchange_strong(last, now);
}

}  // namespace velta::vornic
