#include "transaction/key_params.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/core.h>

#include "crypto/blake3.hpp"
#include "crypto/edwards_y.hpp"
#include "transaction/canonical.hpp"
#include "util/base58.hpp"
#include "util/hex.hpp"

namespace velta::transaction {
namespace {

constexpr std::string_view kKeyParamBase58Alphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

// Decodes `text` expecting `want` bytes; the refusal is the alphabet error or the length got.
struct KeyParamDecode {
  Bytes bytes;
  std::optional<std::string> alphabet_error;
  std::size_t length = 0;
};

KeyParamDecode key_param_decode(std::string_view text, std::size_t max_text) {
  KeyParamDecode out;
  out.alphabet_error = base58_alphabet_error(text);
  if (out.alphabet_error) return out;
  if (text.size() > max_text) {
    // Linear in the text: the length without the quadratic decode.
    auto size = util::base58_decoded_size(text);
    out.length = size ? *size : text.size();
    return out;
  }
  auto decoded = util::base58_decode(text, max_text);
  if (decoded) out.bytes = std::move(*decoded);
  out.length = out.bytes.size();
  return out;
}

std::string key_param_char_text(unsigned char c) {
  if (c < 0x80) return std::string(1, static_cast<char>(c));
  // A byte above ASCII reads as the code point of the same value.
  std::string out;
  out.push_back(static_cast<char>(0xC0 | (c >> 6)));
  out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  return out;
}

}  // namespace

std::optional<std::string> base58_alphabet_error(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) return fmt::format("provided string contained non-ascii character starting at byte {}", i);
    if (kKeyParamBase58Alphabet.find(static_cast<char>(c)) == std::string_view::npos) {
      return fmt::format("provided string contained invalid character '{}' at byte {}", static_cast<char>(c), i);
    }
  }
  return std::nullopt;
}

Result<PubkeyBytes> parse_pubkey_param(std::string_view text) {
  KeyParamDecode decoded = key_param_decode(text, kPubkeyBase58MaxText);
  if (decoded.alphabet_error) return Err(fmt::format("Invalid base58 pubkey: {}", *decoded.alphabet_error));
  if (decoded.length != 32 || decoded.bytes.size() != 32) {
    return Err(fmt::format("Pubkey must be 32 bytes, got {}", decoded.length));
  }
  PubkeyBytes key{};
  std::copy(decoded.bytes.begin(), decoded.bytes.end(), key.begin());
  if (!crypto::edwards_y_decompresses(key)) {
    return Err("Invalid ed25519 pubkey: signature error: Cannot decompress Edwards point");
  }
  return key;
}

Result<SignatureBytes> parse_signature_param(std::string_view text) {
  KeyParamDecode decoded = key_param_decode(text, kSignatureBase58MaxText);
  if (decoded.alphabet_error) return Err(fmt::format("Invalid base58 signature: {}", *decoded.alphabet_error));
  if (decoded.length != 64 || decoded.bytes.size() != 64) {
    return Err(fmt::format("Signature must be 64 bytes, got {}", decoded.length));
  }
  if (decoded.bytes[63] >= 32) return Err("Invalid ed25519 signature: signature error");
  SignatureBytes signature{};
  std::copy(decoded.bytes.begin(), decoded.bytes.end(), signature.begin());
  return signature;
}

Result<Bytes> decode_hex_param(std::string_view text) {
  if (text.size() % 2 != 0) return Err("Odd number of digits");
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (!std::isxdigit(c)) return Err(fmt::format("Invalid character '{}' at position {}", key_param_char_text(c), i));
  }
  return util::hex_decode(text);
}

Result<Transaction> build_onboarding_transaction(const OnboardingFields& fields) {
  auto blockhash = decode_hex_param(fields.recent_blockhash);
  if (!blockhash) return Err(fmt::format("Invalid recent_blockhash hex: {}", blockhash.error()));
  if (blockhash->size() != 32) return Err(fmt::format("recent_blockhash must be 32 bytes, got {}", blockhash->size()));
  Transaction tx;
  std::copy(blockhash->begin(), blockhash->end(), tx.recent_blockhash.begin());
  tx.last_valid_slot = fields.last_valid_slot;
  tx.from = fields.from;
  tx.to = fields.to;
  tx.amount = fields.amount;
  tx.compute_units = fields.compute_units;
  tx.fee = fields.fee;
  tx.signature = fields.signature;
  tx.public_key = fields.from;
  tx.timestamp = fields.timestamp;
  tx.priority_fee = 0;
  tx.transaction_type = fields.transaction_type;
  tx.origin = TxOrigin::Local;
  const Bytes message = canonical_signing_message(tx, uses_contract_form(tx.transaction_type));
  const Hash32 digest = crypto::blake3(ByteView(message.data(), message.size()));
  tx.tx_hash = util::hex_encode(ByteView(digest.data(), digest.size()));
  return tx;
}

}  // namespace velta::transaction
