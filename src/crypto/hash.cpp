#include "crypto/hash.hpp"

#include <cryptopp/keccak.h>
#include <cryptopp/ripemd.h>
#include <fmt/core.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <cstdlib>

#include "crypto/sodium_init.hpp"

namespace velta::crypto {
namespace {

// Explicitly fetched digests avoid OpenSSL's per-call implicit fetch.
const EVP_MD* md_sha256() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}
const EVP_MD* md_sha512() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA512", nullptr);
  return md;
}

struct DigestCtxFree {
  void operator()(EVP_MD_CTX* c) const noexcept { EVP_MD_CTX_free(c); }
};
using DigestCtxPtr = std::unique_ptr<EVP_MD_CTX, DigestCtxFree>;

// A digest that cannot be computed means OpenSSL itself is broken (no memory, no provider).
[[noreturn]] void digest_failure() { std::abort(); }

// One reusable context per thread keeps one-shot digests free of allocations.
EVP_MD_CTX* thread_ctx() {
  thread_local DigestCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx) digest_failure();
  return ctx.get();
}

template <std::size_t N>
std::array<std::uint8_t, N> evp_digest(const EVP_MD* md, ByteView data) noexcept {
  std::array<std::uint8_t, N> out;
  EVP_MD_CTX* ctx = thread_ctx();
  unsigned int len = 0;
  if (md == nullptr || EVP_DigestInit_ex2(ctx, md, nullptr) != 1 ||
      EVP_DigestUpdate(ctx, data.data(), data.size()) != 1 ||
      EVP_DigestFinal_ex(ctx, out.data(), &len) != 1 || len != N) {
    digest_failure();
  }
  return out;
}

}  // namespace

Hash32 sha256(ByteView data) noexcept { return evp_digest<32>(md_sha256(), data); }

Hash64 sha512(ByteView data) noexcept { return evp_digest<64>(md_sha512(), data); }

Hash32 keccak256(ByteView data) noexcept {
  Hash32 out;
  CryptoPP::Keccak_256 h;
  h.Update(data.data(), data.size());
  h.Final(out.data());
  return out;
}

Hash20 ripemd160(ByteView data) noexcept {
  Hash20 out;
  CryptoPP::RIPEMD160 h;
  h.Update(data.data(), data.size());
  h.Final(out.data());
  return out;
}

Result<Bytes> blake2b(ByteView data, std::size_t out_len) {
  if (out_len < kBlake2bMinOutput || out_len > kBlake2bMaxOutput) {
    return Err(fmt::format("BLAKE2b output length {} outside {}..{}", out_len, kBlake2bMinOutput,
                           kBlake2bMaxOutput));
  }
  detail::ensure_sodium();
  Bytes out(out_len);
  crypto_generichash(out.data(), out.size(), data.data(), data.size(), nullptr, 0);
  return out;
}

struct Sha256Hasher::Impl {
  DigestCtxPtr ctx{EVP_MD_CTX_new()};

  void init() {
    if (!ctx || EVP_DigestInit_ex2(ctx.get(), md_sha256(), nullptr) != 1) digest_failure();
  }
};

Sha256Hasher::Sha256Hasher() : impl_(std::make_unique<Impl>()) { impl_->init(); }
Sha256Hasher::Sha256Hasher(Sha256Hasher&&) noexcept = default;
Sha256Hasher& Sha256Hasher::operator=(Sha256Hasher&&) noexcept = default;
Sha256Hasher::~Sha256Hasher() = default;

Sha256Hasher& Sha256Hasher::update(ByteView data) noexcept {
  if (EVP_DigestUpdate(impl_->ctx.get(), data.data(), data.size()) != 1) digest_failure();
  return *this;
}

Hash32 Sha256Hasher::finalize() noexcept {
  Hash32 out;
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(impl_->ctx.get(), out.data(), &len) != 1 || len != 32) digest_failure();
  impl_->init();
  return out;
}

}  // namespace velta::crypto
