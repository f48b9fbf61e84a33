#include "blockchain/state/evm_preimages.hpp"

#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>

#include "storage/schema.hpp"
#include "util/hex.hpp"

namespace velta::blockchain {
namespace {

// The stored value, or none for a missing family or key; a read error fails.
Result<std::optional<Bytes>> preimage_read(const PreimageReader& read, std::string_view family,
                                           storage::BytesRef key, std::string_view what) {
  auto value = read(family, key);
  if (!value) return Err(fmt::format("EVM pre-image read failed for {}: {}", what, value.error()));
  return std::move(*value);
}

template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> preimage_fixed(const std::optional<Bytes>& value) {
  if (!value || value->size() != N) return std::nullopt;
  std::array<std::uint8_t, N> out{};
  std::copy(value->begin(), value->end(), out.begin());
  return out;
}

}  // namespace

std::string evm_account_key(const EvmAddress& address) { return "0x" + util::hex_encode(address); }

Result<EvmPreimages> capture_evm_preimages(const storage::Store& db, std::span<const EvmStateChange> changes) {
  PreimageReader read = [&db](std::string_view family, storage::BytesRef key) -> Result<std::optional<Bytes>> {
    storage::ColumnFamily cf = db.cf(family);
    if (cf == nullptr) return std::optional<Bytes>();
    return db.get(cf, key);
  };
  return capture_evm_preimages(read, changes);
}

Result<EvmPreimages> capture_evm_preimages(const PreimageReader& read, std::span<const EvmStateChange> changes) {
  EvmPreimages out;
  std::unordered_set<std::string> seen_storage;
  std::unordered_set<std::string> seen_accounts;
  for (const EvmStateChange& change : changes) {
    if (const auto* storage_change = std::get_if<evm_change::Storage>(&change)) {
      std::string key(storage_change->address.begin(), storage_change->address.end());
      key.append(storage_change->slot.begin(), storage_change->slot.end());
      if (!seen_storage.insert(key).second) continue;
      auto value = preimage_read(read, storage::EVM_STORAGE_CF, key, "storage of " + evm_account_key(storage_change->address));
      if (!value) return Err(std::move(value).error());
      undo::StoragePreimage entry{storage_change->address, storage_change->slot, {}};
      entry.value = preimage_fixed<32>(*value).value_or(Hash32{});
      out.storage_preimages.push_back(entry);
      continue;
    }
    const EvmAddress& address = std::visit([](const auto& c) -> const EvmAddress& { return c.address; }, change);
    std::string key = evm_account_key(address);
    if (!seen_accounts.insert(key).second) continue;
    auto record = preimage_read(read, storage::ACCOUNTS_CF, key, key);
    if (!record) return Err(std::move(record).error());
    auto rem = preimage_read(read, storage::EVM_META_CF, "rem:" + key, key);
    if (!rem) return Err(std::move(rem).error());
    auto nonce = preimage_read(read, storage::EVM_NONCES_CF, key, key);
    if (!nonce) return Err(std::move(nonce).error());
    auto code_hash = preimage_read(read, storage::EVM_META_CF, "ch:" + key, key);
    if (!code_hash) return Err(std::move(code_hash).error());
    out.account_preimages.push_back({key, std::move(*record), preimage_fixed<8>(*rem)});
    out.nonce_preimages.push_back({key, preimage_fixed<8>(*nonce)});
    out.code_hash_preimages.push_back({key, preimage_fixed<32>(*code_hash)});
  }
  return out;
}

}  // namespace velta::blockchain
