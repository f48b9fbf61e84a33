#pragma once
// The inbound dispatch of gossip that arrives in UDP datagrams: the gates (transport switch,
// TTL, the sender's rate bucket, de-duplication), the merge of the peers a message names, the
// handling of each kind (inline, or in a spawned task when it may wait) and the re-gossip.
//
// Everything the dispatch reaches above the network (the consensus engine, the slot manager,
// the transaction and block intake, storage and the validator directory) comes through
// GossipDispatchServices, filled once at start-up; an unset service skips its step.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "blockchain/block.hpp"
#include "network/gossip_error.hpp"
#include "network/gossip_message.hpp"
#include "network/gossip_network.hpp"
#include "network/ip_qos_table.hpp"
#include "network/quic_message_kinds_votes.hpp"
#include "network/socket_addr.hpp"
#include "runtime/task.hpp"
#include "transaction/transaction.hpp"
#include "util/lru_map.hpp"
#include "util/result.hpp"
#include "vornic/vote_utils.hpp"

namespace velta::network {

class PeerManager;

inline constexpr const char* kGossipDispatchLog = "velta_blockchain::network";

inline constexpr std::size_t kGossipDedupCapacity = 10'000;
inline constexpr double kGossipRateCost = 2048.0;
inline constexpr std::size_t kKnownPeerMergeLimit = 32;
inline constexpr std::uint16_t kKnownPeerPortMin = 8000;
inline constexpr std::uint16_t kKnownPeerPortMax = 9999;
inline constexpr std::uint64_t kVoteDriftLimit = 4096;
inline constexpr std::int64_t kVoteSkewThreshold = 5;
inline constexpr std::chrono::seconds kVoteSkewWindow{60};
inline constexpr double kVoteQosCost = 200.0;
inline constexpr auto kVoteEngineWait = std::chrono::milliseconds(500);
inline constexpr auto kHeaderEngineWait = std::chrono::seconds(2);
inline constexpr auto kHeaderVoteLimit = std::chrono::seconds(5);
inline constexpr std::size_t kBlockAnswerMaxBlocks = 64;
inline constexpr std::uint64_t kBlockAnswerMaxBytes = 10'000'000;
inline constexpr std::chrono::seconds kBlockServeWindow{2};
inline constexpr std::uint8_t kRelayScoreEvent = 5;  // +5

// The engine's operations, valid while the runner holds its read lock.
struct EngineSession {
  std::function<runtime::Task<Result<VoteOutcome>>(vornic::SignedVote)> process_vote;
  std::function<runtime::Task<Status>(blockchain::Block)> import_proposal;
  std::function<runtime::Task<std::uint64_t>()> local_vote_stake;
  std::function<runtime::Task<void>(std::uint64_t slot)> auto_vote_for_slot;
  // The engine's cached validator set.
  std::function<runtime::Task<std::vector<ValidatorStake>>()> cached_validators;
  std::function<std::uint64_t()> finalized_slot;
  // The materialized hash of a slot; empty when none.
  std::function<std::string(std::uint64_t slot)> materialized_hash;
  // True: advanced; false: deferred.
  std::function<runtime::Task<bool>(std::uint64_t slot, std::string hash)> advance_finalized;
};

enum class EngineAccess { kNoEngine, kTimedOut, kRan };
// Runs `work` under the engine's read lock, waited for at most `wait` (none: without bound).
using EngineRunner = std::function<runtime::Task<EngineAccess>(
    std::optional<runtime::Duration> wait, std::function<runtime::Task<void>(const EngineSession&)> work)>;

// One record of the validator cache as announcements change it.
struct CachedValidatorEntry {
  std::string id;
  std::uint64_t stake = 0;
};

// The header-only block a proposal header stands for (no transactions, an all-zero `tx_root`).
blockchain::Block block_from_proposal_header(const gossip::ProposalHeader& header);

struct GossipDispatchServices {
  std::shared_ptr<PeerManager> registry;  // null: no rate gate, merges or peer bookkeeping
  std::function<std::string()> own_node_id;
  std::string own_key_text;  // base58 of the identity key
  std::function<bool()> udp_gossip_allowed;  // unset: udp_gossip_allowed()
  // runtime_has_consensus_stake; unset: no.
  std::function<runtime::Task<bool>()> has_consensus_stake;
  // broadcast_gossip on the node's network; unset: NoPeersAvailable.
  std::function<runtime::Task<Result<void, GossipError>>(GossipMessage)> broadcast;
  // Starts a task in the node's task group; unset: tasks are dropped.
  std::function<bool(runtime::Task<void>)> spawn;
  std::function<std::chrono::steady_clock::time_point()> clock;  // unset: steady clock
  IpQosTable* qos = nullptr;  // null: ip_qos_table()
  // This network's cluster identifier; unset: every genesis response differs.
  std::optional<std::array<std::uint8_t, 32>> cluster_id;
  // The process-wide 5-second gate of the deferred-finality warn line; unset: always due.
  std::function<bool()> finality_warn_due;

  // ---- Slot manager (unset current_slot: no slot manager)
  std::function<std::optional<std::uint64_t>()> current_slot;
  std::function<bool(std::uint64_t)> advance_slot;
  std::function<Status(std::uint64_t)> persist_slot;

  // ---- Consensus engine (unset: no engine)
  EngineRunner engine;
  // The stake the validator-set manager's cached list records for a voter; nothing without a
  // manager or a record.
  std::function<runtime::Task<std::optional<std::uint64_t>>(std::string)> voter_stake;

  // ---- Transactions: route_transaction, the error text on refusal.
  std::function<runtime::Task<Status>(transaction::Transaction)> route_transaction;

  // ---- Blocks
  // handle_proposed_block; unset: every block is refused.
  std::function<runtime::Task<Status>(blockchain::Block, std::string)> handle_proposed_block;
  std::function<bool(std::string_view)> should_request_block;   // unset: yes
  std::function<void(std::string_view)> note_block_requested;   // unset: nothing
  std::function<void(std::string_view)> clear_block_in_flight;  // unset: nothing
  // The first in-memory block with the hash (stubs included), the chain lock waited for
  // without bound.
  std::function<runtime::Task<std::optional<blockchain::Block>>(std::string)> memory_block;
  // The in-memory ancestors from `cursor` on (cursor first), stopping at a missing block or a
  // stub, at most `limit`; nothing when the chain lock was not had within 200 ms.
  std::function<runtime::Task<std::optional<std::vector<blockchain::Block>>>(std::string cursor, std::size_t limit)>
      memory_ancestors;
  // read_block_by_hash (stubs included).
  std::function<runtime::Task<std::optional<blockchain::Block>>(std::string)> stored_block;
  // Every cached proposal, over all slots, in the cache's order.
  std::function<runtime::Task<std::vector<blockchain::Block>>()> cached_proposals;

  // ---- Validators
  // The authoritative stake parts: the directory's (error or 0: none), the genesis stake of a
  // genesis validator, the configured stake.
  std::function<runtime::Task<Result<std::uint64_t>>(std::string)> directory_stake;
  std::function<std::optional<std::uint64_t>(std::string_view)> genesis_stake;
  std::function<std::optional<std::uint64_t>(std::string_view)> configured_stake;  // unset: configured_validator_stake
  std::function<bool(std::string_view)> validator_allowed;  // unset: validator_allowed_by_policy
  std::function<std::uint64_t()> min_stake;                // unset: staking::min_validator_stake
  // Under the validator cache's write lock: sets the stake of the record `id` (marking it
  // online) or appends it, recomputes the total; the previous stake, or nothing when appended.
  std::function<runtime::Task<std::optional<std::optional<std::uint64_t>>>(std::string id, std::uint64_t stake)>
      cache_validator;
  // Directory writes (ensure_validator_registered, override_total_stake_for_validator).
  std::function<runtime::Task<Status>(std::string)> ensure_registered;
  std::function<runtime::Task<Status>(std::string, std::uint64_t)> override_stake;
  // apply_validator_delta (Add with the JSON record and epoch) and mark_validator_seen; unset:
  // nothing (also when no validator-set manager is registered).
  std::function<runtime::Task<void>(std::string json, std::uint64_t epoch)> apply_validator_add;
  std::function<runtime::Task<void>(std::string id)> mark_validator_seen;
  // apply_validator_delta with the delta as received (JSON, epoch, operation byte); unset: dropped.
  std::function<runtime::Task<void>(std::string json, std::uint64_t epoch, std::uint8_t op)> apply_validator_delta;
};

// The gossip dispatcher with its de-duplication cache.
class GossipDispatcher : public std::enable_shared_from_this<GossipDispatcher> {
 public:
  explicit GossipDispatcher(GossipDispatchServices services);

  // Handles one message to the end, relay step included; never fails.
  runtime::Task<void> handle_gossip_message(GossipMessage message, SocketAddr source);

  const GossipDispatchServices& services() const { return services_; }

  // ---- The spawned tasks (public for their tests)
  runtime::Task<void> gossip_vote_task(vornic::VoteMessage vote, std::string sender);
  runtime::Task<void> gossip_tx_task(transaction::Transaction tx);
  runtime::Task<void> gossip_tx_relay_task(transaction::Transaction tx, std::string relay_sender, std::uint8_t ttl);
  runtime::Task<void> handle_block_request(std::string missing_hash, std::string requester);
  runtime::Task<void> handle_proposal_header(std::string sender, gossip::ProposalHeader header, bool stream_variant);
  runtime::Task<void> handle_gossip_proposed_block(blockchain::Block block, std::string sender);
  runtime::Task<void> handle_stream_proposed_block(blockchain::Block block, std::string sender);
  runtime::Task<void> handle_block_response(blockchain::Block block, std::string requested_hash, std::string sender);
  runtime::Task<void> handle_block_response_chain(std::vector<blockchain::Block> blocks, std::string requested_hash,
                                                  std::string sender);
  runtime::Task<void> slot_broadcast_finality_task(std::string sender, std::string finalized_hash,
                                                   std::uint64_t finalized_slot);
  runtime::Task<void> validator_announcement_task(std::string validator_id, std::uint64_t stake);

  // The authoritative stake of a validator id.
  runtime::Task<std::uint64_t> authoritative_stake(std::string id);

  // The services with their defaults for an unset one.
  runtime::Task<Result<void, GossipError>> send(GossipMessage message) const;
  runtime::Task<Status> intake(blockchain::Block block, std::string sender) const;
  runtime::Task<bool> consensus_staked() const;

 private:
  enum class Then { kRelay, kExit };

  bool spawn(runtime::Task<void> task) const;
  std::chrono::steady_clock::time_point now() const;
  IpQosTable& qos() const;
  std::uint64_t min_stake() const;
  void merge_known_peers(const GossipMessage& message, const IpAddr& source_ip);
  runtime::Task<Then> route(GossipMessage& message, const SocketAddr& source);
  runtime::Task<void> relay_step(const GossipMessage& message);
  runtime::Task<Then> vote_gates(const GossipMessage& message, const vornic::VoteMessage& vote, const std::string& ip);
  Then slot_response(const std::string& sender, std::uint64_t peer_slot);
  void slot_broadcast(const GossipMessage& message, const gossip::SlotBroadcast& slot);
  runtime::Task<void> validator_announcement(const gossip::ValidatorAnnouncement& a);
  runtime::Task<Then> validator_record(const GossipMessage& message, const gossip::ValidatorRecord& r,
                                       const SocketAddr& source);
  void raise_best_index(const std::string& sender, std::uint64_t index);

  GossipDispatchServices services_;
  std::mutex dedup_mutex_;
  util::LruMap<std::string, bool> gossip_dedup_cache_{kGossipDedupCapacity};
  std::mutex skew_mutex_;
  std::unordered_map<std::string, std::chrono::steady_clock::time_point> vote_skew_log_;
  std::mutex serve_mutex_;
  std::unordered_map<std::string, std::chrono::steady_clock::time_point> served_at_;
};

// The consensus kinds of the relay step (22 kinds).
bool is_inbound_consensus_kind(std::size_t kind);
// ProposedBlock, BlockResponse, BlockResponseChain, SpillwayChunk.
bool is_block_payload_kind(std::size_t kind);

// routable_ip_or: the parsed address unless it is unusable (not an address, unspecified,
// loopback), else `fallback`.
IpAddr routable_ip_or(std::string_view text, const IpAddr& fallback);

// A Tx message of this node relaying `tx` (protocol version 1, no known peers).
GossipMessage relayed_tx_message(transaction::Transaction tx, std::string relay_sender, std::uint8_t ttl);

// Raises the sender's highest known block index to `index` when that is larger.
void raise_peer_best_index(PeerManager& registry, const std::string& sender, std::uint64_t index);

// The process-wide dispatcher that the UDP receive loop hands its messages to.
void install_gossip_dispatcher(std::shared_ptr<GossipDispatcher> dispatcher);
std::shared_ptr<GossipDispatcher> installed_gossip_dispatcher();

}  // namespace velta::network
