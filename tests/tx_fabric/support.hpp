#pragma once
// Fabric test helpers: a small fabric and transactions; captured log lines from the shared helper.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/ed25519.hpp"
#include "testing/captured_log.hpp"
#include "transaction/canonical.hpp"
#include "tx_fabric/fabric.hpp"
#include "tx_fabric/ingress.hpp"
#include "util/base58.hpp"
#include "util/hex.hpp"

namespace velta::tx_fabric::test {

inline constexpr std::uint64_t kAnchorSlot = 1'000;

inline Hash32 known_anchor() {
  Hash32 h{};
  h.fill(0xab);
  return h;
}

// Bloom generations of 2^16 bits; the anchor above known to the "database".
inline std::shared_ptr<TxFabric> small_fabric(FabricConfig config = {}, FabricSizing sizing = {}) {
  sizing.dedup.bloom_bits = 1 << 16;
  IngestEnvironment env;
  env.database_ready = [] { return true; };
  env.database_anchor = [](std::string_view h) -> std::optional<std::uint64_t> {
    if (h == util::hex_encode(known_anchor())) return kAnchorSlot;
    return std::nullopt;
  };
  env.evm_check = [](const transaction::Transaction&) -> Status { return Err("no EVM decoding"); };
  return tx_fabric_new(config, sizing, std::move(env));
}

inline crypto::Ed25519KeyPair key(std::uint8_t first) {
  crypto::Ed25519Seed seed;
  for (std::size_t i = 0; i < seed.size(); ++i) seed.data()[i] = static_cast<std::uint8_t>(first + i);
  return crypto::ed25519_keypair_from_seed(seed);
}

// The fixed recipient of the test transfers: an account key in base58.
inline std::string recipient_text() { return util::base58_encode(key(200).public_key); }

// A Transfer from `sender`'s key to a fixed recipient, signed over the canonical form.
inline transaction::Transaction signed_transfer(std::uint8_t sender, std::uint64_t amount = 1,
                                                std::uint64_t fee = 5'000) {
  auto kp = key(sender);
  transaction::Transaction t;
  t.recent_blockhash = known_anchor();
  t.from = util::base58_encode(kp.public_key);
  t.public_key = t.from;
  t.to = recipient_text();
  t.amount = amount;
  t.fee = fee;
  t.last_valid_slot = kAnchorSlot + 100;
  t.origin = transaction::TxOrigin::Local;
  t.signature = util::base58_encode(crypto::ed25519_sign(kp, transaction::canonical_signing_message(t, false)));
  t.tx_hash = transaction::canonical_tx_hash(t);
  return t;
}

// signed_transfer with its amount changed after signing: the signature no longer matches.
inline transaction::Transaction forged_transfer(std::uint8_t sender) {
  transaction::Transaction t = signed_transfer(sender);
  t.amount = 77;
  return t;
}

// An unsigned transaction for the trusted path.
inline transaction::Transaction plain_tx(std::string from, std::uint64_t amount = 1, std::uint64_t fee = 5'000,
                                         transaction::TransactionType type = transaction::TransactionType::Transfer) {
  transaction::Transaction t;
  t.recent_blockhash = known_anchor();
  t.from = std::move(from);
  t.public_key = t.from;
  t.to = recipient_text();
  t.amount = amount;
  t.fee = fee;
  t.transaction_type = type;
  t.signature = "sig-" + t.from + "-" + std::to_string(amount);
  t.tx_hash = transaction::canonical_tx_hash(t);
  return t;
}

using test_support::CapturedLog;

}  // namespace velta::tx_fabric::test
