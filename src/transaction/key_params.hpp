#pragma once
// Key, signature and blockhash texts as the staking requests give them, checked for form
// only (no signature is verified), and the transaction those requests assemble. Every error
// is the whole message the caller shows.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "transaction/transaction.hpp"
#include "util/result.hpp"

namespace velta::transaction {

using PubkeyBytes = std::array<std::uint8_t, 32>;
using SignatureBytes = std::array<std::uint8_t, 64>;

// Longest base58 text of a 32-byte (64-byte) value; a longer text is refused by length
// before any decoding (decoding is quadratic in the text's length).
inline constexpr std::size_t kPubkeyBase58MaxText = 44;
inline constexpr std::size_t kSignatureBase58MaxText = 88;

// The base58 decoder's refusal of a character outside the alphabet: "provided string
// contained invalid character '{}' at byte {}" or "provided string contained non-ascii
// character starting at byte {}"; nothing when every character is in the alphabet.
std::optional<std::string> base58_alphabet_error(std::string_view text);

// A base58 Ed25519 public key: 32 bytes whose y-coordinate has a curve point. Errors:
// "Invalid base58 pubkey: {}", "Pubkey must be 32 bytes, got {}", "Invalid ed25519 pubkey:
// signature error: Cannot decompress Edwards point".
Result<PubkeyBytes> parse_pubkey_param(std::string_view text);

// A base58 Ed25519 signature: 64 bytes whose last byte is below 32. Errors: "Invalid base58
// signature: {}", "Signature must be 64 bytes, got {}", "Invalid ed25519 signature:
// signature error".
Result<SignatureBytes> parse_signature_param(std::string_view text);

// The hex decoder's refusal: "Odd number of digits" before any character is looked at,
// else "Invalid character '{}' at position {}" for the first non-digit.
Result<Bytes> decode_hex_param(std::string_view text);

struct OnboardingFields {
  std::string from;
  std::string to;
  std::uint64_t amount = 0;
  TransactionType transaction_type = TransactionType::Transfer;
  std::string recent_blockhash;  // 64 hex digits
  std::string signature;
  std::uint64_t fee = 0;
  std::uint64_t timestamp = 0;
  std::uint64_t compute_units = 0;
  std::uint64_t last_valid_slot = 0;
};

// The transaction of a staking request with its BLAKE3 hash in `tx_hash`; `from`, `to` and
// `signature` are copied unchecked (validate them first), `public_key` is `from`, origin
// Local. Errors: "Invalid recent_blockhash hex: {}", "recent_blockhash must be 32 bytes, got
// {}".
Result<Transaction> build_onboarding_transaction(const OnboardingFields& fields);

}  // namespace velta::transaction
