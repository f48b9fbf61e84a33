#include "network/handshake_messages.hpp"

#include "crypto/blake3.hpp"
#include "node/config.hpp"
#include "node/config_cache.hpp"
#include "util/clock.hpp"
#include "util/env.hpp"
#include "util/hex.hpp"

namespace velta::network {

NodeRole node_role_from_text(const std::optional<std::string>& node_type) {
  if (!node_type) return NodeRole::Other;
  if (*node_type == "validator") return NodeRole::Validator;
  if (*node_type == "rpc") return NodeRole::Rpc;
  if (*node_type == "archive") return NodeRole::Archive;
  if (*node_type == "wallet") return NodeRole::Wallet;
  if (*node_type == "exchange") return NodeRole::Exchange;
  return NodeRole::Other;
}

codec::CompactResult<Bytes> encode_handshake_request(const HandshakeRequest& request) {
  return codec::compact_encode(request, codec::CompactOptions::Network);
}

codec::CompactResult<Bytes> encode_handshake_response(const HandshakeResponse& response) {
  return codec::compact_encode(response, codec::CompactOptions::Network);
}

codec::CompactResult<HandshakeRequest> decode_handshake_request(ByteView bytes) {
  return codec::compact_decode<HandshakeRequest>(bytes.first(std::min<std::size_t>(bytes.size(), codec::kNetworkSizeLimit)));
}

codec::CompactResult<HandshakeResponse> decode_handshake_response(ByteView bytes) {
  return codec::compact_decode<HandshakeResponse>(
      bytes.first(std::min<std::size_t>(bytes.size(), codec::kNetworkSizeLimit)));
}

HandshakeSignedFields signed_fields(const HandshakeRequest& r) {
  return {r.nonce,           r.timestamp,        r.advertised_addr, r.node_role,          r.quic_port,
          r.udp_port,        r.http_port,        r.genesis_hash,    r.slot_zero_unix_ms,  r.slot_duration_ms,
          r.ticks_per_slot,  r.slots_per_epoch,  r.config_fingerprint, r.cluster_id,      r.protocol_version,
          r.transport_cert_hash};
}

HandshakeSignedFields signed_fields(const HandshakeResponse& r) {
  return {r.nonce,           r.timestamp,        r.advertised_addr, r.node_role,          r.quic_port,
          r.udp_port,        r.http_port,        r.genesis_hash,    r.slot_zero_unix_ms,  r.slot_duration_ms,
          r.ticks_per_slot,  r.slots_per_epoch,  r.config_fingerprint, r.cluster_id,      r.protocol_version,
          r.transport_cert_hash};
}

namespace {

template <class I>
void append_le(Bytes& out, I value) {
  for (std::size_t i = 0; i < sizeof(I); ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

void append_bytes(Bytes& out, const Bytes32& bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

}  // namespace

Bytes handshake_signing_payload(const HandshakeSignedFields& f) {
  Bytes out;
  out.reserve(178 + (f.advertised_addr ? f.advertised_addr->size() : 0) + (f.transport_cert_hash ? 32 : 0));
  append_bytes(out, f.nonce);
  append_le(out, f.timestamp);
  if (f.advertised_addr) out.insert(out.end(), f.advertised_addr->begin(), f.advertised_addr->end());
  out.push_back(static_cast<std::uint8_t>(f.node_role));
  append_le(out, f.quic_port);
  append_le(out, f.udp_port);
  append_le(out, f.http_port);
  append_bytes(out, f.genesis_hash);
  append_le(out, f.slot_zero_unix_ms);
  append_le(out, f.slot_duration_ms);
  append_le(out, f.ticks_per_slot);
  append_le(out, f.slots_per_epoch);
  append_bytes(out, f.config_fingerprint);
  append_bytes(out, f.cluster_id);
  append_le(out, f.protocol_version);
  if (f.transport_cert_hash) {
    out.push_back(1);
    append_bytes(out, *f.transport_cert_hash);
  } else {
    out.push_back(0);
  }
  return out;
}

crypto::Ed25519Signature sign_handshake(const crypto::Ed25519KeyPair& key, const HandshakeSignedFields& fields) {
  const Hash32 digest = crypto::blake3(handshake_signing_payload(fields));
  return crypto::ed25519_sign(key, digest);
}

bool verify_handshake_signature(const Bytes32& public_key, const crypto::Ed25519Signature& signature,
                                const HandshakeSignedFields& fields) {
  const Hash32 digest = crypto::blake3(handshake_signing_payload(fields));
  return crypto::ed25519_verify(public_key, digest, signature);
}

namespace {

std::optional<std::uint16_t> env_port(const char* name) {
  auto text = util::env_text(name);
  if (!text) return std::nullopt;
  return util::parse_unsigned<std::uint16_t>(*text);
}

std::uint16_t resolve_port(const char* name, const node::NodeConfig* config, std::uint16_t configured,
                           std::uint16_t fallback) {
  if (auto port = env_port(name)) return *port;
  return config != nullptr ? configured : fallback;
}

}  // namespace

HandshakeSettings read_handshake_settings(const node::NodeConfig* config) {
  HandshakeSettings s;
  s.role = node_role_from_text(util::env_text("NODE_TYPE"));
  s.quic_port = resolve_port("QUIC_PORT", config, config ? config->port : 0, kDefaultQuicPort);
  s.udp_port = resolve_port("UDP_PORT", config, config ? config->udp_port : 0, kDefaultGossipPort);
  s.http_port = resolve_port("HTTP_PORT", config, config ? config->http_port : 0, kDefaultHttpPort);
  if (auto text = util::env_text("OLDEST_BLOCK_INDEX")) s.oldest_block_index = util::parse_unsigned_u64(*text).value_or(0);
  s.config_loaded = config != nullptr;
  if (config != nullptr) {
    s.configured_udp_port = config->udp_port;
    s.config_node_ip = config->node_ip;
    s.config_public_endpoint = config->public_endpoint;
  }
  s.public_endpoint_env = util::env_text("PUBLIC_ENDPOINT");
  s.node_ip_env = util::env_text("NODE_IP");
  return s;
}

HandshakeSettings read_handshake_settings() { return read_handshake_settings(node::CONFIG_CACHE.get()); }

Bytes32 decode_genesis_hash(std::string_view hex_text) {
  Bytes32 out{};
  auto decoded = util::hex_decode(hex_text);
  if (!decoded || decoded->size() < out.size()) return out;
  std::copy_n(decoded->begin(), out.size(), out.begin());
  return out;
}

std::uint64_t unix_time_secs() { return util::unix_seconds(); }

}  // namespace velta::network
