#include "crypto/aes_gcm.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <climits>
#include <memory>

namespace velta::crypto {
namespace {

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const noexcept { EVP_CIPHER_CTX_free(c); }
};
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

const EVP_CIPHER* cipher() {
  static EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  return c;
}

bool fits_int(std::size_t n) { return n <= static_cast<std::size_t>(INT_MAX); }

// Sets up the context for one direction with key and nonce and feeds the associated data.
bool begin(EVP_CIPHER_CTX* ctx, bool encrypt, AesGcmKey key, AesGcmNonce nonce, ByteView aad) {
  const EVP_CIPHER* c = cipher();
  if (c == nullptr || !fits_int(aad.size())) return false;
  auto init = encrypt ? EVP_EncryptInit_ex2 : EVP_DecryptInit_ex2;
  if (init(ctx, c, nullptr, nullptr, nullptr) != 1) return false;
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, kAesGcmNonceLen, nullptr) != 1) return false;
  if (init(ctx, nullptr, key.data(), nonce.data(), nullptr) != 1) return false;
  if (!aad.empty()) {
    int len = 0;
    auto update = encrypt ? EVP_EncryptUpdate : EVP_DecryptUpdate;
    if (update(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) return false;
  }
  return true;
}

}  // namespace

Result<Bytes> aes256gcm_encrypt(AesGcmKey key, AesGcmNonce nonce, ByteView associated_data,
                                ByteView plaintext) {
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx || !fits_int(plaintext.size()) || !begin(ctx.get(), true, key, nonce, associated_data)) {
    return Err("AES-GCM set-up failed");
  }
  Bytes out(plaintext.size() + kAesGcmTagLen);
  int len = 0;
  int total = 0;
  if (!plaintext.empty()) {
    if (EVP_EncryptUpdate(ctx.get(), out.data(), &len, plaintext.data(),
                          static_cast<int>(plaintext.size())) != 1) {
      return Err("AES-GCM encryption failed");
    }
    total = len;
  }
  if (EVP_EncryptFinal_ex(ctx.get(), out.data() + total, &len) != 1 ||
      static_cast<std::size_t>(total + len) != plaintext.size() ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kAesGcmTagLen,
                          out.data() + plaintext.size()) != 1) {
    return Err("AES-GCM encryption failed");
  }
  return out;
}

Result<SecretBytes> aes256gcm_decrypt(AesGcmKey key, AesGcmNonce nonce, ByteView associated_data,
                                      ByteView sealed) {
  if (sealed.size() < kAesGcmTagLen) return Err(kAesGcmDecryptError);
  const ByteView body = sealed.first(sealed.size() - kAesGcmTagLen);
  std::uint8_t tag[kAesGcmTagLen];
  std::copy(sealed.end() - kAesGcmTagLen, sealed.end(), tag);

  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx || !begin(ctx.get(), false, key, nonce, associated_data)) {
    return Err("AES-GCM set-up failed");
  }
  if (!fits_int(body.size())) return Err(kAesGcmDecryptError);
  SecretBytes out(body.size());
  int len = 0;
  int total = 0;
  if (!body.empty()) {
    if (EVP_DecryptUpdate(ctx.get(), out.data(), &len, body.data(), static_cast<int>(body.size())) != 1) {
      return Err(kAesGcmDecryptError);
    }
    total = len;
  }
  // The tag is checked by the final step; on a mismatch the partial plaintext is wiped
  // by out's destructor.
  std::uint8_t scratch[16];
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kAesGcmTagLen, tag) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), body.empty() ? scratch : out.data() + total, &len) != 1 ||
      static_cast<std::size_t>(total + len) != body.size()) {
    return Err(kAesGcmDecryptError);
  }
  return out;
}

}  // namespace velta::crypto
