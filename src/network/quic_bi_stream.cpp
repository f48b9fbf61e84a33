#include "network/quic_bi_stream.hpp"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "codec/compact.hpp"
#include "network/gossip_codec.hpp"
#include "network/gossip_message.hpp"
#include "network/peer_manager.hpp"
#include "network/private_ranges.hpp"
#include "network/socket_addr_asio.hpp"
#include "network/shred_receiver.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/task_group.hpp"
#include "runtime/timer.hpp"
#include "transaction/canonical.hpp"
#include "transaction/transaction_compact.hpp"
#include "transaction/transaction_json.hpp"
#include "util/base58.hpp"
#include "util/hex.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"

namespace velta::network {
namespace bi_stream_detail {

constexpr const char* kTarget = kBiStreamLogTarget;
constexpr std::string_view kBatchMagic = "BTX1";
constexpr std::string_view kRelayMagic = "RELY";
constexpr std::string_view kPeersRequest = "GET_PEERS";
constexpr std::string_view kLatestIndexRequest = "GET_LATEST_INDEX";
constexpr std::size_t kRawPreviewBytes = 40;
constexpr std::size_t kJsonPreviewBytes = 200;

std::string_view as_text(ByteView bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

bool starts_with(ByteView bytes, std::string_view prefix) { return as_text(bytes).starts_with(prefix); }

// At most `n` bytes of valid UTF-8 `text`, cut before a character that would not fit.
std::string_view utf8_byte_prefix(std::string_view text, std::size_t n) {
  if (text.size() <= n) return text;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return text.substr(0, n);
}

GossipMessage reply_message(const BiStreamContext& ctx, GossipMessageData data) {
  GossipMessage message;
  message.protocol_version = kGossipProtocolVersion;
  message.sender = reply_sender(ctx.own_ip, ctx.own_port);
  message.data = std::move(data);
  message.ttl = 0;
  return message;
}

// The address a peer-exchange entry names: the QUIC link's address, else the gossip address's
// IP with the advertised QUIC port.
std::optional<SocketAddr> pex_address(const PeerInfo& peer) {
  if (peer.quic_state) return peer.quic_state->addr;
  if (peer.gossip_state && peer.advertised_quic_port) {
    return SocketAddr{peer.gossip_state->addr.ip, *peer.advertised_quic_port};
  }
  return std::nullopt;
}

runtime::Task<void> serve_peer_exchange(const BiStreamContext& ctx, const std::string& label, SendStream& send) {
  // Without a connection to look at, the requester counts as public: it gets public entries only.
  const bool requester_public =
      !ctx.connection || is_publicly_routable(to_asio_address(ctx.connection->remote_address().ip));
  std::vector<std::string> addresses;
  if (ctx.registry) {
    for (const auto& peer : ctx.registry->active_peers(kPexActiveWindow)) {
      if (addresses.size() >= kPexMaxEntries) break;
      if (peer.node_id == ctx.peer_id) continue;
      auto addr = pex_address(peer);
      if (!addr) continue;
      if (requester_public && !is_publicly_routable(to_asio_address(addr->ip))) continue;
      addresses.push_back(addr->to_string());
    }
  }
  auto encoded = codec::compact_encode(addresses, codec::CompactOptions::Network);
  if (!encoded) {
    VLOG_ERROR(kTarget, "[PEX] Failed to encode peer list: {}", encoded.error().message);
    co_return;
  }
  auto sent = co_await send_response(label, ctx.peer_id, send, *encoded);
  if (sent) {
    VLOG_DEBUG(kTarget, "[PEX] Sent {} peer entries to {}", addresses.size(), ctx.peer_id);
  } else {
    VLOG_ERROR(kTarget, "[PEX] Failed to send GET_PEERS response: {}", sent.error());
  }
}

runtime::Task<void> serve_latest_index(const BiStreamContext& ctx, const std::string& label, SendStream& send) {
  std::uint64_t index = 0;
  if (ctx.latest_index) index = co_await ctx.latest_index();
  Bytes reply(8);
  for (int i = 0; i < 8; ++i) reply[i] = static_cast<std::uint8_t>(index >> (56 - 8 * i));
  auto sent = co_await send_response(label, ctx.peer_id, send, reply);
  if (!sent) VLOG_ERROR(kTarget, "Failed to send index response: {}", sent.error());
}

runtime::Task<void> send_pong(const BiStreamContext& ctx, SendStream& send) {
  if (ctx.registry) ctx.registry->touch_peer(ctx.peer_id);
  auto encoded = encode_gossip_message(reply_message(ctx, gossip::HeartbeatPong{}));
  if (!encoded) co_return;
  (void)co_await send.write_all(*encoded);
  (void)co_await send.finish();
  VLOG_INFO(kTarget, "💓 Pong sent");
}

runtime::Task<void> note_validator_seen(const BiStreamContext& ctx) {
  if (!ctx.mark_validator_seen) co_return;
  crypto::Ed25519PublicKey key{};
  if (!util::base58_decode_into(ctx.peer_id, key)) co_return;
  if (!crypto::ed25519_is_valid_point_memo(key)) co_return;
  co_await ctx.mark_validator_seen(key);
}

runtime::Task<void> process_handed_off(GossipProcessor process, GossipMessage message, std::string peer,
                                       std::string label) {
  const auto kind = message_kind_name(message.data);
  if (process) {
    co_await process(std::move(message), std::move(peer));
  } else {
    VLOG_DEBUG(kTarget, "[{}] No gossip processing; dropped {}", label, kind);
  }
  VLOG_DEBUG(kTarget, "[{}] Gossip task done.", label);
}

void hand_off_to_gossip(const BiStreamContext& ctx, const std::string& label, GossipMessage message) {
  const auto kind = message_kind_name(message.data);
  VLOG_DEBUG(kTarget, "[{}] Ignored message variant: {}", label, kind);
  const bool started =
      ctx.gossip_tasks &&
      ctx.gossip_tasks->try_spawn(process_handed_off(ctx.process_gossip, std::move(message), ctx.peer_id, label));
  if (!started) VLOG_DEBUG(kTarget, "[{}] Gossip task group full; skipped {}", label, kind);
  VLOG_INFO(kTarget, "🏁 [{}] Handler FINISHED for {}.", label, ctx.peer_id);
}

// Kinds answered on a bi-stream by the services.
bool is_served_kind(std::size_t kind) {
  switch (kind) {
    case 3:   // SlotQuery
    case 10:  // Tx
    case 12:  // RequestBlockRange
    case 24:  // ShredData
    case 25:  // ProposedBlock
    case 37:  // ResyncFinalizedRequest
    case 38:  // ResyncFinalizedResponse
      return true;
    default:
      return false;
  }
}

void log_unserved(const std::string& label, std::string_view form) {
  VLOG_DEBUG(kTarget, "[{}] Unhandled bi-stream request {}; stream dropped", label, form);
}

// SHRED_ASSEMBLER: the shreds of every bi-stream of every peer.
ShredReceiver& bi_stream_shreds() {
  static ShredReceiver receiver;
  return receiver;
}

runtime::Task<void> send_reply_message(const BiStreamContext& ctx, const std::string& label, SendStream& send,
                                       std::uint8_t protocol_version, GossipMessageData data, std::string_view what) {
  GossipMessage reply = reply_message(ctx, std::move(data));
  reply.protocol_version = protocol_version;
  auto encoded = encode_gossip_message(reply);
  if (!encoded) {
    VLOG_ERROR(kTarget, "❌ [{}] Failed to serialize {}: {}", label, what, encoded.error().message);
    co_return;
  }
  auto sent = co_await send_response(label, ctx.peer_id, send, *encoded);
  if (!sent) VLOG_ERROR(kTarget, "Failed to send {}: {}", what, sent.error());
}

runtime::Task<void> serve_block_range(const BiStreamContext& ctx, const std::string& label, SendStream& send,
                                      std::uint8_t version, gossip::RequestBlockRange request) {
  auto blocks = co_await ctx.services->block_range(label, ctx.peer_id, request.from, request.to);
  GossipMessageData data = gossip::ResyncResponse{std::move(blocks)};
  co_await send_reply_message(ctx, label, send, version, std::move(data), "ResyncResponse");
}

runtime::Task<void> serve_resync_request(const BiStreamContext& ctx, const std::string& label, SendStream& send,
                                         std::uint8_t version, gossip::ResyncFinalizedRequest request) {
  auto bundles = co_await ctx.services->resync_request(label, request);
  GossipMessageData data = gossip::ResyncFinalizedResponse{std::move(bundles)};
  co_await send_reply_message(ctx, label, send, version, std::move(data), "ResyncFinalizedResponse");
}

runtime::Task<void> serve_slot_query(const BiStreamContext& ctx, const std::string& label, SendStream& send,
                                     std::uint8_t version) {
  VLOG_INFO(kTarget, "📊 [{}] SlotQuery from {}", label, ctx.peer_id);
  const std::uint64_t slot = co_await ctx.services->slot_query();
  GossipMessage reply = reply_message(ctx, gossip::SlotResponse{slot});
  reply.protocol_version = version;
  auto encoded = encode_gossip_message(reply);
  if (!encoded) {
    VLOG_ERROR(kTarget, "❌ [{}] Failed to serialize SlotResponse: {}", label, encoded.error().message);
    co_return;
  }
  auto sent = co_await send_response(label, ctx.peer_id, send, *encoded);
  if (sent) {
    VLOG_INFO(kTarget, "📊 [{}] Sent SlotResponse with slot {} to {}", label, slot, ctx.peer_id);
  } else {
    VLOG_ERROR(kTarget, "❌ [{}] Failed to send SlotResponse: {}", label, sent.error());
  }
}

runtime::Task<void> receive_shred(const BiStreamContext& ctx, const std::string& label, shred::Shred shred) {
  VLOG_INFO(kTarget, "🧩 [{}] Received shred {} for block {} from {}", label, shred.index,
            util::hex_encode(ByteView(shred.block_hash).first(8)), ctx.peer_id);
  auto insert = [shred = std::move(shred)]() mutable { return bi_stream_shreds().insert(std::move(shred)); };
  ShredInsert outcome = co_await runtime::run_blocking(std::move(insert));
  if (auto* failed = std::get_if<ShredFailed>(&outcome)) {
    VLOG_WARN(kTarget, "❌ [{}] Shred handling failed: {}", label, failed->error);
    co_return;
  }
  if (std::holds_alternative<ShredRefused>(outcome)) {
    VLOG_DEBUG(kTarget, "[{}] Shred outside the shred layout; dropped", label);
    co_return;
  }
  auto* block = std::get_if<blockchain::Block>(&outcome);
  if (block == nullptr) {
    VLOG_DEBUG(kTarget, "⏳ [{}] Shred stored, waiting for more pieces to complete block", label);
    co_return;
  }
  VLOG_INFO(kTarget, "✅ [{}] Successfully reassembled block #{} from shreds", label, block->index);
  if (!ctx.services->resync_response.transport_linked()) {
    VLOG_WARN(kTarget, "❌ [{}] QuicTransport unavailable for block processing", label);
    co_return;
  }
  if (auto delivered = co_await ctx.services->deliver_quic_block(std::move(*block)); !delivered) {
    VLOG_WARN(kTarget, "❌ [{}] Reassembled block rejected: {}", label, delivered.error());
  }
}

runtime::Task<void> receive_proposed_block(const BiStreamContext& ctx, const std::string& label,
                                           blockchain::Block block) {
  VLOG_INFO(kTarget, "📥 [{}] Received proposed block #{} from {}", label, block.index, ctx.peer_id);
  if (!ctx.services->resync_response.transport_linked()) {
    VLOG_WARN(kTarget, "❌ [{}] QuicTransport unavailable for block processing", label);
    co_return;
  }
  if (auto delivered = co_await ctx.services->deliver_quic_block(std::move(block)); !delivered) {
    VLOG_WARN(kTarget, "❌ [{}] Block rejected: {}", label, delivered.error());
  }
}

runtime::Task<void> run_canonical_pipeline_task(std::shared_ptr<const BiStreamServices> services,
                                                transaction::Transaction tx, std::string label) {
  const std::string hash = transaction::canonical_tx_hash(tx);
  auto routed = co_await services->tx.route_transaction(std::move(tx));
  if (routed) {
    VLOG_INFO(kTarget, "[{}] Transaction {} processed via canonical pipeline", label, hash);
  } else {
    VLOG_WARN(kTarget, "[{}] Transaction {} failed: {}", label, hash, routed.error());
  }
}

runtime::Task<void> receive_gossip_tx(const BiStreamContext& ctx, const std::string& label, SendStream& send,
                                      std::uint8_t version, transaction::Transaction tx) {
  VLOG_INFO(kTarget, "💸 [{}] Received transaction: {}", label, transaction::canonical_tx_hash(tx));
  const auto& services = ctx.services;
  if (!services->tasks || !services->tasks->try_spawn(run_canonical_pipeline_task(services, std::move(tx), label))) {
    VLOG_TRACE(kTarget, "[{}] Pipeline task group full; transaction skipped", label);
  }
  GossipMessage reply = reply_message(ctx, gossip::Ack{});
  reply.protocol_version = version;
  auto encoded = encode_gossip_message(reply);
  if (!encoded) co_return;
  if (auto sent = co_await send_response(label, ctx.peer_id, send, *encoded); !sent) {
    VLOG_WARN(kTarget, "❌ [{}] Failed to send ACK: {}", label, sent.error());
  }
}

runtime::Task<void> dispatch_served_kind(const BiStreamContext& ctx, const std::string& label, SendStream& send,
                                         GossipMessage message) {
  const std::uint8_t version = message.protocol_version;
  auto& data = message.data;
  if (std::holds_alternative<gossip::SlotQuery>(data)) {
    co_await serve_slot_query(ctx, label, send, version);
  } else if (auto* tx = std::get_if<gossip::Tx>(&data)) {
    co_await receive_gossip_tx(ctx, label, send, version, std::move(tx->tx));
  } else if (auto* range = std::get_if<gossip::RequestBlockRange>(&data)) {
    co_await serve_block_range(ctx, label, send, version, *range);
  } else if (auto* shred = std::get_if<gossip::ShredData>(&data)) {
    co_await receive_shred(ctx, label, std::move(shred->shred));
  } else if (auto* proposed = std::get_if<gossip::ProposedBlock>(&data)) {
    co_await receive_proposed_block(ctx, label, std::move(proposed->block));
  } else if (auto* request = std::get_if<gossip::ResyncFinalizedRequest>(&data)) {
    co_await serve_resync_request(ctx, label, send, version, *request);
  } else if (auto* response = std::get_if<gossip::ResyncFinalizedResponse>(&data)) {
    co_await handle_resync_finalized_response(ctx.services->resync_response, label, std::move(response->bundles));
  }
}

runtime::Task<void> dispatch_message(const BiStreamContext& ctx, const std::string& label, SendStream& send,
                                     GossipMessage message) {
  co_await note_validator_seen(ctx);
  const std::size_t kind = message.data.index();
  if (kind == 0) {
    co_await send_pong(ctx, send);
  } else if (kind == 14 || kind == 15) {
    co_return;
  } else if (is_served_kind(kind)) {
    if (ctx.services) {
      co_await dispatch_served_kind(ctx, label, send, std::move(message));
    } else {
      log_unserved(label, message_kind_name(kind));
    }
  } else {
    hand_off_to_gossip(ctx, label, std::move(message));
  }
}

// A single transaction written raw: checked, admitted and answered with a text.
runtime::Task<void> serve_raw_transaction(const BiStreamContext& ctx, const std::string& label, SendStream& send,
                                          transaction::Transaction tx, std::string_view form) {
  if (!ctx.services) {
    log_unserved(label, fmt::format("{} transaction", form));
    co_return;
  }
  std::string reply;
  if (auto verified = co_await verify_off_workers(ctx.services->tx, tx); !verified) {
    reply = fmt::format("ERR: sig_invalid: {}", verified.error());
  } else {
    const std::string hash = transaction::canonical_tx_hash(tx);
    auto submitted = co_await ctx.services->tx.submit_transaction(std::move(tx));
    if (submitted) {
      reply = "ACK: tx_received";
    } else {
      VLOG_DEBUG(kTarget, "[{}] QUIC {} tx {} pipeline reject: {}", label, form, hash, submitted.error());
      reply = fmt::format("ERR: {}", submitted.error());
    }
  }
  const Bytes bytes(reply.begin(), reply.end());
  (void)co_await send_response(label, ctx.peer_id, send, bytes);
}

runtime::Task<void> serve_batch(const BiStreamContext& ctx, const std::string& label, SendStream& send,
                                Bytes request) {
  if (!ctx.services) {
    log_unserved(label, kBatchMagic);
    co_return;
  }
  const auto ack = co_await answer_transaction_batch(ctx.services->tx, ctx.peer_id, std::move(request));
  if (auto sent = co_await send_response(label, ctx.peer_id, send, ack); !sent) {
    VLOG_DEBUG(kTarget, "[QUIC BTX1] failed to return batch ack to {}: {}", ctx.peer_id, sent.error());
  }
}

// Requests in none of the fixed forms: a GossipMessage, else a transaction (JSON, then compact).
runtime::Task<void> serve_other(const BiStreamContext& ctx, const std::string& label, SendStream& send,
                                const Bytes& request) {
  const bool utf8 = util::is_valid_utf8(request);
  VLOG_DEBUG(kTarget, "[{}] handle_substream raw data: {} bytes, first40hex={}, is_utf8={}", label, request.size(),
             util::hex_encode(ByteView(request).first(std::min(request.size(), kRawPreviewBytes))), utf8);
  auto message = decode_gossip_message(request);
  if (message) {
    co_await dispatch_message(ctx, label, send, std::move(*message));
    co_return;
  }
  if (utf8) {
    const auto text = as_text(request);
    auto tx = transaction::transaction_from_json(text);
    if (tx) {
      co_await serve_raw_transaction(ctx, label, send, std::move(*tx), "JSON");
      co_return;
    }
    VLOG_WARN(kTarget, "[{}] JSON TX parse failed: {} | first 200 bytes: {}", label, tx.error().to_string(),
              utf8_byte_prefix(text, kJsonPreviewBytes));
  }
  if (auto tx = transaction::decode_transaction_record(request)) {
    co_await serve_raw_transaction(ctx, label, send, std::move(*tx), "compact");
    co_return;
  }
  const auto error = fmt::format("Deser error: {}", message.error().message);
  co_await send_error_reply(ctx.own_ip, label, error, send, ctx.own_port);
}

}  // namespace bi_stream_detail

std::string reply_sender(std::string_view own_ip, std::uint16_t own_port) {
  return fmt::format("{}:{}", own_ip, own_port);
}

runtime::Task<Status> send_response(std::string_view label, std::string_view peer, SendStream& send, ByteView bytes) {
  if (auto written = co_await send.write_all(bytes); !written) {
    co_return Err(fmt::format("{} write_all error: {}", label, written.error().to_string()));
  }
  if (auto finished = co_await send.finish(); !finished) {
    co_return Err(fmt::format("{} finish error: {}", label, finished.error().to_string()));
  }
  VLOG_INFO(kBiStreamLogTarget, "📤 [{}] Sent response to {}", label, peer);
  co_return Status{};
}

runtime::Task<void> send_error_reply(std::string_view own_ip, std::string_view label, std::string_view error,
                                     SendStream& send, std::uint16_t own_port) {
  GossipMessage reply;
  reply.protocol_version = kGossipProtocolVersion;
  reply.sender = reply_sender(own_ip, own_port);
  reply.data = gossip::RawJson{fmt::format("Error: {}", error)};
  reply.ttl = 0;
  if (auto encoded = encode_gossip_message(reply)) {
    (void)co_await send.write_all(*encoded);
    (void)co_await send.finish();
  }
  VLOG_WARN(kBiStreamLogTarget, "❌ [{}] Sent error to client: {}", label, error);
}

runtime::Task<void> handle_quic_stream(std::shared_ptr<const BiStreamContext> context,
                                       std::unique_ptr<SendStream> send, std::unique_ptr<RecvStream> recv) {
  namespace d = bi_stream_detail;
  const BiStreamContext& ctx = *context;
  const std::uint64_t stream_id = recv->id();
  const std::string label = fmt::format("StreamHandler-{}-{}", ctx.peer_id, stream_id >> 2);
  VLOG_INFO(d::kTarget, "🔄 [{}] Handler STARTED for peer: {}. RecvStream ID: {}, MAX_MESSAGE_SIZE = {}", label,
            ctx.peer_id, stream_id, MAX_MESSAGE_SIZE);

  auto read = co_await runtime::with_timeout(recv->read_to_end(static_cast<std::size_t>(MAX_MESSAGE_SIZE)),
                                             kBiStreamReadTimeout);
  if (!read) {
    VLOG_DEBUG(d::kTarget, "[{}] Request not finished within {} s; stream dropped", label,
               kBiStreamReadTimeout.count());
    co_return;
  }
  if (!*read) {
    const auto& error = read->error();
    const auto text = error.kind == StreamErrorKind::TooLong ? std::string("Message too large")
                                                             : fmt::format("Read error: {}", error.to_string());
    co_await send_error_reply(ctx.own_ip, label, text, *send, ctx.own_port);
    co_return;
  }
  const Bytes request = std::move(**read);
  if (request.empty()) co_return;

  const auto text = d::as_text(request);
  if (d::starts_with(request, d::kRelayMagic)) {
    d::log_unserved(label, d::kRelayMagic);
  } else if (d::starts_with(request, d::kBatchMagic)) {
    co_await d::serve_batch(ctx, label, *send, request);
  } else if (text == d::kPeersRequest) {
    co_await d::serve_peer_exchange(ctx, label, *send);
  } else if (text == d::kLatestIndexRequest) {
    co_await d::serve_latest_index(ctx, label, *send);
  } else {
    co_await d::serve_other(ctx, label, *send, request);
  }
}

}  // namespace velta::network
