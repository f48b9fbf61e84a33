#include "account/account_entry.hpp"

#include <algorithm>

#include "crypto/blake3.hpp"

namespace velta::account {

Result<Bytes> encode_account_entry(const AccountRaw& raw) {
  auto encoded = codec::compact_encode(raw);
  if (!encoded) return Err(std::move(encoded).error().message);
  Bytes data = std::move(*encoded);
  const Hash32 digest = crypto::blake3(data);
  data.insert(data.end(), digest.begin(), digest.end());
  return data;
}

std::optional<ByteView> verified_entry_payload(ByteView data) {
  if (data.size() < kEntryDigestLen) return std::nullopt;
  const ByteView payload = data.first(data.size() - kEntryDigestLen);
  const Hash32 digest = crypto::blake3(payload);
  if (!std::equal(digest.begin(), digest.end(), data.end() - kEntryDigestLen)) return std::nullopt;
  return payload;
}

}  // namespace velta::account
