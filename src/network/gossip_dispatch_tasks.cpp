// The vote gates, and the tasks of the dispatcher: votes, transactions, block requests,
// proposal headers, proposed blocks and block responses.
#include <algorithm>
#include <utility>

#include "metrics/metrics.hpp"
#include "network/gossip_codec.hpp"
#include "network/gossip_dispatch.hpp"
#include "network/peer_manager.hpp"
#include "runtime/timer.hpp"
#include "util/log.hpp"
#include "util/throttle.hpp"
#include "util/utf8.hpp"

namespace velta::network {
namespace {

constexpr const char* kTaskLog = kGossipDispatchLog;
constexpr std::uint8_t kVoteRewardEvent = 5;  // +5 in kPeerEventScoreChanges

bool is_already_committed(const std::string& error) { return error.find("already committed") != std::string::npos; }

std::uint64_t dispatch_block_bytes(const blockchain::Block& block) {
  auto size = encoded_payload_size(GossipMessageData{gossip::ProposedBlock{block}}, kBlockAnswerMaxBytes * 2);
  return size ? *size : kBlockAnswerMaxBytes;
}

// Log texts of the two variants of the header task.
struct HeaderTexts {
  const char* timed_out;
  const char* import_failed;
  const char* cached;
  const char* broadcast;
  const char* broadcast_failed;
  const char* sync_only;
  const char* triggering;
};
constexpr HeaderTexts kGossipHeaderTexts{
    "⚠️ [PROPOSAL HEADER] Timed out waiting for consensus manager lock for slot {}",
    "⚠️ Failed to import proposal header: {}",
    "✅ [PROPOSAL HEADER] Cached for immediate voting: slot={}",
    "📨 [BLOCK FETCH] Broadcast BlockRequest for proposal {}",
    "⚠️ [BLOCK FETCH] Failed to broadcast BlockRequest for {}: {}",
    "[PROPOSAL HEADER] Cached slot {} for sync only; local runtime has no consensus-eligible vote stake",
    "🗳️ [PROPOSAL HEADER] Triggering auto_vote_for_slot for slot {} (stake={})"};
constexpr HeaderTexts kStreamHeaderTexts{
    "⚠️ [PROPOSAL HEADER/UDP] Timed out waiting for consensus manager lock for slot {}",
    "⚠️ [PROPOSAL HEADER/UDP] Failed to import proposal header: {}",
    "✅ [PROPOSAL HEADER/UDP] Cached for immediate voting: slot={}",
    "📨 [BLOCK FETCH/UDP] Broadcast BlockRequest for proposal {}",
    "⚠️ [BLOCK FETCH/UDP] Failed to broadcast BlockRequest for {}: {}",
    "[PROPOSAL HEADER/UDP] Cached slot {} for sync only; local runtime has no consensus-eligible vote stake",
    "🗳️ [PROPOSAL HEADER/UDP] Triggering auto_vote_for_slot for slot {} (stake={})"};


}  // namespace

blockchain::Block block_from_proposal_header(const gossip::ProposalHeader& h) {
  blockchain::Block b;
  b.index = h.block_index;
  b.previous_hash = h.parent_hash;
  b.timestamp = h.timestamp;
  b.tx_root = std::string(64, '0');
  b.hash = h.block_hash;
  b.difficulty = 1;
  b.slot = h.slot;
  b.parent_hash = h.parent_hash;
  b.leader_pubkey = h.proposer;
  b.validator = h.proposer;
  b.tick_count = 1;
  return b;
}

// ---- Votes ------------------------------------------------------------------------------

runtime::Task<GossipDispatcher::Then> GossipDispatcher::vote_gates(const GossipMessage& message,
                                                                   const vornic::VoteMessage& vote,
                                                                   const std::string& ip) {
  if (!qos().qos_allow(ip, kVoteQosCost, true)) co_return Then::kExit;
  const auto verified = vornic::verify_vote_message(vote);
  if (!verified) {
    VLOG_DEBUG(kTaskLog, "[QoS] Failed to verify vote signature from {}: {}", ip, verified.error());
    co_return Then::kExit;
  }
  if (!*verified) {
    VLOG_WARN(kTaskLog, "[QoS] Dropping vote with INVALID signature from {}", ip);
    co_return Then::kExit;
  }
  const std::string& voter = vote.validator_pubkey;
  const std::uint64_t slot = vote.block_index;
  qos().qos_note_verified_vote(ip, voter);
  VLOG_INFO(kTaskLog, "[VOTE-ENTER] Entered Vote match arm for slot {} from {}", slot, util::char_prefix(voter, 12));
  util::throttled_log("vote_gossip", std::chrono::milliseconds(1500), [&](std::string_view suffix) {
    VLOG_INFO(kTaskLog, "Received vote for block #{} from {}{}", slot, voter, suffix);
  });
  metrics::metric_cells().votes_received_total.add();
  const auto local = services_.current_slot ? services_.current_slot() : std::nullopt;
  const std::uint64_t l = local.value_or(0);
  const std::uint64_t drift = l > slot ? l - slot : slot - l;
  if (drift > kVoteDriftLimit) {
    VLOG_WARN(kTaskLog, "[VOTE-REJECT] Absurd slot drift from {}: remote_slot={} local_slot={} delta={} (limit={})",
              util::char_prefix(voter, 12), slot, l, drift, kVoteDriftLimit);
    co_return Then::kExit;
  }
  std::uint64_t consensus = 0;
  if (services_.voter_stake) {
    const auto stake = co_await services_.voter_stake(voter);
    if (stake && *stake != 0 && *stake >= min_stake()) consensus = *stake;
  }
  if (consensus == 0) {
    util::throttled_log("vote_reject_no_stake", std::chrono::seconds(30), [&](std::string_view) {
      VLOG_WARN(kTaskLog,
                "[VOTE-REJECT] Dropping vote from non-voting peer {} (stake=0). Peer must register + stake to vote.",
                voter);
    });
    co_return Then::kExit;
  }
  if (local) {
    const auto delta = static_cast<std::int64_t>(slot) - static_cast<std::int64_t>(*local);
    if (delta >= kVoteSkewThreshold || delta <= -kVoteSkewThreshold) {
      const auto t = now();
      bool warn = false;
      {
        std::lock_guard lock(skew_mutex_);
        auto [it, inserted] = vote_skew_log_.try_emplace("vote|" + voter, t);
        if (inserted) {
          warn = true;
        } else if (t - it->second > kVoteSkewWindow) {
          it->second = t;
          warn = true;
        }
      }
      if (warn) {
        VLOG_WARN(kTaskLog, "[SLOT-SKEW] vote remote_slot={} local_slot={} delta={} peer={}", slot, *local, delta,
                  util::char_prefix(voter, 8));
      }
    }
  }
  VLOG_DEBUG(kTaskLog, "[VOTE-SPAWN] Starting vote processing task for slot {} from {}", slot,
             util::char_prefix(message.sender, 12));
  spawn(shared_from_this()->gossip_vote_task(vote, message.sender));
  co_return Then::kRelay;
}

runtime::Task<void> GossipDispatcher::gossip_vote_task(vornic::VoteMessage vote, std::string sender) {
  const auto slot = vote.block_index;
  const auto who = util::char_prefix(sender, 12);
  VLOG_DEBUG(kTaskLog, "🗳️ [VOTE-TASK] Entered spawned task for slot {} from {}", slot, who);
  auto converted = vornic::signed_vote_from_vote_message(vote);
  if (!converted) {
    VLOG_WARN(kTaskLog, "⚠️ Dropping invalid vote message from peer {}: {}", sender, converted.error());
    co_return;
  }
  VLOG_DEBUG(kTaskLog, "🗳️ [VOTE-TASK] Vote deserialized OK for slot {}", slot);
  VLOG_DEBUG(kTaskLog, "🗳️ [VOTE-TASK] Getting BFT lock for canonical process_vote...");
  if (!services_.engine) co_return;
  vornic::SignedVote signed_vote = converted->unverified();
  const auto access = co_await services_.engine(
      runtime::Duration(kVoteEngineWait), [&](const EngineSession& engine) -> runtime::Task<void> {
        VLOG_DEBUG(kTaskLog, "🗳️ [VOTE-TASK] Got BFT lock, calling process_vote for slot {}", slot);
        if (!engine.process_vote) co_return;
        const auto answer = co_await engine.process_vote(signed_vote);
        if (!answer) {
          VLOG_WARN(kTaskLog, "⚠️ Vote processing failed for slot {}: {}", slot, answer.error());
          co_return;
        }
        switch (*answer) {
          case VoteOutcome::Recorded:
            VLOG_INFO(kTaskLog, "✅ [VOTE-TASK] process_vote recorded slot {} from {}", slot, who);
            break;
          case VoteOutcome::Duplicate:
            VLOG_DEBUG(kTaskLog, "♻️ [VOTE-TASK] process_vote duplicate slot {}", slot);
            break;
          case VoteOutcome::NotInCommittee:
            VLOG_TRACE(kTaskLog, "[COMMITTEE] Vote dropped (not in committee) for slot {}", slot);
            break;
          case VoteOutcome::Ancient:
            VLOG_TRACE(kTaskLog, "🛡️ [VOTE-TASK] Ancient vote dropped (below finality cutoff) for slot {}", slot);
            break;
        }
      });
  if (access == EngineAccess::kTimedOut) {
    VLOG_WARN(kTaskLog, "⚠️ [UDP-Vote] BFT read lock timeout after 500ms, dropping vote for slot {}", slot);
    co_return;
  }
  if (access == EngineAccess::kNoEngine) co_return;
  if (services_.registry) report_peer_event(*services_.registry, sender, kVoteRewardEvent);
}

// ---- Transactions -------------------------------------------------------------------------

runtime::Task<void> GossipDispatcher::gossip_tx_task(transaction::Transaction tx) {
  if (!services_.route_transaction) co_return;
  const auto routed = co_await services_.route_transaction(std::move(tx));
  if (routed) {
    VLOG_TRACE(kTaskLog, "[GOSSIP] Successfully processed incoming transaction");
  } else if (routed.error().find("Duplicate transaction") != std::string::npos) {
    VLOG_TRACE(kTaskLog, "[GOSSIP] Failed to process incoming transaction: Duplicate transaction ignored");
  } else {
    VLOG_WARN(kTaskLog, "[GOSSIP] Failed to process incoming transaction: {}", routed.error());
  }
}

runtime::Task<void> GossipDispatcher::gossip_tx_relay_task(transaction::Transaction tx, std::string relay_sender,
                                                           std::uint8_t ttl) {
  auto sent = co_await send(relayed_tx_message(std::move(tx), std::move(relay_sender), ttl));
  if (!sent) VLOG_DEBUG(kTaskLog, "[GOSSIP] TX relay broadcast failed: {}", sent.error().to_string());
}

// ---- Block requests -----------------------------------------------------------------------

runtime::Task<void> GossipDispatcher::handle_block_request(std::string missing_hash, std::string requester) {
  const auto hash_prefix = util::char_prefix(missing_hash, 8);
  {
    const auto t = now();
    std::lock_guard lock(serve_mutex_);
    auto it = served_at_.find(missing_hash);
    if (it != served_at_.end() && t - it->second < kBlockServeWindow) {
      VLOG_DEBUG(kTaskLog, "[BLOCK FETCH/UDP] Request for {} already served within 2 s (peer {}); skipped",
                 hash_prefix, requester);
      co_return;
    }
    if (served_at_.size() > 4096) {
      std::erase_if(served_at_, [&](const auto& kv) { return t - kv.second >= kBlockServeWindow; });
    }
    served_at_[missing_hash] = t;
  }
  std::optional<blockchain::Block> found;
  if (services_.memory_block) {
    auto b = co_await services_.memory_block(missing_hash);
    if (b && !b->is_snapshot_stub) found = std::move(b);
  }
  bool stub_stored = false;
  if (!found && services_.stored_block) {
    auto b = co_await services_.stored_block(missing_hash);
    if (b && b->is_snapshot_stub) stub_stored = true;
    else if (b) found = std::move(b);
  }
  if (!found && !stub_stored && services_.cached_proposals) {
    for (auto& b : co_await services_.cached_proposals()) {
      if (b.hash == missing_hash && !b.is_snapshot_stub) {
        found = std::move(b);
        break;
      }
    }
  }
  if (!found) {
    VLOG_DEBUG(kTaskLog, "ℹ️ [BLOCK FETCH/UDP] No local block for requested hash {} (peer {})", hash_prefix, requester);
    co_return;
  }
  std::vector<blockchain::Block> answer;
  std::uint64_t bytes = dispatch_block_bytes(*found);
  std::string cursor = found->previous_hash;
  answer.push_back(std::move(*found));
  bool full = false;
  auto add = [&](blockchain::Block b) {
    const auto size = dispatch_block_bytes(b);
    if (bytes + size > kBlockAnswerMaxBytes) {
      full = true;
      return;
    }
    bytes += size;
    cursor = b.previous_hash;
    answer.push_back(std::move(b));
  };
  if (services_.memory_ancestors) {
    auto walked = co_await services_.memory_ancestors(cursor, kBlockAnswerMaxBlocks - answer.size());
    if (walked) {
      for (auto& b : *walked) {
        if (full || answer.size() >= kBlockAnswerMaxBlocks) break;
        add(std::move(b));
      }
    }
  }
  while (!full && answer.size() < kBlockAnswerMaxBlocks && services_.stored_block) {
    auto b = co_await services_.stored_block(cursor);
    if (!b || b->is_snapshot_stub) break;
    add(std::move(*b));
  }
  std::reverse(answer.begin(), answer.end());
  GossipMessage reply;
  reply.protocol_version = kGossipProtocolVersion;
  reply.sender = services_.own_node_id ? services_.own_node_id() : std::string();
  reply.ttl = 5;
  if (answer.size() == 1) {
    reply.data = gossip::BlockResponse{std::move(answer.front()), missing_hash};
  } else {
    metrics::metric_cells().block_response_chain_blocks_total.add(answer.size());
    reply.data = gossip::BlockResponseChain{std::move(answer), missing_hash};
  }
  auto sent = co_await send(std::move(reply));
  if (sent) {
    metrics::metric_cells().block_responses_sent_total.add();
    VLOG_INFO(kTaskLog, "📤 [BLOCK FETCH/UDP] Broadcast BlockResponse for {} (peer hint {})", hash_prefix, requester);
  } else {
    VLOG_WARN(kTaskLog, "⚠️ [BLOCK FETCH/UDP] Failed to broadcast BlockResponse for {}: {}", hash_prefix,
              sent.error().to_string());
  }
}

// ---- Proposal headers ---------------------------------------------------------------------

runtime::Task<void> GossipDispatcher::handle_proposal_header(std::string sender, gossip::ProposalHeader header,
                                                             bool stream_variant) {
  const HeaderTexts& t = stream_variant ? kStreamHeaderTexts : kGossipHeaderTexts;
  const auto slot = header.slot;
  const std::string hash = header.block_hash;
  if (!stream_variant) {
    VLOG_INFO(kTaskLog, "📥 [PROPOSAL HEADER] Received from {}: slot={}, index={}, hash={}…", sender, slot,
              header.block_index, util::char_prefix(hash, 8));
    if (services_.current_slot && services_.current_slot() && services_.advance_slot) services_.advance_slot(slot);
  }
  auto block = block_from_proposal_header(header);
  if (services_.engine) {
    const auto access = co_await services_.engine(
        runtime::Duration(kHeaderEngineWait), [&](const EngineSession& engine) -> runtime::Task<void> {
          Status imported = Err(std::string("no proposal import"));
          if (engine.import_proposal) imported = co_await engine.import_proposal(std::move(block));
          if (!imported) {
            VLOG_WARN(kTaskLog, fmt::runtime(t.import_failed), imported.error());
            co_return;
          }
          VLOG_INFO(kTaskLog, fmt::runtime(t.cached), slot);
          const bool may = services_.should_request_block ? services_.should_request_block(hash) : true;
          if (!may) {
            metrics::metric_cells().block_requests_deduped_total.add();
          } else if (services_.broadcast) {
            GossipMessage request;
            request.protocol_version = kGossipProtocolVersion;
            request.sender = services_.own_node_id ? services_.own_node_id() : std::string();
            request.ttl = 5;
            request.data = gossip::BlockRequest{hash, true};
            auto sent = co_await services_.broadcast(std::move(request));
            if (sent) {
              metrics::metric_cells().block_requests_sent_total.add();
              if (services_.note_block_requested) services_.note_block_requested(hash);
              VLOG_INFO(kTaskLog, fmt::runtime(t.broadcast), util::char_prefix(hash, 8));
            } else {
              VLOG_WARN(kTaskLog, fmt::runtime(t.broadcast_failed), util::char_prefix(hash, 8),
                        sent.error().to_string());
            }
          }
          std::uint64_t stake = 0;
          if (engine.local_vote_stake) stake = co_await engine.local_vote_stake();
          if (stake == 0) {
            VLOG_DEBUG(kTaskLog, fmt::runtime(t.sync_only), slot);
            co_return;
          }
          VLOG_INFO(kTaskLog, fmt::runtime(t.triggering), slot, stake);
          if (!engine.auto_vote_for_slot) co_return;
          auto voted = co_await runtime::with_timeout(engine.auto_vote_for_slot(slot), runtime::Duration(kHeaderVoteLimit));
          if (!voted && !stream_variant) {
            VLOG_WARN(kTaskLog, "⏱️ [PROPOSAL HEADER] auto_vote_for_slot timed out for slot {}: deadline has elapsed",
                      slot);
          }
        });
    if (access == EngineAccess::kTimedOut) VLOG_WARN(kTaskLog, fmt::runtime(t.timed_out), slot);
  }
  if (stream_variant) VLOG_DEBUG(kTaskLog, "📥 [UDP Gossip] Processed ProposalHeader from {}", sender);
}

// ---- Proposed blocks and block responses --------------------------------------------------

runtime::Task<void> GossipDispatcher::handle_gossip_proposed_block(blockchain::Block block, std::string sender) {
  const Status done = co_await intake(std::move(block), std::move(sender));
  if (done) {
    VLOG_INFO(kTaskLog, "✅ Successfully processed proposed block from gossip");
  } else {
    VLOG_WARN(kTaskLog, "❌ Proposed block processing failed: {}", done.error());
  }
}

runtime::Task<void> GossipDispatcher::handle_stream_proposed_block(blockchain::Block block, std::string sender) {
  const auto index = block.index;
  const Status done = co_await intake(std::move(block), std::move(sender));
  if (!done) VLOG_WARN(kTaskLog, "❌ Failed to handle UDP-received block #{}: {}", index, done.error());
}

runtime::Task<void> GossipDispatcher::handle_block_response(blockchain::Block block, std::string requested_hash,
                                                            std::string sender) {
  const auto prefix = util::char_prefix(requested_hash, 8);
  VLOG_INFO(kTaskLog, "📥 [BLOCK FETCH/UDP] Received BlockResponse for {} (slot {} from {})", prefix, block.slot,
            sender);
  if (services_.clear_block_in_flight) services_.clear_block_in_flight(requested_hash);
  if (block.is_snapshot_stub) {
    VLOG_WARN(kTaskLog, "⚠️ [BLOCK FETCH/UDP] Ignoring snapshot stub BlockResponse for {} (slot {} from {})", prefix,
              block.slot, sender);
    co_return;
  }
  VLOG_INFO(kTaskLog, "📥 [BLOCK SYNC] Routing block #{} (slot {}) to consensus pipeline", block.index, block.slot);
  if (!services_.handle_proposed_block) {
    VLOG_WARN(kTaskLog, "⚠️ [BLOCK FETCH/UDP] Failed to process BlockResponse block: {}",
              "proposed-block intake is not available");
    co_return;
  }
  const auto index = block.index;
  const Status done = co_await services_.handle_proposed_block(std::move(block), sender);
  if (!done) {
    VLOG_WARN(kTaskLog, "⚠️ [BLOCK FETCH/UDP] Failed to process BlockResponse block: {}", done.error());
    co_return;
  }
  if (services_.registry) {
    services_.registry->peers().update(sender, [&](PeerInfo& p) { p.best_block_index.store(index); });
  }
  std::vector<blockchain::Block> children;
  if (services_.cached_proposals) {
    for (auto& b : co_await services_.cached_proposals()) {
      if (b.previous_hash == requested_hash) children.push_back(std::move(b));
    }
  }
  for (auto& child : children) {
    const auto child_index = child.index;
    const Status retried = co_await services_.handle_proposed_block(std::move(child), "ORPHAN_RETRY");
    if (retried) {
      VLOG_INFO(kTaskLog, "✅ [ORPHAN RETRY] Processed orphan block #{} after parent arrived", child_index);
    } else if (is_already_committed(retried.error())) {
      VLOG_DEBUG(kTaskLog, "ℹ️ [ORPHAN RETRY] Block #{} already committed", child_index);
    } else {
      VLOG_DEBUG(kTaskLog, "🧱 [ORPHAN RETRY] Block #{} failed: {}", child_index, retried.error());
    }
  }
}

runtime::Task<void> GossipDispatcher::handle_block_response_chain(std::vector<blockchain::Block> blocks,
                                                                  std::string requested_hash, std::string sender) {
  const auto total = blocks.size();
  VLOG_INFO(kTaskLog, "📥 [BLOCK FETCH/UDP] Received BlockResponseChain ({} blocks) for {} from {}", total,
            util::char_prefix(requested_hash, 8), sender);
  std::stable_sort(blocks.begin(), blocks.end(), [](const auto& a, const auto& b) { return a.index < b.index; });
  std::size_t accepted = 0, skipped = 0;
  for (auto& block : blocks) {
    const auto index = block.index;
    const auto slot = block.slot;
    if (block.is_snapshot_stub) {
      ++skipped;
      VLOG_WARN(kTaskLog, "⚠️ [BLOCK SYNC] Ignoring snapshot stub chain block #{} (slot {}) from {}", index, slot, sender);
      continue;
    }
    const Status done = co_await intake(std::move(block), sender);
    if (done) {
      ++accepted;
    } else if (is_already_committed(done.error())) {
      ++accepted;
      VLOG_DEBUG(kTaskLog, "ℹ️ [BLOCK SYNC] Chain block #{} (slot {}) already committed", index, slot);
    } else {
      ++skipped;
      VLOG_WARN(kTaskLog, "⚠️ [BLOCK SYNC] Failed to process chain block #{} (slot {}) from {}: {}", index, slot,
                sender, done.error());
    }
  }
  VLOG_INFO(kTaskLog, "📊 [BLOCK SYNC] Chain response processed: {} accepted, {} skipped (total {})", accepted, skipped,
            total);
  if (services_.clear_block_in_flight) services_.clear_block_in_flight(requested_hash);
}

}  // namespace velta::network
