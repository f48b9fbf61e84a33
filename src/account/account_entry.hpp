#pragma once
// The data of an account entry in an account file: the encoded AccountRaw followed by the
// 32-byte BLAKE3 digest of that encoding.
#include <optional>

#include "account/account_data.hpp"
#include "util/bytes.hpp"
#include "util/result.hpp"

namespace velta::account {

inline constexpr std::size_t kEntryDigestLen = 32;

// encoding ‖ BLAKE3(encoding); the error is the encoder's text.
Result<Bytes> encode_account_entry(const AccountRaw& raw);

// The encoded account when `data` ends with the digest of what precedes it; nullopt for
// data shorter than the digest or a digest that does not match.
std::optional<ByteView> verified_entry_payload(ByteView data);

}  // namespace velta::account
