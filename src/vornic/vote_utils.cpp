#include "vornic/vote_utils.hpp"

#include <chrono>

#include "json/fields.hpp"
#include "json/record.hpp"
#include "json/text_reader.hpp"
#include "util/base58.hpp"
#include "util/env.hpp"
#include "util/hex.hpp"

namespace velta::vornic {
namespace {

std::uint64_t now_seconds() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

void append_lowered(std::string& out, std::string_view text) {
  for (char c : text) out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string signing_message_of(const SignedVote& v) {
  return vote_signing_message(v.slot, util::hex_encode(v.block_hash), util::hex_encode(v.parent_hash), v.lockout,
                              v.is_yes);
}

std::string signing_message_of(const VoteMessage& m) {
  return vote_signing_message(m.block_index, m.block_hash, m.parent_hash, m.lockout, m.vote);
}

// A base58 text longer than the decoder's cap always decodes to far more than 64 bytes:
// when every character is in the alphabet it is base58 of the wrong length, told without
// decoding it.
bool base58_text_too_long(std::string_view text) {
  static constexpr std::string_view kAlphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
  return text.size() > util::kBase58DefaultMaxText && text.find_first_not_of(kAlphabet) == std::string_view::npos;
}

// Key bytes: 32 bytes encoding a point the strict verifier accepts.
Result<crypto::Ed25519PublicKey> decode_pubkey(std::string_view text, std::string_view base58_msg,
                                               std::string_view bytes_msg) {
  if (base58_text_too_long(text)) return Err(std::string(bytes_msg) + "PublicKey must be 32 bytes in length");
  auto raw = util::base58_decode(text);
  if (!raw) return Err(std::string(base58_msg) + raw.error());
  if (raw->size() != crypto::kEd25519PublicKeyLen) {
    return Err(std::string(bytes_msg) + "PublicKey must be 32 bytes in length");
  }
  if (!crypto::ed25519_is_valid_point(*raw)) return Err(std::string(bytes_msg) + "not a valid Ed25519 point");
  crypto::Ed25519PublicKey key{};
  std::copy(raw->begin(), raw->end(), key.begin());
  return key;
}

// Signature bytes: 64 bytes whose last byte has its top three bits clear.
Result<crypto::Ed25519Signature> decode_signature(std::string_view text, std::string_view base58_msg,
                                                  std::string_view bytes_msg) {
  if (base58_text_too_long(text)) return Err(std::string(bytes_msg) + "Signature must be 64 bytes in length");
  auto raw = util::base58_decode(text);
  if (!raw) return Err(std::string(base58_msg) + raw.error());
  if (raw->size() != crypto::kEd25519SignatureLen) {
    return Err(std::string(bytes_msg) + "Signature must be 64 bytes in length");
  }
  if (raw->back() >= 32) return Err(std::string(bytes_msg) + "signature scalar has its top three bits set");
  crypto::Ed25519Signature sig{};
  std::copy(raw->begin(), raw->end(), sig.begin());
  return sig;
}

std::optional<Bytes> decode_bls(const std::optional<std::string>& text, std::size_t expected_len) {
  if (!text) return std::nullopt;
  auto raw = util::hex_decode(*text);
  if (!raw || raw->size() != expected_len) return std::nullopt;
  return std::move(*raw);
}

std::optional<std::string> encode_bls(const std::optional<Bytes>& bytes) {
  if (!bytes) return std::nullopt;
  return util::hex_encode(*bytes);
}

}  // namespace

std::uint64_t strict_signature_envelopes_from_slot() {
  return util::env_unsigned<std::uint64_t>("VELTA_STRICT_SIGNATURE_ENVELOPES_FROM_SLOT", 0, util::Trim::yes);
}

std::string vote_signing_message(std::uint64_t slot, std::string_view block_hash, std::string_view parent_hash,
                                 std::uint64_t lockout, bool is_yes) {
  std::string out;
  const char* yes = is_yes ? "true" : "false";
  if (slot >= strict_signature_envelopes_from_slot()) {
    out.reserve(12 + 1 + 20 + block_hash.size() + parent_hash.size() + 20 + 10);
    out += kStrictVoteTag;
    out += std::to_string(kStrictVoteVersion);
    out += '-';
    out += std::to_string(slot);
    out += '-';
    append_lowered(out, block_hash);
    out += '-';
    append_lowered(out, parent_hash);
    out += '-';
    out += std::to_string(lockout);
    out += '-';
    out += yes;
    return out;
  }
  out += kLegacyVoteTag;
  out += '-';
  out += std::to_string(slot);
  out += '-';
  out += block_hash;
  out += '-';
  out += parent_hash;
  out += '-';
  out += yes;
  return out;
}

SignedVote new_signed_vote(std::uint64_t slot, const Hash32& block_hash, const Hash32& parent_hash,
                           std::uint64_t lockout, const crypto::Ed25519KeyPair& key_pair, bool is_yes) {
  SignedVote v;
  v.slot = slot;
  v.block_hash = block_hash;
  v.parent_hash = parent_hash;
  v.validator = key_pair.public_key;
  v.lockout = lockout;
  v.is_yes = is_yes;
  v.timestamp = now_seconds();
  std::string text = signing_message_of(v);
  v.signature = crypto::ed25519_sign(key_pair, ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  return v;
}

bool verify_signed_vote(const SignedVote& vote) {
  std::string text = signing_message_of(vote);
  return crypto::ed25519_verify(vote.validator, ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
                                vote.signature);
}

Result<SignedVote> UnverifiedVote::verify() && {
  if (!verify_signed_vote(vote_)) return Err("invalid vote signature");
  return std::move(vote_);
}

VoteMessage vote_message_from_signed_vote(const SignedVote& vote) {
  VoteMessage m;
  m.block_hash = util::hex_encode(vote.block_hash);
  m.parent_hash = util::hex_encode(vote.parent_hash);
  m.block_index = vote.slot;
  m.validator_pubkey = util::base58_encode(vote.validator);
  m.vote = vote.is_yes;
  m.lockout = vote.lockout;
  m.signature = util::base58_encode(vote.signature);
  m.bls_signature = encode_bls(vote.bls_signature);
  m.bls_pubkey = encode_bls(vote.bls_pubkey);
  m.bls_pubkey_sig = encode_bls(vote.bls_pubkey_sig);
  return m;
}

Result<UnverifiedVote> signed_vote_from_vote_message(const VoteMessage& message) {
  auto key = decode_pubkey(message.validator_pubkey, "Invalid pubkey base58: ", "Invalid pubkey bytes: ");
  if (!key) return Err(std::move(key.error()));
  auto sig = decode_signature(message.signature, "Invalid signature base58: ", "Invalid signature bytes: ");
  if (!sig) return Err(std::move(sig.error()));
  auto block_hash = util::hex_decode(message.block_hash);
  if (!block_hash) return Err("Invalid block hash hex: " + block_hash.error());
  if (block_hash->size() != 32) return Err("Block hash not 32 bytes");
  auto parent_hash = util::hex_decode(message.parent_hash);
  if (!parent_hash) return Err("Invalid parent hash hex: " + parent_hash.error());
  if (parent_hash->size() != 32) return Err("Parent hash not 32 bytes");

  SignedVote v;
  v.slot = message.block_index;
  std::copy(block_hash->begin(), block_hash->end(), v.block_hash.begin());
  std::copy(parent_hash->begin(), parent_hash->end(), v.parent_hash.begin());
  v.validator = *key;
  v.lockout = message.lockout;
  v.signature = *sig;
  v.timestamp = now_seconds();
  v.is_yes = message.vote;
  v.bls_signature = decode_bls(message.bls_signature, 96);
  v.bls_pubkey = decode_bls(message.bls_pubkey, 48);
  v.bls_pubkey_sig = decode_bls(message.bls_pubkey_sig, 64);
  return UnverifiedVote(std::move(v));
}

Result<bool> verify_vote_message(const VoteMessage& message) {
  auto key = decode_pubkey(message.validator_pubkey, "Invalid pubkey base58: ", "Invalid pubkey bytes: ");
  if (!key) return Err(std::move(key.error()));
  auto sig = decode_signature(message.signature, "Invalid sig base58: ", "Invalid sig bytes: ");
  if (!sig) return Err(std::move(sig.error()));
  auto block_hash = util::hex_decode(message.block_hash);
  if (!block_hash) return Err("Invalid block hash hex: " + block_hash.error());
  auto parent_hash = util::hex_decode(message.parent_hash);
  if (!parent_hash) return Err("Invalid parent hash hex: " + parent_hash.error());
  if (block_hash->size() != 32 || parent_hash->size() != 32) return false;
  std::string text = signing_message_of(message);
  return crypto::ed25519_verify(*key, ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), *sig);
}

bool vote_message_signature_valid(const VoteMessage& message) {
  auto key = decode_pubkey(message.validator_pubkey, "", "");
  if (!key) return false;
  auto sig = decode_signature(message.signature, "", "");
  if (!sig) return false;
  std::string text = signing_message_of(message);
  return crypto::ed25519_verify(*key, ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), *sig);
}

// ---- JSON ----

namespace {

using json::Presence;
using json::Reader;
using json::Writer;

json::JResult<std::string> text_inner(Reader& r) { return json::read_text(r); }

void write_opt_text(Writer& w, const std::optional<std::string>& v) {
  if (v) {
    w.string(*v);
  } else {
    w.null();
  }
}

const json::RecordTable<VoteMessage, 10> kVoteMessageTable{
    "VoteMessage",
    {{
        {"block_hash", Presence::Required,
         [](Reader& r, VoteMessage& m) { return json::assign(m.block_hash, json::read_text(r)); },
         [](Writer& w, const VoteMessage& m) { w.string(m.block_hash); }},
        {"parent_hash", Presence::Required,
         [](Reader& r, VoteMessage& m) { return json::assign(m.parent_hash, json::read_text(r)); },
         [](Writer& w, const VoteMessage& m) { w.string(m.parent_hash); }},
        {"block_index", Presence::Required,
         [](Reader& r, VoteMessage& m) { return json::assign(m.block_index, json::read_u64(r)); },
         [](Writer& w, const VoteMessage& m) { w.u64(m.block_index); }},
        {"validator_pubkey", Presence::Required,
         [](Reader& r, VoteMessage& m) { return json::assign(m.validator_pubkey, json::read_text(r)); },
         [](Writer& w, const VoteMessage& m) { w.string(m.validator_pubkey); }},
        {"vote", Presence::Required, [](Reader& r, VoteMessage& m) { return json::assign(m.vote, json::read_bool(r)); },
         [](Writer& w, const VoteMessage& m) { w.boolean(m.vote); }},
        {"lockout", Presence::Defaulted,
         [](Reader& r, VoteMessage& m) { return json::assign(m.lockout, json::read_u64(r)); },
         [](Writer& w, const VoteMessage& m) { w.u64(m.lockout); }},
        {"signature", Presence::Required,
         [](Reader& r, VoteMessage& m) { return json::assign(m.signature, json::read_text(r)); },
         [](Writer& w, const VoteMessage& m) { w.string(m.signature); }},
        {"bls_signature", Presence::Defaulted,
         [](Reader& r, VoteMessage& m) { return json::assign(m.bls_signature, json::read_optional(r, text_inner)); },
         [](Writer& w, const VoteMessage& m) { write_opt_text(w, m.bls_signature); }},
        {"bls_pubkey", Presence::Defaulted,
         [](Reader& r, VoteMessage& m) { return json::assign(m.bls_pubkey, json::read_optional(r, text_inner)); },
         [](Writer& w, const VoteMessage& m) { write_opt_text(w, m.bls_pubkey); }},
        {"bls_pubkey_sig", Presence::Defaulted,
         [](Reader& r, VoteMessage& m) { return json::assign(m.bls_pubkey_sig, json::read_optional(r, text_inner)); },
         [](Writer& w, const VoteMessage& m) { write_opt_text(w, m.bls_pubkey_sig); }},
    }}};

}  // namespace

json::JResult<VoteMessage> deserialize_vote_message_json(std::string_view text) {
  return json::read_whole_text(text, [](Reader& r) { return json::read_record(r, kVoteMessageTable); });
}

json::JResult<VoteMessage> deserialize_vote_message_json(ByteView bytes) {
  return deserialize_vote_message_json(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string serialize_vote_message_json(const VoteMessage& message) {
  std::string out;
  json::Writer w(out);
  json::write_record(w, kVoteMessageTable, message);
  return out;
}

}  // namespace velta::vornic
