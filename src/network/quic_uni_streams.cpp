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
#include "runtime/task_group.hpp"
#include "runtime/timer.hpp"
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
    table[kind] = UniKindHandling::Deferred;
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

// STAND-IN: the consensus engine's record that a validator was seen; nothing until the engine
// keeps one.
runtime::Task<void> mark_validator_seen_stand_in(const std::string& /*peer_id*/) { co_return; }

}  // namespace

UniKindHandling uni_kind_handling(std::size_t kind_index) {
  return kind_index < kUniKindTable.size() ? kUniKindTable[kind_index] : UniKindHandling::Unexpected;
}

runtime::Task<void> dispatch_uni_message(std::shared_ptr<const InboundPeerContext> ctx, GossipMessage message) {
  const std::string_view kind = message_kind_name(message.data);
  switch (uni_kind_handling(message.data.index())) {
    case UniKindHandling::Heartbeat:
      VLOG_DEBUG(kUniLog, "📶 {} via uni-stream from {}", kind, ctx->peer_id);
      break;
    case UniKindHandling::Deferred:
      VLOG_DEBUG(kUniLog, "Uni-stream {} from {} has no handler yet; dropped", kind, ctx->peer_id);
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
    VLOG_DEBUG(kUniLog, "Uni-stream FBT1 batch from {} ({} bytes) has no handler yet; dropped", peer, bytes.size());
    co_return UniStreamOutcome::BatchFrame;
  }
  if (bytes.size() > 4 && uni_stream_has_prefix(bytes, "FWTX")) {
    VLOG_DEBUG(kUniLog, "Uni-stream FWTX transaction from {} ({} bytes) has no handler yet; dropped", peer,
               bytes.size());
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
  co_await mark_validator_seen_stand_in(peer);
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
