#pragma once
// The node's own validator record, gossiped when the node is in the cached set: its stake,
// online flag and the set's epoch, signed with the node key. At most one unforced send per
// 5 seconds.
#include <cstdint>
#include <functional>
#include <string>

#include "crypto/ed25519.hpp"
#include "network/gossip_error.hpp"
#include "network/gossip_message.hpp"
#include "runtime/task.hpp"
#include "util/bytes.hpp"
#include "util/result.hpp"
#include "validator/directory.hpp"

namespace velta::validator {

inline constexpr std::uint64_t kSelfRecordIntervalMs = 5'000;

using GossipSend = std::function<runtime::Task<Result<void, network::GossipError>>(network::GossipMessage)>;

// The signed 57 bytes: key, stake (u64 LE), online (1 byte), timestamp ms (u64 LE), epoch (u64 LE).
Bytes self_record_message(const ValidatorKey& key, std::uint64_t stake, bool online, std::uint64_t timestamp_ms,
                          std::uint64_t epoch);

runtime::Task<void> broadcast_self_record(ValidatorSetManager& manager, bool force, const crypto::Ed25519KeyPair& key,
                                          std::string sender, const GossipSend& send);
// With the node key pair, the node id as sender and the gossip broadcast.
runtime::Task<void> broadcast_self_record(ValidatorSetManager& manager, bool force);

}  // namespace velta::validator
