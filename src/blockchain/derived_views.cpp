#include "blockchain/derived_views.hpp"

#include <nlohmann/json.hpp>

#include "crypto/secret.hpp"
#include "transaction/canonical.hpp"

namespace velta::blockchain {

std::vector<LineageEntry> block_lineage(std::span<const Block> blocks) {
  std::vector<LineageEntry> out;
  out.reserve(blocks.size());
  for (const auto& b : blocks) out.push_back({b.hash, b.previous_hash, b.slot});
  return out;
}

std::vector<std::string> transaction_ids(std::span<const Transaction> txs) {
  std::vector<std::string> out;
  out.reserve(txs.size());
  for (const auto& tx : txs) out.push_back(transaction::transaction_id(tx));
  return out;
}

std::vector<std::optional<BlockchainError>> transaction_precheck_outcomes(
    const Block& block, std::span<const std::optional<std::string>> signature_failures) {
  std::vector<std::optional<BlockchainError>> out;
  out.reserve(block.transactions.size());
  for (std::size_t i = 0; i < block.transactions.size(); ++i) {
    const Transaction& tx = block.transactions[i];
    if (i >= signature_failures.size()) {
      out.emplace_back(BlockchainError(BlockchainErrorKind::Validation,
                                       "no signature check result for transaction " + std::to_string(i)));
      continue;
    }
    if (signature_failures[i]) {
      out.emplace_back(BlockchainError(BlockchainErrorKind::InvalidSignature, *signature_failures[i]));
    } else if (tx.last_valid_slot != 0 && block.slot > tx.last_valid_slot) {
      out.emplace_back(BlockchainError(BlockchainErrorKind::Validation,
                                       "Transaction expired: slot " + std::to_string(block.slot) + " > " +
                                           std::to_string(tx.last_valid_slot)));
    } else {
      out.emplace_back(std::nullopt);
    }
  }
  return out;
}

Result<crypto::Ed25519KeyPair> keypair_bytes_from_json(const nlohmann::json& array) {
  if (!array.is_array() || array.size() != 64) return Err("key pair must be an array of exactly 64 integers");
  crypto::SecretArray<64> bytes;
  for (std::size_t i = 0; i < 64; ++i) {
    const auto& e = array[i];
    std::uint64_t v = 256;
    if (e.is_number_unsigned()) {
      v = e.get<std::uint64_t>();
    } else if (e.is_number_integer() && e.get<std::int64_t>() >= 0) {
      v = static_cast<std::uint64_t>(e.get<std::int64_t>());
    }
    if (v > 255) return Err("key pair element " + std::to_string(i) + " is not an integer from 0 to 255");
    bytes.data()[i] = static_cast<std::uint8_t>(v);
  }
  crypto::Ed25519Seed seed(std::span<const std::uint8_t, 32>(bytes.data(), 32));
  crypto::Ed25519KeyPair pair = crypto::ed25519_keypair_from_seed(seed);
  if (!crypto::constant_time_equal(pair.public_key, ByteView(bytes.data() + 32, 32))) {
    return Err("key pair public key does not match its seed");
  }
  return pair;
}

namespace {

// Decodes the code point starting at s[i] (well-formed or not: a bad byte counts as itself).
std::uint32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
  auto c = static_cast<unsigned char>(s[i]);
  auto cont = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]) & 0x3F; };
  if (c < 0x80) {
    len = 1;
    return c;
  }
  if ((c & 0xE0) == 0xC0 && i + 1 < s.size()) {
    len = 2;
    return ((c & 0x1F) << 6) | cont(1);
  }
  if ((c & 0xF0) == 0xE0 && i + 2 < s.size()) {
    len = 3;
    return ((c & 0x0F) << 12) | (cont(1) << 6) | cont(2);
  }
  if ((c & 0xF8) == 0xF0 && i + 3 < s.size()) {
    len = 4;
    return ((c & 0x07) << 18) | (cont(1) << 12) | (cont(2) << 6) | cont(3);
  }
  len = 1;
  return 0xFFFD;
}

bool is_unicode_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

std::string_view trim_unicode(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t len;
    if (!is_unicode_space(decode_at(s, begin, len))) break;
    begin += len;
  }
  std::size_t end = begin;
  std::size_t i = begin;
  while (i < s.size()) {
    std::size_t len;
    bool space = is_unicode_space(decode_at(s, i, len));
    i += len;
    if (!space) end = i;
  }
  return s.substr(begin, end - begin);
}

}  // namespace

std::vector<std::string> split_peer_list(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == ',' || text[i] == ';' || text[i] == ' ') {
      std::string_view piece = trim_unicode(text.substr(start, i - start));
      if (!piece.empty()) out.emplace_back(piece);
      start = i + 1;
    }
  }
  return out;
}

}  // namespace velta::blockchain
