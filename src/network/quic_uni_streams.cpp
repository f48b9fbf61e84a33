#include "network/quic_uni_streams.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>
#include <variant>

#include <boost/asio/this_coro.hpp>

#include "metrics/metrics.hpp"
#include "network/connection_cleanup.hpp"
#include "network/gossip_codec.hpp"
#include "network/gossip_envelope.hpp"
#include "network/peer_manager.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/task_group.hpp"
#include "runtime/timer.hpp"
#include "util/hex.hpp"
#include "util/log.hpp"

namespace velta::network {
namespace {

constexpr const char* kUniLog = kUniStreamLogTarget;
constexpr std::size_t kUniGossipKindCount = std::variant_size_v<GossipMessageData>;
constexpr auto kUniActivityRefreshAge = std::chrono::milliseconds(1'000);
constexpr auto kLiveQuicConnectionAge = std::chrono::seconds(45);

constexpr std::array<UniKindHandling, kUniGossipKindCount> make_uni_kind_table() {
  std::array<UniKindHandling, kUniGossipKindCount> table{};
  table.fill(UniKindHandling::Unexpected);
  for (std::size_t kind : {0, 1, 5, 6}) table[kind] = UniKindHandling::Heartbeat;
  // Transactions, slot, contact and route messages, validator sets, votes and evidence, blocks,
  // proposals and shreds.
  for (std::size_t kind : {4, 10, 11, 17, 20, 21, 22, 23, 24, 25, 26, 29, 30, 31, 32, 33, 34, 35, 40, 46, 47})
    table[kind] = UniKindHandling::Handled;
  for (std::size_t kind : {48, 49, 50}) table[kind] = UniKindHandling::ShardDrop;
  return table;
}

constexpr auto kUniKindTable = make_uni_kind_table();
static_assert(kUniGossipKindCount == 51);
static_assert(std::count(kUniKindTable.begin(), kUniKindTable.end(), UniKindHandling::Unexpected) == 23);

bool uni_stream_has_prefix(const std::vector<std::uint8_t>& bytes, const char (&prefix)[5]) {
  return bytes.size() >= 4 && std::memcmp(bytes.data(), prefix, 4) == 0;
}

// Sets the peer's last-activity instant to now when it is more than a second old; nothing for
// a peer without a record.
void record_uni_peer_activity(PeerManager& peers, const std::string& peer_id) {
  const auto now = peers.now();
  peers.peers().update(peer_id, [&](PeerInfo& record) {
    if (now - record.last_seen() > kUniActivityRefreshAge) record.touch(now);
  });
}

}  // namespace

UniKindHandling uni_kind_handling(std::size_t kind_index) {
  return kind_index < kUniKindTable.size() ? kUniKindTable[kind_index] : UniKindHandling::Unexpected;
}

namespace {

using UniServices = std::shared_ptr<const UniStreamServices>;

// Starts a per-message task in the services' bounded group; skipped with a trace line when the
// group is full or absent.
void spawn_uni_task(const UniStreamServices& services, runtime::Task<void> task, std::string_view kind,
                    const std::string& peer) {
  if (services.tasks && services.tasks->try_spawn(std::move(task))) return;
  VLOG_TRACE(kUniLog, "Uni-stream {} task from {} skipped: task group full", kind, peer);
}

runtime::Task<void> uni_vote_task(UniServices services, ReceivedVote received) {
  co_await handle_uni_vote(services->votes, std::move(received));
}

runtime::Task<void> uni_block_request_task(UniServices services, std::shared_ptr<QuicConnection> connection,
                                           std::string hash, std::string peer) {
  co_await handle_block_request(services->blocks, std::move(connection), std::move(hash), std::move(peer));
}

runtime::Task<void> uni_block_response_task(UniServices services, gossip::BlockResponse response, std::string peer) {
  co_await handle_block_response(services->blocks, std::move(response.block), std::move(response.requested_hash),
                                 std::move(peer));
}

runtime::Task<void> uni_block_chain_task(UniServices services, gossip::BlockResponseChain chain, std::string peer) {
  co_await handle_block_response_chain(services->blocks, std::move(chain.blocks), std::move(chain.requested_hash),
                                       std::move(peer));
}

runtime::Task<void> uni_proposed_block_task(UniServices services, blockchain::Block block, std::string peer) {
  co_await handle_uni_proposed_block(services->blocks, std::move(block), std::move(peer));
}

runtime::Task<void> uni_proposal_header_task(UniServices services, gossip::ProposalHeader header) {
  co_await services->proposal_header(std::move(header));
}

runtime::Task<void> uni_finalized_import_task(UniServices services, std::string peer, std::uint64_t slot,
                                              std::string hash) {
  co_await services->slots.import_finalized(std::move(peer), slot, std::move(hash));
}

std::string uni_short_shred_hash(const Hash32& hash) { return util::hex_encode(ByteView(hash).first(4)); }

// The connection's shred intake; the rebuild runs on the blocking pool.
runtime::Task<void> receive_uni_shred(const InboundPeerContext& ctx, const UniStreamServices& services,
                                      shred::Shred shred) {
  const std::string short_hash = uni_short_shred_hash(shred.block_hash);
  auto insert = [shreds = ctx.shreds, shred = std::move(shred)]() mutable { return shreds->insert(std::move(shred)); };
  ShredInsert outcome = co_await runtime::run_blocking(std::move(insert));
  if (std::holds_alternative<ShredStored>(outcome)) {
    VLOG_TRACE(kUniLog, "Shred stored, waiting for more for block {}", short_hash);
    co_return;
  }
  if (std::holds_alternative<ShredRefused>(outcome)) {
    VLOG_DEBUG(kUniLog, "Shred of block {} from {} outside the shred layout; dropped", short_hash, ctx.peer_id);
    co_return;
  }
  if (auto* failed = std::get_if<ShredFailed>(&outcome)) {
    VLOG_WARN(kUniLog, "❌ Shred handling failed: {}", failed->error);
    co_return;
  }
  auto& block = std::get<blockchain::Block>(outcome);
  if (block.hash.empty()) {
    VLOG_WARN(kUniLog, "⚠️ Reconstructed block has empty hash; skipping store/process");
    co_return;
  }
  VLOG_INFO(kUniLog, "⭐ Block completed from shreds! idx={}, hash={}", block.index, block.hash.substr(0, 8));
  if (!services.shred_block_completed) {
    VLOG_DEBUG(kUniLog, "Block #{} rebuilt from shreds has no follower handling; dropped", block.index);
    co_return;
  }
  co_await services.shred_block_completed(std::move(block));
}

// The kinds that the services handle.
runtime::Task<void> dispatch_handled_kind(const std::shared_ptr<const InboundPeerContext>& ctx, GossipMessage message) {
  const UniServices& services = ctx->services;
  const std::string& peer = ctx->peer_id;
  GossipMessageData& data = message.data;
  const std::string_view kind = message_kind_name(data);
  if (auto* tx = std::get_if<gossip::Tx>(&data)) {
    co_await handle_uni_stream_tx(services->tx, std::move(tx->tx));
  } else if (auto* vote = std::get_if<gossip::Vote>(&data)) {
    ReceivedVote received{std::move(vote->vote), peer, ctx->connection ? ctx->connection->remote_address().ip.to_string() : ""};
    note_uni_vote(received);
    spawn_uni_task(*services, uni_vote_task(services, std::move(received)), kind, peer);
  } else if (auto* evidence = std::get_if<gossip::SlashingEvidence>(&data)) {
    handle_slashing_evidence(services->evidence, *evidence);
  } else if (auto* surround = std::get_if<gossip::SurroundVoteEvidence>(&data)) {
    handle_surround_evidence(services->evidence, *surround);
  } else if (auto* response = std::get_if<gossip::SlotResponse>(&data)) {
    handle_slot_response(services->slots, peer, response->current_slot);
  } else if (auto* broadcast = std::get_if<gossip::SlotBroadcast>(&data)) {
    handle_slot_broadcast(services->slots, peer, *broadcast);
    if (services->slots.import_finalized) {
      spawn_uni_task(*services,
                     uni_finalized_import_task(services, peer, broadcast->finalized_slot,
                                               std::move(broadcast->finalized_hash)),
                     kind, peer);
    }
  } else if (auto* contact = std::get_if<gossip::ContactInfo>(&data)) {
    if (ctx->peers) handle_contact_info(*ctx->peers, peer, std::move(contact->record));
  } else if (auto* route = std::get_if<gossip::RouteAdvertV3>(&data)) {
    co_await handle_route_advert(ROUTE_ADVERTS(), std::move(route->record));
  } else if (auto* request = std::get_if<gossip::BlockRequest>(&data)) {
    spawn_uni_task(*services, uni_block_request_task(services, ctx->connection, std::move(request->missing_hash), peer),
                   kind, peer);
  } else if (auto* block_response = std::get_if<gossip::BlockResponse>(&data)) {
    spawn_uni_task(*services, uni_block_response_task(services, std::move(*block_response), peer), kind, peer);
  } else if (auto* chain = std::get_if<gossip::BlockResponseChain>(&data)) {
    spawn_uni_task(*services, uni_block_chain_task(services, std::move(*chain), peer), kind, peer);
  } else if (auto* proposed = std::get_if<gossip::ProposedBlock>(&data)) {
    VLOG_INFO(kUniLog, "📥 [QUIC UniStream] Received proposed block #{} (slot {}) from {}", proposed->block.index,
              proposed->block.slot, peer);
    if (services->blocks.sync_to_slot) services->blocks.sync_to_slot(proposed->block.slot);
    spawn_uni_task(*services, uni_proposed_block_task(services, std::move(proposed->block), peer), kind, peer);
  } else if (auto* header = std::get_if<gossip::ProposalHeader>(&data)) {
    VLOG_INFO(kUniLog, "📥 [UniStream] Received ProposalHeader for block #{} slot {} from {} (proposer: {})",
              header->block_index, header->slot, peer, header->proposer.substr(0, 8));
    if (services->raise_peer_height) services->raise_peer_height(peer, header->block_index);
    if (services->proposal_header) {
      spawn_uni_task(*services, uni_proposal_header_task(services, std::move(*header)), kind, peer);
    }
  } else if (auto* shred = std::get_if<gossip::ShredData>(&data)) {
    co_await receive_uni_shred(*ctx, *services, std::move(shred->shred));
  } else if (auto* announce = std::get_if<gossip::AnnounceShred>(&data)) {
    VLOG_INFO(kUniLog, "🛰️ AnnounceShred: block {}... idx {}", uni_short_shred_hash(announce->block_hash),
              announce->shred_index);
  } else if (auto* wanted = std::get_if<gossip::RequestShred>(&data)) {
    VLOG_INFO(kUniLog, "🛰️ RequestShred: block {}... idx {}", uni_short_shred_hash(wanted->block_hash),
              wanted->shred_index);
  } else if (services->validator_set_message) {
    co_await services->validator_set_message(peer, std::move(data));
  }
}

}  // namespace

runtime::Task<void> dispatch_uni_message(std::shared_ptr<const InboundPeerContext> ctx, GossipMessage message) {
  const std::string_view kind = message_kind_name(message.data);
  switch (uni_kind_handling(message.data.index())) {
    case UniKindHandling::Heartbeat:
      VLOG_DEBUG(kUniLog, "📶 {} via uni-stream from {}", kind, ctx->peer_id);
      break;
    case UniKindHandling::Handled:
      if (!ctx->services) {
        VLOG_DEBUG(kUniLog, "Uni-stream {} from {} has no handler yet; dropped", kind, ctx->peer_id);
        break;
      }
      co_await dispatch_handled_kind(ctx, std::move(message));
      break;
    case UniKindHandling::ShardDrop:
      VLOG_TRACE(kUniLog, "Uni-stream shard message {} from {} dropped", kind, ctx->peer_id);
      break;
    case UniKindHandling::Unexpected:
      VLOG_WARN(kUniLog, "⚠️ Unexpected uni-stream payload '{}' from {}. Ignored.", kind, ctx->peer_id);
      break;
  }
  co_return;
}

runtime::Task<UniStreamOutcome> handle_uni_stream(std::shared_ptr<const InboundPeerContext> ctx,
                                                  std::unique_ptr<RecvStream> stream) {
  const std::string& peer = ctx->peer_id;
  auto read = co_await runtime::with_timeout(stream->read_to_end(ctx->limits.read_limit), ctx->limits.read_timeout);
  if (!read) {
    stream->stop(kStreamStopUnread);
    VLOG_WARN(kUniLog, "⏱ Timeout reading uni-stream from {}", peer);
    co_return UniStreamOutcome::ReadTimeout;
  }
  if (!*read) {
    VLOG_WARN(kUniLog, "❌ Read error from {}: {}", peer, read->error().to_string());
    co_return UniStreamOutcome::ReadError;
  }
  const std::vector<std::uint8_t> bytes = std::move(**read);
  if (bytes.empty()) co_return UniStreamOutcome::Empty;

  if (ctx->peers && !ctx->peers->admit_bytes(peer, bytes.size())) {
    VLOG_WARN(kUniLog, "⛔ [DoS] Rate Limit (QUIC Stream) exceeded for {}", peer);
    co_return UniStreamOutcome::RateLimited;
  }

  if (uni_stream_has_prefix(bytes, "FBT1")) {
    if (ctx->services) {
      co_await handle_forwarded_batch(ctx->services->tx, peer, bytes);
    } else {
      VLOG_DEBUG(kUniLog, "Uni-stream FBT1 batch from {} ({} bytes) has no handler yet; dropped", peer, bytes.size());
    }
    co_return UniStreamOutcome::BatchFrame;
  }
  if (bytes.size() > 4 && uni_stream_has_prefix(bytes, "FWTX")) {
    if (ctx->services) {
      co_await handle_forwarded_transaction(ctx->services->tx, peer, bytes);
    } else {
      VLOG_DEBUG(kUniLog, "Uni-stream FWTX transaction from {} ({} bytes) has no handler yet; dropped", peer,
                 bytes.size());
    }
    co_return UniStreamOutcome::ForwardedTxFrame;
  }

  auto envelope = decode_envelope(ByteView(bytes.data(), bytes.size()));
  if (!envelope) {
    VLOG_WARN(kUniLog, "❌ Deserialize error from {}", peer);
    co_return UniStreamOutcome::DecodeError;
  }
  if (envelope->cluster_id != ctx->cluster_id) {
    VLOG_WARN(kUniLog, "🚫 QUIC uni-stream: Rejected foreign cluster message");
    co_return UniStreamOutcome::ForeignCluster;
  }
  if (envelope->trace_id) {
    VLOG_DEBUG(kUniLog, "QUIC uni-stream envelope received trace_id={} peer={}", *envelope->trace_id, peer);
  }

  GossipMessage message;
  message.protocol_version = 1;
  message.sender = peer;
  message.data = std::move(envelope->data);
  message.ttl = 5;

  if (ctx->peers) record_uni_peer_activity(*ctx->peers, peer);
  if (ctx->services && ctx->services->mark_validator_seen) co_await ctx->services->mark_validator_seen(peer);
  co_await dispatch_uni_message(ctx, std::move(message));
  co_return UniStreamOutcome::Dispatched;
}

std::optional<float> connection_error_score_change(ConnectionErrorKind kind) {
  switch (kind) {
    case ConnectionErrorKind::TransportError:
      return -25.0F;
    case ConnectionErrorKind::ConnectionClosed:
      return -2.0F;
    case ConnectionErrorKind::TimedOut:
      return -5.0F;
    case ConnectionErrorKind::VersionMismatch:
    case ConnectionErrorKind::ApplicationClosed:
    case ConnectionErrorKind::Reset:
      return -10.0F;
    case ConnectionErrorKind::LocallyClosed:
      return std::nullopt;
  }
  return std::nullopt;
}

std::size_t count_live_quic_connections(PeerManager& peers) {
  const auto now = peers.now();
  std::size_t count = 0;
  peers.peers().for_each([&](const std::string&, const PeerInfo& record) {
    if (!record.quic_state || !record.quic_state->connection) return;
    if (std::chrono::duration_cast<std::chrono::seconds>(now - record.last_seen()) < kLiveQuicConnectionAge) ++count;
  });
  return count;
}

void set_active_quic_connections(std::size_t count) { metrics::metric_cells().active_quic_connections.store(count); }

runtime::Task<void> handle_connection_error(std::shared_ptr<PeerManager> peers, std::string peer_id,
                                            ConnectionError error) {
  VLOG_ERROR(kUniLog, "QUIC Connection Error occurred (peer_id={}, error={})", peer_id, error.to_string());
  if (auto change = connection_error_score_change(error.kind)) peers->update_peer_score(peer_id, *change);
  VLOG_INFO(kUniLog, "Peer {} connection error recorded; exact-handle cleanup already applied.", peer_id);
  set_active_quic_connections(count_live_quic_connections(*peers));
  co_return;
}

namespace {

runtime::Task<void> run_uni_stream(std::shared_ptr<const InboundPeerContext> ctx, std::unique_ptr<RecvStream> stream) {
  (void)co_await handle_uni_stream(std::move(ctx), std::move(stream));
}

}  // namespace

runtime::Task<void> accept_unidirectional_streams(std::shared_ptr<const InboundPeerContext> ctx) {
  VLOG_INFO(kUniLog, "Unidirectional stream acceptor started for peer {}", ctx->peer_id);
  const std::uint64_t identity = ctx->connection->identity();
  runtime::TaskGroup streams(co_await boost::asio::this_coro::executor, std::max<std::size_t>(ctx->limits.max_stream_tasks, 1));
  ConnectionError error;
  for (;;) {
    auto stream = co_await ctx->connection->accept_uni();
    if (!stream) {
      error = std::move(stream.error());
      break;
    }
    const std::uint64_t id = (*stream)->id();
    if (!streams.try_spawn(run_uni_stream(ctx, std::move(*stream)))) {
      VLOG_DEBUG(kUniLog, "Uni-stream {} from {} skipped: {} stream tasks running", id >> 2, ctx->peer_id,
                 streams.size());
    }
  }
  co_await streams.stop();  // a dead connection's streams end at once
  if (ctx->peers) (void)co_await cleanup_connection(ctx->peers, ctx->peer_id, identity);
  VLOG_WARN(kUniLog, "🔄 [QUIC RECONNECT] Connection died for peer {}, will attempt reconnection via liveness loop",
            ctx->peer_id);
  if (ctx->peers) co_await handle_connection_error(ctx->peers, ctx->peer_id, std::move(error));
  VLOG_WARN(kUniLog, "🔚 Unidirectional stream acceptor terminated for peer {}", ctx->peer_id);
}

}  // namespace velta::network
