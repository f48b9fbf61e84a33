#include "crypto/random.hpp"

#include <sodium.h>

#include <cstdlib>

#include "crypto/sodium_init.hpp"

namespace velta::crypto {
namespace detail {

void ensure_sodium() noexcept {
  // sodium_init is idempotent and thread-safe; the static only skips repeated calls.
  static const bool ready = [] {
    // -1 means the library could not initialise (no entropy source): nothing may proceed.
    if (sodium_init() < 0) std::abort();
    return true;
  }();
  (void)ready;
}

}  // namespace detail

void random_bytes(std::span<std::uint8_t> out) noexcept {
  detail::ensure_sodium();
  if (!out.empty()) randombytes_buf(out.data(), out.size());
}

}  // namespace velta::crypto
