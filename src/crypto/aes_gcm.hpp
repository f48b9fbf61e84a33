#pragma once
// AES-256-GCM with a 12-byte nonce and a 16-byte tag (OpenSSL). The sealed form is
// the ciphertext followed by the tag.
#include <array>
#include <cstdint>
#include <span>

#include "crypto/secret.hpp"
#include "util/bytes.hpp"
#include "util/result.hpp"

namespace velta::crypto {

inline constexpr std::size_t kAesGcmKeyLen = 32;
inline constexpr std::size_t kAesGcmNonceLen = 12;
inline constexpr std::size_t kAesGcmTagLen = 16;

using AesGcmKey = std::span<const std::uint8_t, kAesGcmKeyLen>;
using AesGcmNonce = std::span<const std::uint8_t, kAesGcmNonceLen>;

// The one error of a failed decryption: a wrong key, a damaged ciphertext, tag or
// associated data, and a sealed text shorter than the tag are not told apart.
// (Only a failure to set up the cipher itself gives another text.)
inline constexpr const char* kAesGcmDecryptError = "authentication failed";

Result<Bytes> aes256gcm_encrypt(AesGcmKey key, AesGcmNonce nonce, ByteView associated_data,
                                ByteView plaintext);
Result<SecretBytes> aes256gcm_decrypt(AesGcmKey key, AesGcmNonce nonce, ByteView associated_data,
                                      ByteView sealed);

}  // namespace velta::crypto
