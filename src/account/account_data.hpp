#pragma once
// Account records and their compact forms.
//   AccountData: the value under an account key in the accounts column family.
//   AccountRaw:  the payload of one entry of a per-slot account file.
#include <optional>
#include <string>
#include <string_view>

#include "codec/compact.hpp"
#include "util/bytes.hpp"
#include "util/result.hpp"
#include "util/u128.hpp"

namespace velta::account {

struct AccountData {
  u128 balance = 0;
  std::optional<Bytes> storage;

  bool operator==(const AccountData&) const = default;
};

template <class V, codec::RecordOf<AccountData> T>
void compact_fields(V& v, T& a) {
  v(a.balance, a.storage);
}

struct AccountRaw {
  u128 balance = 0;
  std::string pubkey;
  std::optional<Bytes> storage;

  bool operator==(const AccountRaw&) const = default;
};

template <class V, codec::RecordOf<AccountRaw> T>
void compact_fields(V& v, T& a) {
  v(a.balance, a.pubkey, a.storage);
}

// Reads the stored value of `key`; a failure names the key and the decoder's error.
inline Result<AccountData> decode_account_data_value(std::string_view key, ByteView bytes) {
  auto d = codec::compact_decode<AccountData>(bytes);
  if (!d) {
    return Err("Failed to deserialize AccountData for '" + std::string(key) + "' from ACCOUNTS_CF: " +
               d.error().message);
  }
  return std::move(*d);
}

// Reads an encoded AccountRaw; a record whose pubkey is empty or starts with a comma is
// refused with "Invalid public key".
inline Result<AccountRaw> decode_account_raw(ByteView bytes) {
  auto raw = codec::compact_decode<AccountRaw>(bytes);
  if (!raw) return Err(std::move(raw).error().message);
  if (raw->pubkey.empty() || raw->pubkey.front() == ',') return Err("Invalid public key");
  return std::move(*raw);
}

}  // namespace velta::account
