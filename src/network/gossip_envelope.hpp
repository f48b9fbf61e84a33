#pragma once
// The signed wrapper in which one gossip payload travels in UDP datagrams and on QUIC
// unidirectional streams, and the signed forms and checks of contact records and route
// advertisements.
#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "codec/compact.hpp"
#include "crypto/ed25519.hpp"
#include "network/gossip_message.hpp"
#include "util/bytes.hpp"
#include "util/result.hpp"

namespace velta::network {

inline constexpr std::uint8_t kEnvelopeInitialTtl = 3;
inline constexpr const char* kClusterIdLengthError = "expected 32 bytes for cluster_id";

struct GossipEnvelope {
  std::array<std::uint8_t, 32> cluster_id{};
  GossipMessageData data;
  std::optional<std::string> trace_id;
  std::optional<Bytes> signature;      // Ed25519, 64 bytes when present
  std::optional<Bytes> sender_pubkey;  // Ed25519, 32 bytes when present
  std::uint8_t ttl = kEnvelopeInitialTtl;
  // Sorted, so a signer and a verifier encode the set alike.
  std::set<std::string> known_peers;
  bool operator==(const GossipEnvelope&) const = default;
};
template <class V, codec::RecordOf<GossipEnvelope> T>
void compact_fields(V& v, T& x) {
  v(codec::counted_array<32>(x.cluster_id, kClusterIdLengthError), x.data, x.trace_id, x.signature,
    x.sender_pubkey, x.ttl, x.known_peers);
}

// A fresh random (version 4) UUID in its 36-character lower-case hyphenated form.
std::string new_trace_id();

// The network's cluster identifier, the payload, a fresh trace id, no signature or key,
// ttl 3 and no known peers.
GossipEnvelope new_envelope(GossipMessageData data);

// Sets the sender key, clears the signature, encodes (bounded) and signs those bytes.
codec::CompactResult<GossipEnvelope> sign_envelope(GossipEnvelope envelope, const crypto::Ed25519KeyPair& key_pair);

// Encoding refused above 10,000,000 bytes; the unbounded form fails only without memory.
codec::CompactResult<Bytes> encode_envelope(const GossipEnvelope& envelope);
codec::CompactResult<Bytes> encode_envelope_unbounded(const GossipEnvelope& envelope);

// Decodes with the 10,000,000-byte read bound, then once more without it; when both fail
// both errors are returned.
struct EnvelopeDecodeError {
  codec::CompactError configured_err;
  codec::CompactError default_err;
};
Result<GossipEnvelope, EnvelopeDecodeError> decode_envelope(ByteView bytes);

// True only for a 64-byte signature (last byte below 32) by a 32-byte valid key over the
// bounded encoding of the envelope with the signature absent. Sizes are checked before any
// copying, encoding or curve work.
bool verify_envelope_signature(const GossipEnvelope& envelope);
inline bool verify_gossip_envelope(const GossipEnvelope& envelope) { return verify_envelope_signature(envelope); }

// Signed forms: fields joined by 0x1F, integers little-endian, texts without length, an
// absent option contributing nothing; the signature text is not part of it.
Bytes contact_info_signing_bytes(const SignedContactInfo& info);
Bytes route_advertisement_signing_bytes(const RouteAdvertisementV3& advert);

// Schema 3, the key pair's base58 public key, the wall clock in milliseconds, the given
// fields, and the base58 signature over the signed form.
RouteAdvertisementV3 sign_route_advertisement(const crypto::Ed25519KeyPair& key_pair,
                                              std::optional<std::string> direct_quic_verified,
                                              std::optional<std::string> lan_quic,
                                              std::vector<std::string> relay_via_set, bool outbound_session_reachable);

// Base58 key and signature, a well-formed signature (64 bytes, last byte below 32) and key
// (32 bytes, a valid point), and a valid signature over the signed form.
bool verify_contact_info(const SignedContactInfo& info);
// False at once unless schema_version is 3; otherwise as verify_contact_info.
bool verify_route_advertisement(const RouteAdvertisementV3& advert);

}  // namespace velta::network
