#include "tx_fabric/forwarding.hpp"

#include <algorithm>
#include <limits>

#include "transaction/transaction_compact.hpp"
#include "util/base58.hpp"
#include "util/hex.hpp"

namespace velta::tx_fabric {
namespace {

// The first 32 bytes of `bytes`, zero-padded behind.
Hash32 forwarding_left_aligned(ByteView bytes) {
  Hash32 out{};
  std::copy_n(bytes.begin(), std::min(bytes.size(), out.size()), out.begin());
  return out;
}

Hash32 forwarding_base58_key(std::string_view text) {
  auto bytes = util::base58_decode(text, std::max(text.size(), util::kBase58DefaultMaxText));
  return bytes ? forwarding_left_aligned(*bytes) : Hash32{};
}

std::vector<Hash32> forwarding_keys(const std::vector<std::string>& set) {
  std::vector<Hash32> keys;
  keys.reserve(set.size());
  for (const auto& entry : set) keys.push_back(forwarding_base58_key(entry));
  return keys;
}

}  // namespace

Hash32 account_key_32(std::string_view account) {
  if (account.size() >= 2 && account[0] == '0' && (account[1] == 'x' || account[1] == 'X')) {
    auto bytes = util::hex_decode(account.substr(2));
    if (!bytes) return Hash32{};
    Hash32 out{};
    const std::size_t n = std::min(bytes->size(), out.size());
    std::copy(bytes->end() - static_cast<std::ptrdiff_t>(n), bytes->end(), out.end() - static_cast<std::ptrdiff_t>(n));
    return out;
  }
  return forwarding_base58_key(account);
}

ForwardPriority forward_priority_for_fee(std::uint64_t fee) {
  if (fee > 9'999) return ForwardPriority::Critical;
  if (fee > 4'999) return ForwardPriority::High;
  if (fee >= 2'000) return ForwardPriority::Elevated;
  return ForwardPriority::Standard;
}

PreValidatedTx forwarding_base_record(const transaction::Transaction& tx) {
  PreValidatedTx r;
  if (auto bytes = util::hex_decode(tx.tx_hash)) r.tx_hash = forwarding_left_aligned(*bytes);
  r.from = account_key_32(tx.from);
  r.to = account_key_32(tx.to);
  r.amount = tx.amount > std::numeric_limits<std::uint64_t>::max() ? std::numeric_limits<std::uint64_t>::max()
                                                                    : static_cast<std::uint64_t>(tx.amount);
  r.fee = tx.fee;
  r.timestamp = tx.timestamp;
  r.read_set = forwarding_keys(tx.read_set);
  r.write_set = forwarding_keys(tx.write_set);
  return r;
}

PreValidatedTx hold_record(const transaction::Transaction& tx, std::uint64_t engine_slot, u128 now_ns) {
  PreValidatedTx r = forwarding_base_record(tx);
  r.priority = forward_priority_for_fee(tx.fee);
  r.target_slot = engine_slot + 1;
  r.received_at_ns = now_ns;
  r.validated_at_ns = now_ns;
  r.signature_verified = true;
  return r;
}

PreValidatedTx forward_record(const transaction::Transaction& tx) {
  PreValidatedTx r = forwarding_base_record(tx);
  if (auto bytes = transaction::encode_transaction_record(tx)) r.tx_data = std::move(*bytes);
  return r;
}

}  // namespace velta::tx_fabric
