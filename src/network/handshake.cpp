#include "network/handshake.hpp"

#include <chrono>
#include <cstring>

#include <fmt/core.h>

#include "codec/ed25519_fields.hpp"
#include "crypto/random.hpp"
#include "network/handshake_follow_up.hpp"
#include "network/peer_manager.hpp"
#include "runtime/timer.hpp"
#include "util/base58.hpp"
#include "util/debug_text.hpp"
#include "util/hex.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"

namespace velta::network {

namespace {

constexpr auto kClientReadTimeout = std::chrono::seconds(30);
constexpr auto kServerReadTimeout = std::chrono::seconds(60);

std::uint64_t abs_diff(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : b - a; }

// Rust's debug form of a byte array: "[1, 2, 3]".
std::string byte_list(const Bytes32& bytes) {
  std::string out = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i != 0) out += ", ";
    out += std::to_string(bytes[i]);
  }
  return out + "]";
}

std::string optional_byte_list(const std::optional<Bytes32>& bytes) {
  return bytes ? "Some(" + byte_list(*bytes) + ")" : std::string("None");
}

void count_identity_failure(const HandshakeContext& ctx) {
  if (ctx.identity_failures != nullptr) ctx.identity_failures->fetch_add(1, std::memory_order_relaxed);
}

// The certificate the peer signed against the one its connection presented; the error text when
// they differ or the peer signed none.
std::optional<std::string> check_identity_binding(const HandshakeContext& ctx, const std::optional<Bytes32>& claimed,
                                                  const std::optional<Bytes32>& observed, bool server) {
  if (!observed) return std::nullopt;
  if (!claimed) {
    VLOG_ERROR(kHandshakeLogTarget,
               "IDENTITY-BINDING: Peer did not send transport_cert_hash — rejecting certless handshake in release "
               "mode");
    count_identity_failure(ctx);
    return "Identity binding failed: missing transport_cert_hash";
  }
  if (*claimed != *observed) {
    if (server) {
      VLOG_ERROR(kHandshakeLogTarget, "IDENTITY-BINDING: Server transport cert mismatch (claimed={}, actual={}) — REJECTING",
                 optional_byte_list(claimed), byte_list(*observed));
    } else {
      VLOG_ERROR(kHandshakeLogTarget,
                 "IDENTITY-BINDING: Client transport cert mismatch (expected {}, got {}) — REJECTING connection",
                 byte_list(*observed), optional_byte_list(claimed));
    }
    count_identity_failure(ctx);
    return "Identity binding failed: transport cert mismatch (possible MITM)";
  }
  return std::nullopt;
}

// The key and signature checks shared by both sides: a key that is no valid point, a malformed
// signature, then the verification.
std::optional<std::string> check_signature(const Bytes32& key, const crypto::Ed25519Signature& signature,
                                           const HandshakeSignedFields& fields, std::string_view label) {
  if (!crypto::ed25519_is_valid_point(key)) return std::string(codec::kEd25519PointError);
  if (signature[63] >= 32) return std::string(codec::kEd25519SignatureError);
  if (!verify_handshake_signature(key, signature, fields)) return fmt::format("{}: sig verify failed", label);
  return std::nullopt;
}

bool exempt_from_consensus_check(NodeRole role) { return role == NodeRole::Wallet || role == NodeRole::Exchange; }

Bytes32 fingerprint_of(const HandshakeContext& ctx, const Bytes32& genesis_hash) {
  return ctx.config_fingerprint ? ctx.config_fingerprint(genesis_hash) : Bytes32{};
}

}  // namespace

HandshakeReplayCache::HandshakeReplayCache(std::size_t capacity) : entries_(capacity) {}

runtime::Task<bool> HandshakeReplayCache::check_and_insert(const Bytes32& node_pubkey, const Bytes32& nonce) {
  std::array<std::uint8_t, 64> key{};
  std::memcpy(key.data(), node_pubkey.data(), 32);
  std::memcpy(key.data() + 32, nonce.data(), 32);
  auto guard = co_await entries_.write();
  if (guard->contains(key)) co_return false;
  guard->put(key, true);
  co_return true;
}

HandshakeReplayCache& handshake_replay_cache() {
  static HandshakeReplayCache cache;
  return cache;
}

std::unique_ptr<RecvStream> RecvSlot::take() {
  std::lock_guard lock(mutex_);
  return std::move(stream_);
}

std::optional<std::string> check_consensus_params(std::string_view label, const HandshakeContext& ctx,
                                                  const Bytes32& genesis_hash, std::uint64_t slot_zero_unix_ms,
                                                  std::uint64_t slot_duration_ms, std::uint64_t ticks_per_slot,
                                                  std::uint64_t slots_per_epoch, const Bytes32& config_fingerprint) {
  const std::uint64_t local_zero = ctx.slot_zero_unix_ms;
  if (local_zero == 0 || slot_zero_unix_ms == 0) {
    return fmt::format("{}: missing slot_zero_unix_ms (local={}, remote={})", label, local_zero, slot_zero_unix_ms);
  }
  const std::uint64_t delta = abs_diff(local_zero, slot_zero_unix_ms);
  if (delta > kSlotZeroToleranceMs) {
    return fmt::format("{}: slot_zero_unix_ms mismatch (local={}, remote={}, delta_ms={}, tolerance_ms={})", label,
                       local_zero, slot_zero_unix_ms, delta, kSlotZeroToleranceMs);
  }
  if (slot_duration_ms != ctx.slot_duration_ms) {
    return fmt::format("{}: slot_duration_ms mismatch (local={}, remote={})", label, ctx.slot_duration_ms,
                       slot_duration_ms);
  }
  if (ticks_per_slot != kHandshakeTicksPerSlot) {
    return fmt::format("{}: ticks_per_slot mismatch (local={}, remote={})", label, kHandshakeTicksPerSlot,
                       ticks_per_slot);
  }
  if (slots_per_epoch != ctx.slots_per_epoch) {
    return fmt::format("{}: slots_per_epoch mismatch (local={}, remote={})", label, ctx.slots_per_epoch,
                       slots_per_epoch);
  }
  const Bytes32 local_fingerprint = fingerprint_of(ctx, genesis_hash);
  if (local_fingerprint != config_fingerprint) {
    return fmt::format("{}: config fingerprint mismatch (local={}, remote={})", label, util::hex_encode(local_fingerprint),
                       util::hex_encode(config_fingerprint));
  }
  return std::nullopt;
}

HandshakeRequest build_handshake_request(const crypto::Ed25519KeyPair& identity, const IpAddr& peer_ip,
                                         const std::optional<std::string>& advertised_quic_addr,
                                         const std::optional<Bytes32>& local_cert_hash, const HandshakeContext& ctx) {
  HandshakeRequest r;
  crypto::random_bytes(r.nonce);
  r.timestamp = ctx.unix_now_secs();
  r.node_pubkey = identity.public_key;
  r.node_role = ctx.settings.role;
  r.advertised_addr =
      advertised_addr_for_peer(peer_ip, advertised_quic_addr, ctx.settings, ctx.evidence->confirmed_ip());
  r.quic_port = ctx.settings.quic_port;
  r.udp_port = ctx.settings.udp_port;
  r.http_port = ctx.settings.http_port;
  r.genesis_hash = ctx.genesis_hash;
  r.slot_zero_unix_ms = ctx.slot_zero_unix_ms;
  r.slot_duration_ms = ctx.slot_duration_ms;
  r.ticks_per_slot = kHandshakeTicksPerSlot;
  r.slots_per_epoch = ctx.slots_per_epoch;
  r.config_fingerprint = fingerprint_of(ctx, r.genesis_hash);
  r.cluster_id = ctx.cluster_id;
  r.protocol_version = kHandshakeProtocolVersion;
  r.transport_cert_hash = local_cert_hash;
  r.signature = sign_handshake(identity, signed_fields(r));
  r.oldest_block_index = ctx.settings.oldest_block_index;
  return r;
}

HandshakeResponse build_handshake_response(const crypto::Ed25519KeyPair& identity, const Bytes32& nonce,
                                           std::uint64_t timestamp, const SocketAddr& peer_addr,
                                           const std::optional<std::string>& advertised_quic_addr,
                                           std::uint16_t actual_quic_port,
                                           const std::optional<Bytes32>& local_cert_hash, const HandshakeContext& ctx) {
  HandshakeResponse r;
  const std::uint16_t configured = ctx.settings.quic_port;
  r.quic_port = actual_quic_port != 0 ? actual_quic_port : configured;
  VLOG_DEBUG(kHandshakeLogTarget, "[respond_handshake] Advertising quic_port={} (actual={}, env={})", r.quic_port,
             actual_quic_port, configured);
  r.udp_port = ctx.settings.udp_port;
  r.http_port = ctx.settings.http_port;
  r.genesis_hash = ctx.genesis_hash;
  r.advertised_addr =
      advertised_addr_for_peer(peer_addr.ip, advertised_quic_addr, ctx.settings, ctx.evidence->confirmed_ip());
  if (r.advertised_addr != advertised_quic_addr) {
    VLOG_INFO(kHandshakeLogTarget, "🌐 [ANY-NETWORK] Server: advertising {} to peer at {} (was {})",
              r.advertised_addr ? "Some(" + util::debug_quote(*r.advertised_addr) + ")" : std::string("None"),
              peer_addr.to_string(),
              advertised_quic_addr ? "Some(" + util::debug_quote(*advertised_quic_addr) + ")" : std::string("None"));
  }
  r.slot_zero_unix_ms = ctx.slot_zero_unix_ms;
  r.slot_duration_ms = ctx.slot_duration_ms;
  r.ticks_per_slot = kHandshakeTicksPerSlot;
  r.slots_per_epoch = ctx.slots_per_epoch;
  r.config_fingerprint = fingerprint_of(ctx, r.genesis_hash);
  r.node_role = ctx.settings.role;
  r.nonce = nonce;
  r.timestamp = timestamp;
  r.cluster_id = ctx.cluster_id;
  r.protocol_version = kHandshakeProtocolVersion;
  r.transport_cert_hash = local_cert_hash;
  r.node_pubkey = identity.public_key;
  r.signature = sign_handshake(identity, signed_fields(r));
  r.oldest_block_index = ctx.settings.oldest_block_index;
  r.observed_addr = peer_addr.to_string();
  return r;
}

runtime::Task<Result<HandshakeResponse, std::string>> handshake_client(HandshakeClientArgs args,
                                                                       std::shared_ptr<const HandshakeContext> ctx_ptr) {
  const HandshakeContext& ctx = *ctx_ptr;
  VLOG_INFO(kHandshakeLogTarget, "🤝 Client: Starting handshake with {}", args.peer_addr.to_string());
  const HandshakeRequest request =
      build_handshake_request(*args.identity, args.peer_addr.ip, args.advertised_quic_addr, args.local_cert_hash, ctx);
  auto encoded = encode_handshake_request(request);
  if (!encoded) co_return Err(encoded.error().message);
  VLOG_INFO(kHandshakeLogTarget, "Client: Sending {} bytes handshake request...", encoded->size());

  if (auto written = co_await args.send->write_all(*encoded); !written) co_return Err(written.error().to_string());
  VLOG_INFO(kHandshakeLogTarget, "Client: Finished sending handshake request, waiting for response...");
  if (auto finished = co_await args.send->finish(); !finished) co_return Err(finished.error().to_string());

  std::unique_ptr<RecvStream> recv = args.recv ? args.recv->take() : nullptr;
  if (!recv) co_return Err("Client: recv stream already taken");
  auto read = co_await runtime::with_timeout(recv->read_to_end(kHandshakeReadLimit), kClientReadTimeout);
  if (!read) co_return Err("Client: timeout");
  if (!*read) co_return Err(read->error().to_string());
  const Bytes& bytes = **read;
  VLOG_INFO(kHandshakeLogTarget, "Client: Received {} bytes response", bytes.size());

  auto decoded = decode_handshake_response(bytes);
  if (!decoded) co_return Err(decoded.error().message);
  HandshakeResponse response = std::move(*decoded);

  if (response.nonce != request.nonce) co_return Err("Client: nonce mismatch");
  if (abs_diff(response.timestamp, request.timestamp) > kHandshakeMaxClockSkewSecs) co_return Err("Client: clock skew");
  if (response.cluster_id != ctx.cluster_id) co_return Err("Client: cluster_id mismatch - foreign cluster rejected");
  const std::string peer_id = util::base58_encode(response.node_pubkey);
  VLOG_INFO(kHandshakeLogTarget, "🔍 [CLIENT HANDSHAKE] Received response from {}: HTTP={}, QUIC={}, UDP={}", peer_id,
            response.http_port, response.quic_port, response.udp_port);
  if (response.protocol_version != kHandshakeProtocolVersion) {
    co_return Err(fmt::format("Client: protocol_version mismatch (remote={}, local={})", response.protocol_version,
                              kHandshakeProtocolVersion));
  }
  if (response.genesis_hash != ctx.genesis_hash) co_return Err("Client: genesis hash mismatch – rejecting peer");
  if (!exempt_from_consensus_check(ctx.settings.role)) {
    if (auto mismatch = check_consensus_params("Client", ctx, response.genesis_hash, response.slot_zero_unix_ms,
                                               response.slot_duration_ms, response.ticks_per_slot,
                                               response.slots_per_epoch, response.config_fingerprint)) {
      co_return Err(std::move(*mismatch));
    }
  }
  if (auto bad = check_signature(response.node_pubkey, response.signature, signed_fields(response), "Client")) {
    co_return Err(std::move(*bad));
  }
  if (auto unbound = check_identity_binding(ctx, response.transport_cert_hash, args.observed_peer_cert_hash, false)) {
    co_return Err(std::move(*unbound));
  }
  if (ctx.allowlisted && !ctx.allowlisted(peer_id)) {
    const auto shown = util::char_prefix(peer_id, 16);
    VLOG_WARN(kHandshakeLogTarget,
              "ALLOWLIST: Rejecting connection from non-allowlisted peer {} — not in genesis or bootstrap_validators "
              "(allow_dynamic_validators=false)",
              shown);
    count_identity_failure(ctx);
    co_return Err(fmt::format("Peer {} is not in the validator allowlist", shown));
  }

  if (args.peers) register_handshake_peer(*args.peers, peer_id, args.peer_addr, response);
  if (response.observed_addr) {
    if (ctx.evidence->record(*response.observed_addr, local_advertised_address(ctx.settings)) &&
        ctx.reachability_probe && ctx.spawn) {
      ctx.spawn(ctx.reachability_probe());
    }
  }
  if (ctx.flush_consensus_queue) co_await ctx.flush_consensus_queue();
  if (response.node_role == NodeRole::Validator) {
    VLOG_INFO(kHandshakeLogTarget, "🔍 Peer {} identified as validator (not auto-registering)", peer_id);
  }
  if (args.storage && args.peers) co_await args.storage->save_peers(*args.peers);
  VLOG_INFO(kHandshakeLogTarget, "🎉 Client: handshake completed successfully with peer {}", peer_id);
  if (ctx.client_validator_broadcast) co_await ctx.client_validator_broadcast();
  co_return response;
}

runtime::Task<Result<HandshakeRequest, std::string>> respond_handshake(HandshakeServerArgs args,
                                                                       std::shared_ptr<const HandshakeContext> ctx_ptr) {
  const HandshakeContext& ctx = *ctx_ptr;
  const std::string peer_text = args.peer_addr.to_string();
  VLOG_INFO(kHandshakeLogTarget, "🤝 Server: Starting handshake v2 from {}", peer_text);
  VLOG_INFO(kHandshakeLogTarget, "Server: Waiting for handshake data from {}...", peer_text);

  std::unique_ptr<RecvStream> recv = args.recv ? args.recv->take() : nullptr;
  if (!recv) co_return Err("Server: recv stream already taken (protocol violation)");
  auto read = co_await runtime::with_timeout(recv->read_to_end(kHandshakeReadLimit), kServerReadTimeout);
  if (!read) co_return Err(fmt::format("Server: timeout waiting for handshake from {}", peer_text));
  if (!*read) co_return Err(fmt::format("Server: read failed: {}", read->error().to_string()));
  const Bytes& bytes = **read;
  VLOG_INFO(kHandshakeLogTarget, "Server: Received {} bytes from {}", bytes.size(), peer_text);
  if (bytes.empty()) co_return Err("Server: empty handshake");

  auto decoded = decode_handshake_request(bytes);
  if (!decoded) co_return Err(decoded.error().message);
  HandshakeRequest request = std::move(*decoded);

  if (!co_await ctx.replay_cache->check_and_insert(request.node_pubkey, request.nonce)) {
    co_return Err("Server: replayed nonce");
  }
  if (abs_diff(ctx.unix_now_secs(), request.timestamp) > kHandshakeMaxClockSkewSecs) co_return Err("Server: clock skew");
  if (request.cluster_id != ctx.cluster_id) co_return Err("Server: cluster_id mismatch - foreign cluster rejected");
  if (request.protocol_version != kHandshakeProtocolVersion) {
    VLOG_WARN(kHandshakeLogTarget, "🚫 Server: protocol_version mismatch from {} (remote={}, local={}) — rejecting",
              peer_text, request.protocol_version, kHandshakeProtocolVersion);
    co_return Err(fmt::format("Server: protocol_version mismatch (remote={}, local={})", request.protocol_version,
                              kHandshakeProtocolVersion));
  }
  if (request.genesis_hash != ctx.genesis_hash) {
    VLOG_WARN(kHandshakeLogTarget, "🚫 Server: genesis hash mismatch from {} — rejecting peer (remote={}, local_prefix={})",
              peer_text, util::hex_encode(ByteView(request.genesis_hash).first(8)),
              util::hex_encode(ByteView(ctx.genesis_hash).first(8)));
    co_return Err("Server: genesis hash mismatch – rejecting peer");
  }
  if (!exempt_from_consensus_check(request.node_role)) {
    if (auto mismatch = check_consensus_params("Server", ctx, request.genesis_hash, request.slot_zero_unix_ms,
                                               request.slot_duration_ms, request.ticks_per_slot, request.slots_per_epoch,
                                               request.config_fingerprint)) {
      co_return Err(std::move(*mismatch));
    }
  }
  if (auto bad = check_signature(request.node_pubkey, request.signature, signed_fields(request), "Server")) {
    co_return Err(std::move(*bad));
  }
  if (auto unbound = check_identity_binding(ctx, request.transport_cert_hash, args.observed_peer_cert_hash, true)) {
    co_return Err(std::move(*unbound));
  }

  const std::string peer_id = util::base58_encode(request.node_pubkey);
  const std::string my_id = util::base58_encode(args.identity->public_key);
  bool connected = false;
  if (args.peers) {
    args.peers->peers().visit(peer_id, [&](const PeerInfo& record) {
      connected = record.quic_state && record.quic_state->connection != nullptr;
    });
  }
  if (connected) {
    VLOG_INFO(kHandshakeLogTarget, "✅ Already have active connection to {} - accepting handshake for protocol completion",
              peer_id);
  } else {
    VLOG_INFO(kHandshakeLogTarget, "✅ Accepting new handshake from {} (my_id: {}, peer_id: {})", peer_id, my_id, peer_id);
  }
  std::uint64_t stake = 0;
  if (ctx.validator_stake) stake = co_await ctx.validator_stake(peer_id);
  const SocketAddr dial = choose_dial_addr(args.peer_addr, request.advertised_addr, request.quic_port);
  if (args.peers) {
    record_handshake_client(*args.peers, peer_id, dial, request, stake);
    link_records_to_validator(*args.peers, peer_id, args.peer_addr.ip, "Server");
  }

  const HandshakeResponse response =
      build_handshake_response(*args.identity, request.nonce, request.timestamp, args.peer_addr,
                               args.advertised_quic_addr, args.actual_quic_port, args.local_cert_hash, ctx);
  auto encoded = encode_handshake_response(response);
  if (!encoded) co_return Err(encoded.error().message);
  if (auto written = co_await args.send->write_all(*encoded); !written) co_return Err(written.error().to_string());
  if (auto finished = co_await args.send->finish(); !finished) co_return Err(finished.error().to_string());

  if (request.advertised_addr && SocketAddr::parse(*request.advertised_addr) && ctx.spawn) {
    ctx.spawn(server_follow_up(peer_id, dial, request.node_role == NodeRole::Validator, args.peers, args.storage,
                               ctx_ptr));
  }
  VLOG_INFO(kHandshakeLogTarget, "🎉 Server: handshake completed successfully with peer {}", peer_id);
  co_return request;
}

}  // namespace velta::network
