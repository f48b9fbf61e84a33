#include "network/gossip_envelope.hpp"

#include <initializer_list>
#include <string_view>

#include "crypto/random.hpp"
#include "netparams/network.hpp"
#include "util/base58.hpp"
#include "util/clock.hpp"

namespace velta::network {
namespace {

constexpr std::uint8_t kSignedFormSeparator = 0x1F;

void signed_form_text(Bytes& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }

template <class I>
void signed_form_le(Bytes& out, I value) {
  for (std::size_t i = 0; i < sizeof(I); ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

bool well_formed_signature(ByteView sig) { return sig.size() == crypto::kEd25519SignatureLen && sig[63] < 32; }

bool well_formed_key(ByteView key) {
  return key.size() == crypto::kEd25519PublicKeyLen && crypto::ed25519_is_valid_point_memo(key);
}

// Decodes the base58 key and signature and checks both before the signature itself.
bool verify_signed_form(std::string_view pubkey_b58, std::string_view signature_b58, ByteView signed_form) {
  auto key = util::base58_decode(pubkey_b58);
  auto sig = util::base58_decode(signature_b58);
  if (!key || !sig || !well_formed_key(*key) || !well_formed_signature(*sig)) return false;
  return crypto::ed25519_verify(*key, signed_form, *sig);
}

}  // namespace

std::string new_trace_id() {
  auto b = crypto::random_array<16>();
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 0xf];
  }
  return out;
}

GossipEnvelope new_envelope(GossipMessageData data) {
  GossipEnvelope envelope;
  envelope.cluster_id = netparams::cluster_identifier();
  envelope.data = std::move(data);
  envelope.trace_id = new_trace_id();
  envelope.ttl = kEnvelopeInitialTtl;
  return envelope;
}

codec::CompactResult<GossipEnvelope> sign_envelope(GossipEnvelope envelope, const crypto::Ed25519KeyPair& key_pair) {
  envelope.sender_pubkey = Bytes(key_pair.public_key.begin(), key_pair.public_key.end());
  envelope.signature.reset();
  auto bytes = encode_envelope(envelope);
  if (!bytes) return Err(std::move(bytes).error());
  const auto sig = crypto::ed25519_sign(key_pair, *bytes);
  envelope.signature = Bytes(sig.begin(), sig.end());
  return envelope;
}

bool verify_envelope_signature(const GossipEnvelope& envelope) {
  if (!envelope.signature || envelope.signature->size() != crypto::kEd25519SignatureLen) return false;
  if (!envelope.sender_pubkey || envelope.sender_pubkey->size() != crypto::kEd25519PublicKeyLen) return false;
  GossipEnvelope unsigned_copy = envelope;
  unsigned_copy.signature.reset();
  auto bytes = encode_envelope(unsigned_copy);
  if (!bytes) return false;
  if (!well_formed_key(*envelope.sender_pubkey) || !well_formed_signature(*envelope.signature)) return false;
  return crypto::ed25519_verify(*envelope.sender_pubkey, *bytes, *envelope.signature);
}

Bytes contact_info_signing_bytes(const SignedContactInfo& info) {
  Bytes out;
  signed_form_text(out, info.pubkey_b58);
  for (const std::string* text : {&info.quic_addr, &info.udp_addr, &info.http_addr}) {
    out.push_back(kSignedFormSeparator);
    signed_form_text(out, *text);
  }
  out.push_back(kSignedFormSeparator);
  signed_form_le(out, info.shred_version);
  out.push_back(kSignedFormSeparator);
  signed_form_le(out, info.wallclock_ms);
  out.push_back(kSignedFormSeparator);
  out.push_back(info.relay_capable ? 1 : 0);
  out.push_back(kSignedFormSeparator);
  out.push_back(info.reachability_mode);
  out.push_back(kSignedFormSeparator);
  if (info.relay_via) signed_form_text(out, *info.relay_via);
  return out;
}

Bytes route_advertisement_signing_bytes(const RouteAdvertisementV3& advert) {
  Bytes out;
  out.push_back(advert.schema_version);
  out.push_back(kSignedFormSeparator);
  signed_form_text(out, advert.pubkey_b58);
  out.push_back(kSignedFormSeparator);
  signed_form_le(out, advert.wallclock_ms);
  for (const auto* text : {&advert.direct_quic_verified, &advert.lan_quic}) {
    out.push_back(kSignedFormSeparator);
    if (*text) signed_form_text(out, **text);
  }
  out.push_back(kSignedFormSeparator);
  signed_form_le(out, static_cast<std::uint32_t>(advert.relay_via_set.size()));
  for (const auto& relay : advert.relay_via_set) {
    signed_form_le(out, static_cast<std::uint32_t>(relay.size()));
    signed_form_text(out, relay);
  }
  out.push_back(kSignedFormSeparator);
  out.push_back(advert.outbound_session_reachable ? 1 : 0);
  return out;
}

RouteAdvertisementV3 sign_route_advertisement(const crypto::Ed25519KeyPair& key_pair,
                                              std::optional<std::string> direct_quic_verified,
                                              std::optional<std::string> lan_quic,
                                              std::vector<std::string> relay_via_set, bool outbound_session_reachable) {
  RouteAdvertisementV3 advert;
  advert.schema_version = 3;
  advert.pubkey_b58 = util::base58_encode(key_pair.public_key);
  advert.wallclock_ms = util::unix_millis();
  advert.direct_quic_verified = std::move(direct_quic_verified);
  advert.lan_quic = std::move(lan_quic);
  advert.relay_via_set = std::move(relay_via_set);
  advert.outbound_session_reachable = outbound_session_reachable;
  advert.signature_b58 = util::base58_encode(crypto::ed25519_sign(key_pair, route_advertisement_signing_bytes(advert)));
  return advert;
}

bool verify_contact_info(const SignedContactInfo& info) {
  return verify_signed_form(info.pubkey_b58, info.signature_b58, contact_info_signing_bytes(info));
}

bool verify_route_advertisement(const RouteAdvertisementV3& advert) {
  if (advert.schema_version != 3) return false;
  return verify_signed_form(advert.pubkey_b58, advert.signature_b58, route_advertisement_signing_bytes(advert));
}

}  // namespace velta::network
