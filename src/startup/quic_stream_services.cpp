#include "startup/quic_stream_services.hpp"

#include <atomic>
#include <chrono>
#include <utility>

#include "blockchain/production/proposal_records.hpp"
#include "blockchain/state/block_sync.hpp"
#include "blockchain/state/chain_helpers.hpp"
#include "blockchain/state/chain_state.hpp"
#include "blockchain/store/block_requests.hpp"
#include "consensus/vote_gate.hpp"
#include "metrics/metrics.hpp"
#include "network/block_handler.hpp"
#include "network/gossip_broadcast.hpp"
#include "network/gossip_dispatch.hpp"
#include "network/http_relay.hpp"
#include "network/ip_qos_table.hpp"
#include "node/node_id.hpp"
#include "runtime/timer.hpp"
#include "network/gossip_network.hpp"
#include "network/singletons.hpp"
#include "network/peer_manager.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/task_group.hpp"
#include "storage/block_lookup.hpp"
#include "storage/database.hpp"
#include "storage/proposed_blocks.hpp"
#include "sync/slot_manager.hpp"
#include "sync/slot_state_file.hpp"
#include "tx_fabric/fabric.hpp"
#include "tx_fabric/quic_tx_intake.hpp"
#include "util/base58.hpp"
#include "util/log.hpp"
#include "validator/directory.hpp"
#include "validator/delta_apply.hpp"
#include "validator/liveness.hpp"
#include "validator/quic_validator_messages.hpp"
#include "validator/stake.hpp"
#include "vornic/engine/bft_engine.hpp"
#include "vornic/engine/auto_vote.hpp"
#include "vornic/engine/bft_status.hpp"
#include "vornic/engine/follower_vote.hpp"
#include "vornic/engine/own_vote_commit.hpp"
#include "vornic/engine/proposal_import.hpp"
#include "vornic/engine/quic_evidence_services.hpp"
#include "vornic/engine/vote_admission.hpp"
#include "vornic/vote_utils.hpp"

namespace velta::startup {
namespace {

constexpr const char* kStreamServicesLog = "velta_blockchain::network::quic_listener";
constexpr auto kVoteLockWait = std::chrono::milliseconds(500);


runtime::Task<std::optional<Result<network::VoteOutcome>>> admit_stream_vote(
    vornic::SignedVote vote, std::function<runtime::Task<void>(network::VoteOutcome)> under_guard) {
  auto engine = vornic::global_bft_engine();
  if (!engine) co_return Result<network::VoteOutcome>(Err(std::string("Vornic engine not initialised")));
  auto guard = co_await engine->try_read_for(kVoteLockWait);
  if (!guard) co_return std::nullopt;
  auto& bft = const_cast<vornic::VornicBft&>(**guard);
  std::string source = "quic_unistream";
  auto admitting = vornic::process_vote(bft, std::move(vote), std::move(source));
  auto admitted = co_await std::move(admitting);
  if (!admitted) co_return Result<network::VoteOutcome>(Err(std::move(admitted).error()));
  const auto outcome = vote_outcome_of(*admitted);
  co_await under_guard(outcome);
  co_return Result<network::VoteOutcome>(outcome);
}

// The stake the directory's set records for `key`; nothing without a directory or a record.
runtime::Task<std::optional<std::uint64_t>> directory_stake(vornic::Ed25519PublicKeyBytes key) {
  auto manager = validator::get_validator_set_manager();
  if (!manager) co_return std::nullopt;
  auto set = co_await manager->cached_set->read();
  for (const auto& entry : set->validators) {
    if (entry.public_key == key) co_return entry.stake;
  }
  co_return std::nullopt;
}

runtime::Task<bool> stream_consensus_validator(std::string peer) {
  vornic::Ed25519PublicKeyBytes key{};
  if (!util::base58_decode_into(peer, key)) co_return false;
  auto stake = co_await directory_stake(key);
  co_return stake && consensus::meets_min_validator_stake(*stake);
}

network::QuicTxServices node_stream_tx_services() {
  network::QuicTxServices tx = tx_fabric::process_quic_tx_services();
  // The process-wide fabric itself: the ingress of a running node reaches its fabric through
  // services of its own.
  tx.fabric_ready = [] { return tx_fabric::global_tx_fabric() != nullptr; };
  tx.is_consensus_validator = stream_consensus_validator;
  return tx;
}

// A block by hash: the in-memory chain (the read guard only for the scan), then the main
// database on the blocking pool.
runtime::Task<std::optional<blockchain::Block>> find_stream_block(
    std::shared_ptr<runtime::RwLock<blockchain::Blockchain>> chain, std::string hash) {
  if (hash.empty()) co_return std::nullopt;
  if (chain) {
    auto guard = co_await chain->read();
    for (auto it = guard->chain.rbegin(); it != guard->chain.rend(); ++it) {
      if (it->hash == hash) co_return *it;
    }
  }
  auto db = storage::global_database();
  if (!db) co_return std::nullopt;
  auto lookup = [db, hash] { return storage::get_block_by_hash(*db, hash); };
  co_return co_await runtime::run_blocking(std::move(lookup));
}

runtime::Task<std::vector<blockchain::Block>> cached_proposals_with_parent(std::string parent) {
  std::vector<blockchain::Block> found;
  auto proposed = co_await storage::PROPOSED_BLOCKS().read();
  for (const auto& [slot, blocks] : *proposed) {
    for (const auto& block : blocks) {
      if (block.previous_hash == parent) found.push_back(block);
    }
  }
  co_return found;
}

network::BlockKindServices node_block_kind_services(const NodeStreamBindings& b) {
  network::BlockKindServices blocks;
  blocks.find_block = [chain = b.chain](std::string hash) { return find_stream_block(chain, std::move(hash)); };
  blocks.handle_proposed_block = b.handle_proposed_block;
  blocks.proposals_with_parent = cached_proposals_with_parent;
  blocks.clear_in_flight = [](const std::string& hash) { blockchain::clear_block_in_flight(hash); };
  blocks.sync_to_slot = [](std::uint64_t slot) {
    if (auto manager = sync::global_slot_manager()) (void)manager->sync_to_slot(slot);
  };
  return blocks;
}

// Opens at most once per 5 wall-clock seconds across all tasks.
bool deferral_warning_gate_opens() {
  static std::atomic<std::uint64_t> last_open{0};
  const auto now = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  std::uint64_t last = last_open.load();
  return now >= last + 5 && last_open.compare_exchange_strong(last, now);
}

// The finalized slot of a broadcast, imported into the engine when a consensus validator sent it.
runtime::Task<void> import_broadcast_finalized(std::string peer, std::uint64_t slot, std::string hash) {
  auto engine = vornic::global_bft_engine();
  if (!engine) co_return;
  auto guard = co_await engine->read();
  auto& bft = const_cast<vornic::VornicBft&>(*guard);
  bool consensus_sender = false;
  {
    auto set = co_await bft.validator_set->read();
    for (const auto& entry : set->validators) {
      if (util::base58_encode(entry.public_key) == peer && consensus::meets_min_validator_stake(entry.stake)) {
        consensus_sender = true;
      }
    }
  }
  if (!consensus_sender) {
    VLOG_WARN(kStreamServicesLog, "🛡️ [QUIC SlotBroadcast] Ignoring finalized_slot {} from non-consensus sender {}",
              slot, peer.substr(0, 12));
    co_return;
  }
  const std::uint64_t local_was = co_await vornic::bft_finalized_slot(bft);
  if (local_was >= slot) co_return;
  if (hash.empty()) {
    VLOG_WARN(kStreamServicesLog,
              "⚠️ [QUIC SlotBroadcast] Ignoring finalized_slot {} from peer: no finalized hash supplied or materialized "
              "[local_was={}]",
              slot, local_was);
    co_return;
  }
  if (co_await vornic::advance_bft_finalized_slot(bft, slot, hash, false)) {
    VLOG_INFO(kStreamServicesLog, "✅ [QUIC SlotBroadcast] Imported finalized slot {} (hash={}...) [local_was={}]", slot,
              hash.substr(0, 8), local_was);
  } else if (deferral_warning_gate_opens()) {
    VLOG_WARN(kStreamServicesLog,
              "🛡️ [QUIC SlotBroadcast] Deferred finalized slot {} (hash={}...) until canonical materialization "
              "[local_was={}]",
              slot, hash.substr(0, 8), local_was);
  } else {
    VLOG_DEBUG(kStreamServicesLog,
               "🛡️ [QUIC SlotBroadcast] Deferred finalized slot {} (hash={}...) until canonical materialization "
               "[local_was={}]",
               slot, hash.substr(0, 8), local_was);
  }
}

network::SlotKindServices node_slot_kind_services() {
  network::SlotKindServices slots;
  slots.current_slot = []() -> std::optional<std::uint64_t> {
    auto manager = sync::global_slot_manager();
    if (!manager) return std::nullopt;
    return manager->current_slot();
  };
  slots.sync_to_slot = [](std::uint64_t slot) {
    auto manager = sync::global_slot_manager();
    return manager && manager->sync_to_slot(slot);
  };
  slots.persist_slot = [](std::uint64_t slot) { return sync::persist_slot_now(slot); };
  slots.import_finalized = import_broadcast_finalized;
  return slots;
}

// The validator-set kinds over the directory's shared set.
runtime::Task<void> stream_validator_set_message(std::string peer, network::GossipMessageData data) {
  auto manager = validator::get_validator_set_manager();
  if (!manager) {
    VLOG_DEBUG(kStreamServicesLog, "Validator-set message from {} before the validator directory; dropped", peer);
    co_return;
  }
  const validator::ValidatorMessageRules rules = validator::process_validator_message_rules();
  validator::SetLock& set = *manager->cached_set;
  if (auto* snapshot = std::get_if<network::gossip::ValidatorSetSnapshot>(&data)) {
    co_await validator::handle_validator_set_snapshot(set, rules, std::move(peer), std::move(snapshot->validators_json),
                                                      snapshot->total_stake, snapshot->epoch);
  } else if (auto* sync_message = std::get_if<network::gossip::ValidatorSetSync>(&data)) {
    co_await validator::handle_validator_set_sync(set, rules, std::move(sync_message->validator_set));
  } else if (auto* delta = std::get_if<network::gossip::ValidatorSetDelta>(&data)) {
    co_await validator::handle_validator_set_delta(set, rules, std::move(delta->validator_json),
                                                   static_cast<validator::ValidatorDeltaOp>(delta->op), delta->epoch);
  } else if (auto* announcement = std::get_if<network::gossip::ValidatorAnnouncement>(&data)) {
    co_await validator::handle_validator_announcement(set, rules, std::move(announcement->validator_id),
                                                      announcement->stake, std::move(announcement->status));
  } else if (auto* record = std::get_if<network::gossip::ValidatorRecord>(&data)) {
    validator::ValidatorRecordServices services;
    services.apply_delta = [](std::string json, std::uint64_t epoch) {
      return validator::apply_validator_delta(std::move(json), epoch, validator::ValidatorDeltaOp::Add);
    };
    auto db = storage::global_database();
    std::shared_ptr<storage::Store> store = db ? db->db_handle() : nullptr;
    services.ensure_registered = [store](std::string id) -> runtime::Task<Status> {
      if (!store) co_return Err(std::string("database not available"));
      co_return co_await validator::ensure_validator_registered(store, std::move(id));
    };
    services.override_stake = [store](std::string id, std::uint64_t stake) -> runtime::Task<Status> {
      if (!store) co_return Err(std::string("database not available"));
      co_return co_await validator::guard_stake_override(store, std::move(id), stake);
    };
    co_await validator::handle_validator_record(rules, services, std::move(record->pubkey_b58), record->stake,
                                                record->is_online, record->wallclock_ms, record->epoch,
                                                std::move(record->signature_b58));
  }
}

// Each vote under one engine read guard (no time-out), in order.
runtime::Task<std::optional<std::vector<Status>>> admit_resync_votes(std::vector<vornic::SignedVote> votes) {
  auto engine = vornic::global_bft_engine();
  if (!engine) co_return std::nullopt;
  auto guard = co_await engine->read();
  auto& bft = const_cast<vornic::VornicBft&>(*guard);
  std::vector<Status> outcomes;
  for (auto& vote : votes) {
    std::string source = "finalized-resync";
    auto admitting = vornic::process_vote(bft, std::move(vote), std::move(source));
    auto admitted = co_await std::move(admitting);
    outcomes.push_back(admitted ? Status{} : Status(Err(std::move(admitted).error())));
  }
  co_return outcomes;
}

runtime::Task<std::optional<bool>> publish_resync_finalized(std::uint64_t slot, std::string hash) {
  auto engine = vornic::global_bft_engine();
  if (!engine) co_return std::nullopt;
  auto guard = co_await engine->read();
  auto& bft = const_cast<vornic::VornicBft&>(*guard);
  co_return co_await vornic::advance_bft_finalized_slot(bft, slot, hash, true);
}

runtime::Task<std::vector<blockchain::Block>> serve_stream_block_range(
    std::shared_ptr<runtime::RwLock<blockchain::Blockchain>> chain, std::string label, std::string peer,
    std::uint64_t from, std::uint64_t to) {
  std::shared_ptr<const blockchain::ServingChain> window = std::make_shared<blockchain::ServingChain>();
  if (chain) {
    auto guard = co_await chain->read();
    window = blockchain::serving_chain_snapshot(*guard);
  }
  std::shared_ptr<const storage::Database> db = storage::global_database();
  co_return co_await blockchain::serve_quic_block_range(std::move(label), std::move(peer), from, to, std::move(window),
                                                        std::move(db), blockchain::ultra_ledger_handle());
}

runtime::Task<std::uint64_t> answer_stream_slot_query(std::shared_ptr<runtime::RwLock<blockchain::Blockchain>> chain) {
  std::optional<std::uint64_t> manager_slot;
  if (auto manager = sync::global_slot_manager()) manager_slot = manager->current_slot();
  std::optional<std::uint64_t> chain_slot;
  if (chain) {
    if (auto guard = chain->try_read()) chain_slot = (*guard)->current_slot;
  }
  co_return network::slot_query_answer(manager_slot, chain_slot, sync::read_persisted_slot());
}

// A proposal header: imported into the engine (read guard waited for at most 2 s and held to
// the end), the body requested from the network, and this node's vote triggered.
runtime::Task<void> import_proposal_header(network::gossip::ProposalHeader header) {
  blockchain::Block block = network::block_from_proposal_header(header);
  auto engine = vornic::global_bft_engine();
  if (!engine) co_return;
  auto guard = co_await engine->try_read_for(std::chrono::seconds(2));
  if (!guard) {
    VLOG_WARN(kStreamServicesLog, "⚠️ [PROPOSAL HEADER/QUIC] Timed out waiting for consensus manager lock for slot {}",
              header.slot);
    co_return;
  }
  auto& bft = const_cast<vornic::VornicBft&>(**guard);
  if (auto imported = co_await vornic::import_proposal(bft, std::move(block)); !imported) {
    VLOG_WARN(kStreamServicesLog, "⚠️ [PROPOSAL HEADER/QUIC] Failed to import proposal header: {}", imported.error());
    co_return;
  }
  VLOG_INFO(kStreamServicesLog, "✅ [PROPOSAL HEADER/QUIC] Cached for immediate voting: slot={}", header.slot);
  auto& cells = metrics::metric_cells();
  if (!blockchain::should_request_block(header.block_hash)) {
    cells.block_requests_deduped_total.add();
  } else if (auto gossip = network::try_get_gossip_network()) {
    auto request = network::new_gossip_message(node::get_node_id(),
                                                network::gossip::BlockRequest{header.block_hash, true});
    auto sending = network::broadcast_gossip(gossip, std::move(request));
    auto sent = co_await std::move(sending);
    if (sent) {
      cells.block_requests_sent_total.add();
      blockchain::mark_block_requested(header.block_hash);
    } else {
      VLOG_WARN(kStreamServicesLog, "⚠️ [BLOCK FETCH/QUIC] Failed to broadcast BlockRequest: {}", sent.error().to_string());
    }
  }
  const std::uint64_t stake = co_await vornic::local_vote_stake(bft);
  if (stake == 0) {
    VLOG_DEBUG(kStreamServicesLog,
               "[PROPOSAL HEADER/QUIC] Cached slot {} for sync only; local runtime has no consensus-eligible vote stake",
               header.slot);
    co_return;
  }
  VLOG_INFO(kStreamServicesLog, "🗳️ [PROPOSAL HEADER/QUIC] Triggering auto_vote_for_slot for slot {} (stake={})",
            header.slot, stake);
  auto voting = runtime::with_timeout(vornic::auto_vote(bft, header.slot, std::nullopt),
                                      std::chrono::seconds(5));
  (void)co_await std::move(voting);
}

// A shred-rebuilt block's vote path: the normal one, or the one after a benign verification error.
struct ShredVotePath {
  bool benign = false;
  std::string_view source() const { return benign ? "quic_benign_dup_auto_vote" : "quic_auto_vote"; }
};

bool shred_verification_benign(const std::string& error) {
  return error.find("Duplicate") != std::string::npos || error.find("already") != std::string::npos ||
         error.find("same hash") != std::string::npos;
}

runtime::Task<void> shred_block_follower_vote(const ShredCompletionServices& s, const blockchain::Block& block,
                                              ShredVotePath path) {
  const std::uint64_t slot = block.slot;
  const std::string parent = block.parent_hash.empty() ? block.previous_hash : block.parent_hash;
  blockchain::production::record_proposal_parent(slot, block.hash, parent);
  auto engine = s.engine();
  if (!engine) {
    if (!path.benign) {
      VLOG_DEBUG(kStreamServicesLog, "[FOLLOWER AUTO-VOTE] Vornic BFT global instance not available post-store");
    }
    co_return;
  }
  auto asking = vornic::follower_auto_vote(engine, block.hash, parent, slot);
  const vornic::FollowerVoteOutcome outcome = co_await std::move(asking);
  if (outcome.already_voted) {
    if (!path.benign) VLOG_DEBUG(kStreamServicesLog, "🔄 [FOLLOWER AUTO-VOTE] Already had vote for slot {}", slot);
    co_return;
  }
  if (!outcome.vote) co_return;
  if (path.benign) {
    VLOG_INFO(kStreamServicesLog, "✅ [FOLLOWER AUTO-VOTE] (benign-dup) Voted for slot {} hash {}", slot,
              block.hash.substr(0, 12));
  } else {
    VLOG_INFO(kStreamServicesLog, "✅ [FOLLOWER AUTO-VOTE] Voted for slot {} hash {}", slot, block.hash.substr(0, 12));
  }
  // The node's own vote: pooled and made durable in one step; only a stored vote leaves the node.
  vornic::OwnVoteCommit committed;
  {
    auto guard = co_await engine->read();
    auto& bft = const_cast<vornic::VornicBft&>(*guard);
    auto commit = vornic::commit_own_vote(bft, *outcome.vote, {}, path.source());
    committed = co_await std::move(commit);
  }
  if (committed.outcome != vornic::OwnVoteOutcome::persisted) {
    const char* why = committed.outcome == vornic::OwnVoteOutcome::already_voted
                          ? "an own vote for the slot is already held"
                          : "the vote could not be stored durably";
    if (path.benign) {
      VLOG_WARN(kStreamServicesLog, "⚠️ [FOLLOWER AUTO-VOTE] Failed to record benign-dup vote for slot {}: {}", slot, why);
    } else {
      VLOG_WARN(kStreamServicesLog, "⚠️ [FOLLOWER AUTO-VOTE] Failed to record vote for slot {}: {}", slot, why);
    }
    co_return;
  }
  if (s.broadcast) {
    auto sending = runtime::with_timeout(s.broadcast(*outcome.vote), network::kDirectVoteBroadcastWait);
    (void)co_await std::move(sending);
  }
  if (!path.benign) VLOG_DEBUG(kStreamServicesLog, "📡 [BROADCAST] Sent vote for slot {} to peers", slot);
}

}  // namespace

runtime::Task<Status> proposed_block_intake_stand_in(blockchain::Block, std::string) {
  co_return Err(std::string("proposed-block intake is not available"));
}

runtime::Task<Status> quic_block_delivery_stand_in(blockchain::Block) {
  co_return Err(std::string("block intake is not available"));
}

runtime::Task<void> complete_shred_block(ShredCompletionServices s, blockchain::Block block) {
  if (!s.engine) s.engine = vornic::global_bft_engine;
  if (!s.validate) s.validate = vornic::live_vote_verifier();
  if (!s.broadcast) s.broadcast = vornic::own_vote_broadcast();
  if (auto engine = s.engine()) {
    auto guard = co_await engine->read();
    auto& bft = const_cast<vornic::VornicBft&>(*guard);
    auto importing = vornic::import_proposal(bft, block);
    if (auto imported = co_await std::move(importing); !imported) {
      VLOG_WARN(kStreamServicesLog, "⚠️ BFT import_proposal failed at shred completion: {}", imported.error());
    }
  } else {
    VLOG_DEBUG(kStreamServicesLog, "[FOLLOWER] Vornic BFT global instance not available at block completion");
  }
  Status validated = Err(std::string("no proposal verifier is registered"));
  if (s.validate) {
    auto validating = s.validate(block);
    validated = co_await std::move(validating);
  }
  ShredVotePath path;
  if (!validated) {
    if (!shred_verification_benign(validated.error())) {
      VLOG_WARN(kStreamServicesLog, "Proposal execution from shreds FAILED: {}. NOT voting for slot {}.",
                validated.error(), block.slot);
      co_return;
    }
    VLOG_INFO(kStreamServicesLog, "[SHRED-COMPLETE] Benign verification result ({}), safe to vote for slot {}",
              validated.error(), block.slot);
    path.benign = true;
  }
  auto voting = shred_block_follower_vote(s, block, path);
  co_await std::move(voting);
}

network::VoteServices node_vote_services(std::shared_ptr<network::PeerManager> peers) {
  network::VoteServices votes;
  votes.admit = admit_stream_vote;
  votes.validator_stake = directory_stake;
  votes.stake_meets_minimum = [](std::uint64_t stake) { return consensus::meets_min_validator_stake(stake); };
  votes.reward_sender = [peers = std::move(peers)](const std::string& sender) {
    if (peers) peers->update_peer_score(sender, 5.0F);
  };
  votes.relay_vote_http = [](const vornic::SignedVote& vote) {
    network::relay_forwarded_vote_over_http(vornic::vote_message_from_signed_vote(vote));
  };
  votes.refresh_peer_ip_limit = [](const std::string& address, const std::string& validator_id) {
    network::ip_qos_table().qos_note_verified_vote(address, validator_id);
  };
  votes.mark_validator_seen = [](const vornic::Ed25519PublicKeyBytes& key) { return validator::mark_validator_seen(key); };
  return votes;
}

std::shared_ptr<const network::UniStreamServices> node_uni_stream_services(const NodeStreamBindings& b) {
  auto services = std::make_shared<network::UniStreamServices>();
  services->tx = node_stream_tx_services();
  services->votes = node_vote_services(b.peer_manager);
  services->evidence = vornic::process_evidence_services(*b.tasks);
  services->slots = node_slot_kind_services();
  services->blocks = node_block_kind_services(b);
  services->validator_set_message = stream_validator_set_message;
  services->mark_validator_seen = validator::mark_validator_seen_text;
  services->raise_peer_height = [peers = b.peer_manager](const std::string& peer, std::uint64_t height) {
    if (!peers) return;
    peers->peers().update(peer, [height](network::PeerInfo& record) {
      std::uint64_t held = record.best_block_index.load();
      while (height > held && !record.best_block_index.compare_exchange_weak(held, height)) {
      }
    });
  };
  services->proposal_header = import_proposal_header;
  services->shred_block_completed = [](blockchain::Block block) { return complete_shred_block({}, std::move(block)); };
  services->tasks = b.tasks;
  return services;
}

std::shared_ptr<const network::BiStreamServices> node_bi_stream_services(const NodeStreamBindings& b) {
  auto services = std::make_shared<network::BiStreamServices>();
  services->tx = node_stream_tx_services();
  services->block_range = [chain = b.chain](std::string label, std::string peer, std::uint64_t from, std::uint64_t to) {
    return serve_stream_block_range(chain, std::move(label), std::move(peer), from, to);
  };
  services->resync_request = [](std::string label, network::gossip::ResyncFinalizedRequest request) {
    return network::answer_resync_finalized_request(std::move(label), storage::global_database(), request);
  };
  services->resync_response.transport_linked = [] {
    auto gossip = network::try_get_gossip_network();
    return gossip && gossip->linked_quic_transport() != nullptr;
  };
  services->resync_response.admit_votes = admit_resync_votes;
  services->resync_response.deliver_quic_block = b.deliver_quic_block;
  services->resync_response.publish_finalized = publish_resync_finalized;
  services->slot_query = [chain = b.chain] { return answer_stream_slot_query(chain); };
  services->deliver_quic_block = b.deliver_quic_block;
  services->tasks = b.tasks;
  return services;
}

network::VoteOutcome vote_outcome_of(vornic::VoteAdmission admission) {
  switch (admission) {
    case vornic::VoteAdmission::Accepted:
      return network::VoteOutcome::Recorded;
    case vornic::VoteAdmission::Duplicate:
      return network::VoteOutcome::Duplicate;
    case vornic::VoteAdmission::NotInCommittee:
      return network::VoteOutcome::NotInCommittee;
    case vornic::VoteAdmission::AncientDropped:
      return network::VoteOutcome::Ancient;
  }
  return network::VoteOutcome::Recorded;
}

}  // namespace velta::startup
