#pragma once
// The peer handshake records: the request a connecting node sends and the response the
// accepting node returns, both unframed on the connection's first bidirectional stream, and
// the byte payload both sides sign (Ed25519 over its BLAKE3-256 digest).
//
// Wire types: bytes32/bytes64 are a u64 length (always 32/64) and the bytes; raw32 is 32 bytes
// without a length. The request carries its nonce as bytes32, the response as raw32.
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "codec/compact.hpp"
#include "crypto/ed25519.hpp"
#include "network/ports.hpp"
#include "util/bytes.hpp"
#include "util/result.hpp"

namespace velta::node {
struct NodeConfig;
}

namespace velta::network {

inline constexpr const char* kHandshakeLogTarget = "velta_blockchain::handshake";

inline constexpr std::uint16_t kHandshakeProtocolVersion = 7;
inline constexpr std::uint64_t kHandshakeTicksPerSlot = 16;
inline constexpr std::size_t kHandshakeReadLimit = 32'768;

using Bytes32 = std::array<std::uint8_t, 32>;

enum class NodeRole : std::uint32_t { Other = 0, Validator = 1, Rpc = 2, Archive = 3, Wallet = 4, Exchange = 5 };
constexpr std::uint32_t compact_variant_count(NodeRole) { return 6; }

// The exact, case-sensitive NODE_TYPE text: "validator", "rpc", "archive", "wallet", "exchange";
// anything else (or unset) is Other.
NodeRole node_role_from_text(const std::optional<std::string>& node_type);

// A fixed-size byte array carried as a counted byte string: any other count fails with
// "invalid length {n}, expected a byte array of length {N}" before the bytes are read.
template <std::size_t N, class A>
struct CountedBytesField : codec::FieldAdapter {
  A* a;
  void size(codec::SizeCounter& c) const { c.add(8 + N); }
  void write(codec::Writer& w) const {
    w.put_le(static_cast<std::uint64_t>(N));
    w.put(a->data(), N);
  }
  void read(codec::Reader& r) const {
    std::uint64_t n = 0;
    if (!r.take_le(n)) return;
    if (n != N) {
      return r.fail(codec::CompactError::custom("invalid length " + std::to_string(n) +
                                                ", expected a byte array of length " + std::to_string(N)));
    }
    if (const std::uint8_t* q = r.take(N)) std::memcpy(a->data(), q, N);
  }
};
template <std::size_t N, class A>
  requires(std::tuple_size_v<std::remove_const_t<A>> == N)
CountedBytesField<N, A> counted_bytes(A& a) {
  return {{}, &a};
}

struct HandshakeRequest {
  Bytes32 nonce{};
  std::uint64_t timestamp = 0;
  Bytes32 node_pubkey{};
  crypto::Ed25519Signature signature{};
  NodeRole node_role = NodeRole::Other;
  std::optional<std::string> advertised_addr;
  std::uint16_t quic_port = 0;
  std::uint16_t udp_port = 0;
  std::uint16_t http_port = 0;
  Bytes32 genesis_hash{};
  std::uint64_t slot_zero_unix_ms = 0;
  std::uint64_t slot_duration_ms = 0;
  std::uint64_t ticks_per_slot = 0;
  std::uint64_t slots_per_epoch = 0;
  Bytes32 config_fingerprint{};
  Bytes32 cluster_id{};
  std::uint16_t protocol_version = 0;
  std::optional<Bytes32> transport_cert_hash;
  std::uint64_t oldest_block_index = 0;

  bool operator==(const HandshakeRequest&) const = default;
};

template <class V, codec::RecordOf<HandshakeRequest> T>
void compact_fields(V& v, T& x) {
  v(counted_bytes<32>(x.nonce), x.timestamp, counted_bytes<32>(x.node_pubkey), counted_bytes<64>(x.signature),
    x.node_role, x.advertised_addr, x.quic_port, x.udp_port, x.http_port, x.genesis_hash, x.slot_zero_unix_ms,
    x.slot_duration_ms, x.ticks_per_slot, x.slots_per_epoch, x.config_fingerprint, counted_bytes<32>(x.cluster_id),
    x.protocol_version, x.transport_cert_hash, x.oldest_block_index);
}

struct HandshakeResponse {
  Bytes32 node_pubkey{};
  crypto::Ed25519Signature signature{};
  std::uint64_t timestamp = 0;
  std::optional<std::string> advertised_addr;
  NodeRole node_role = NodeRole::Other;
  Bytes32 nonce{};
  Bytes32 cluster_id{};
  std::uint16_t quic_port = 0;
  std::uint16_t udp_port = 0;
  std::uint16_t http_port = 0;
  Bytes32 genesis_hash{};
  std::uint64_t slot_zero_unix_ms = 0;
  std::uint64_t slot_duration_ms = 0;
  std::uint64_t ticks_per_slot = 0;
  std::uint64_t slots_per_epoch = 0;
  Bytes32 config_fingerprint{};
  std::uint16_t protocol_version = 0;
  std::optional<Bytes32> transport_cert_hash;
  std::uint64_t oldest_block_index = 0;
  std::optional<std::string> observed_addr;

  bool operator==(const HandshakeResponse&) const = default;
};

template <class V, codec::RecordOf<HandshakeResponse> T>
void compact_fields(V& v, T& x) {
  v(counted_bytes<32>(x.node_pubkey), counted_bytes<64>(x.signature), x.timestamp, x.advertised_addr, x.node_role,
    x.nonce, counted_bytes<32>(x.cluster_id), x.quic_port, x.udp_port, x.http_port, x.genesis_hash,
    x.slot_zero_unix_ms, x.slot_duration_ms, x.ticks_per_slot, x.slots_per_epoch, x.config_fingerprint,
    x.protocol_version, x.transport_cert_hash, x.oldest_block_index, x.observed_addr);
}

// Bounded at 10,000,000 bytes; the size is measured first and one buffer of that size filled.
codec::CompactResult<Bytes> encode_handshake_request(const HandshakeRequest& request);
codec::CompactResult<Bytes> encode_handshake_response(const HandshakeResponse& response);
// Bytes after the last field are ignored.
codec::CompactResult<HandshakeRequest> decode_handshake_request(ByteView bytes);
codec::CompactResult<HandshakeResponse> decode_handshake_response(ByteView bytes);

// The signed values, shared by request and response (the response echoes the request's nonce
// and timestamp).
struct HandshakeSignedFields {
  Bytes32 nonce{};
  std::uint64_t timestamp = 0;
  std::optional<std::string> advertised_addr;
  NodeRole node_role = NodeRole::Other;
  std::uint16_t quic_port = 0;
  std::uint16_t udp_port = 0;
  std::uint16_t http_port = 0;
  Bytes32 genesis_hash{};
  std::uint64_t slot_zero_unix_ms = 0;
  std::uint64_t slot_duration_ms = 0;
  std::uint64_t ticks_per_slot = 0;
  std::uint64_t slots_per_epoch = 0;
  Bytes32 config_fingerprint{};
  Bytes32 cluster_id{};
  std::uint16_t protocol_version = 0;
  std::optional<Bytes32> transport_cert_hash;
};

HandshakeSignedFields signed_fields(const HandshakeRequest& request);
HandshakeSignedFields signed_fields(const HandshakeResponse& response);

// The values in order, little-endian, no lengths or separators: 178 bytes without an address
// and certificate hash; the address text adds its length, a certificate hash 32 (its tag byte
// is always there).
Bytes handshake_signing_payload(const HandshakeSignedFields& fields);

// Ed25519 by `key` over the BLAKE3-256 digest of the payload.
crypto::Ed25519Signature sign_handshake(const crypto::Ed25519KeyPair& key, const HandshakeSignedFields& fields);
bool verify_handshake_signature(const Bytes32& public_key, const crypto::Ed25519Signature& signature,
                                const HandshakeSignedFields& fields);

// This node's values as the handshake reads them: NODE_TYPE, the three ports (the variable when
// it parses as a decimal u16 with an optional "+", else the configured port when a
// configuration is loaded, else 9001/8001/8899), OLDEST_BLOCK_INDEX (0 unless a decimal u64 with
// an optional "+"), PUBLIC_ENDPOINT, NODE_IP and the configuration's node_ip and
// public_endpoint. Read from the environment at each call.
struct HandshakeSettings {
  NodeRole role = NodeRole::Other;
  std::uint16_t quic_port = kDefaultQuicPort;
  std::uint16_t udp_port = kDefaultGossipPort;
  std::uint16_t http_port = kDefaultHttpPort;
  std::uint64_t oldest_block_index = 0;
  // The configured UDP gossip port; 8001 when no configuration is loaded.
  std::uint16_t configured_udp_port = kDefaultGossipPort;
  bool config_loaded = false;
  std::optional<std::string> config_node_ip;
  std::optional<std::string> config_public_endpoint;
  std::optional<std::string> public_endpoint_env;
  std::optional<std::string> node_ip_env;
};

// `config` is the loaded configuration, or null when none is loaded.
HandshakeSettings read_handshake_settings(const node::NodeConfig* config);
// Over the process-wide configuration cell.
HandshakeSettings read_handshake_settings();

// The genesis hash text decoded from hexadecimal, its first 32 bytes; 32 zero bytes when it does
// not decode to at least 32 bytes.
Bytes32 decode_genesis_hash(std::string_view hex_text);

// Whole seconds since the Unix epoch (0 before it).
std::uint64_t unix_time_secs();

}  // namespace velta::network
