#pragma once
// The end of a refresh cycle: settles genesis stakes and the total, stores every entry in
// `validators_cf` in one batch, commits the set into `cached_set` with the next directory
// epoch, publishes it to watchers, reports it, sends the own record and the changes since the
// start of the cycle as signed deltas.
//
//   validators_cf  32 key bytes        58-byte ValidatorInfo
//   validators_cf  "json:{key text}"   {"epoch":{"pending":true},"online":B,"pubkey":"..","stake":N}
//   validators_cf  "summary:latest"    {"count":N,"generated_at_ms":<seconds>,"total_stake":N}
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "crypto/ed25519.hpp"
#include "network/gossip_message.hpp"
#include "runtime/task.hpp"
#include "util/bytes.hpp"
#include "util/result.hpp"
#include "validator/directory.hpp"
#include "validator/epoch_freeze.hpp"
#include "validator/self_record.hpp"

namespace velta::validator {

// More changes than this go out with the periodic snapshot instead of deltas.
inline constexpr std::size_t kMaxDeltaChanges = 25;

// Who signs and sends a cycle's announcements.
struct RefreshIdentity {
  std::string node_id;          // sender of gossip messages; this node in discovery
  crypto::Ed25519KeyPair key;   // the node key pair; its base58 public key is node_key_text
  GossipSend send;              // the gossip broadcast
  // Whether self-heal and auto-stake run; empty: is_validator_runtime() at each cycle.
  std::function<bool()> validator_runtime;
  // The staking-epoch stage's slot source and transition; empty: process_epoch_stage_hooks().
  std::optional<EpochStageHooks> epoch_hooks;
};

// The node id, a copy of the node key pair and broadcast_gossip.
RefreshIdentity process_refresh_identity();

// The changes of a cycle against the set at its start, keyed by the public key.
struct SetChanges {
  std::vector<ValidatorInfo> adds;
  std::vector<ValidatorInfo> updates;  // stake or online flag differ
  std::vector<ValidatorInfo> removes;  // with their previous values
  std::size_t count() const { return adds.size() + updates.size() + removes.size(); }
};
SetChanges set_changes(const std::vector<ValidatorInfo>& previous, const std::vector<ValidatorInfo>& final_list);

// The signed 49 bytes: key, stake (u64 LE), online (1 byte), epoch (u64 LE).
Bytes delta_signature_message(const ValidatorKey& key, std::uint64_t stake, bool online, std::uint64_t epoch);
// {"auto_stake_assigned":B,"epoch":N,"is_online":B,"public_key":[..],"signature_b58":"..",
//  "slash_quarantine_until":N,"stake":N}, signed with `key` for `epoch`.
std::string delta_json(const ValidatorInfo& entry, std::uint64_t epoch, const crypto::Ed25519KeyPair& key);

// The records of one cycle's batch.
std::string validator_json_record(const ValidatorInfo& entry);
std::string validator_summary_record(std::size_t count, std::uint64_t total_stake, std::uint64_t unix_secs);

// Steps from the genesis stakes to the delta broadcast. Errors: "Column family validators_cf
// missing", "RocksDB write failed: {}" (nothing committed then). A commit that cannot get the
// write lock within 2 s ends in success without changing the set (`committed`, when given,
// tells whether the set was replaced).
runtime::Task<Status> commit_refreshed_set(ValidatorSetManager& manager, std::vector<ValidatorInfo> previous,
                                           std::vector<ValidatorInfo> candidates, bool startup,
                                           const RefreshIdentity& identity, bool* committed = nullptr);

}  // namespace velta::validator
