#pragma once
// Buffers for secret material (private keys, derived keys, decrypted key files).
// Their storage is wiped on destruction and on wipe(); they have no formatter, and
// the stream operator prints only a placeholder, so a secret never reaches a log.
#include <array>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <span>

#include "util/bytes.hpp"

namespace velta::crypto {

// Zeroes the memory in a way the compiler cannot elide.
void secure_wipe(void* data, std::size_t size) noexcept;

// Constant-time comparison of two equally long byte ranges (false when the lengths differ).
bool constant_time_equal(ByteView a, ByteView b) noexcept;

// Fixed-size secret.
template <std::size_t N>
class SecretArray {
 public:
  static constexpr std::size_t kSize = N;

  SecretArray() noexcept : data_{} {}
  explicit SecretArray(std::span<const std::uint8_t, N> bytes) noexcept {
    for (std::size_t i = 0; i < N; ++i) data_[i] = bytes[i];
  }
  SecretArray(const SecretArray&) noexcept = default;
  SecretArray& operator=(const SecretArray&) noexcept = default;
  ~SecretArray() { wipe(); }

  std::uint8_t* data() noexcept { return data_.data(); }
  const std::uint8_t* data() const noexcept { return data_.data(); }
  static constexpr std::size_t size() noexcept { return N; }
  std::span<std::uint8_t, N> span() noexcept { return std::span<std::uint8_t, N>(data_); }
  std::span<const std::uint8_t, N> span() const noexcept {
    return std::span<const std::uint8_t, N>(data_);
  }
  ByteView view() const noexcept { return ByteView(data_.data(), N); }

  void wipe() noexcept { secure_wipe(data_.data(), N); }

  friend bool operator==(const SecretArray& a, const SecretArray& b) noexcept {
    return constant_time_equal(a.view(), b.view());
  }

 private:
  std::array<std::uint8_t, N> data_;
};

// Secret of a size chosen at run time. The size is fixed at construction: the storage is
// never reallocated, so no unwiped copy is left behind.
class SecretBytes {
 public:
  SecretBytes() noexcept = default;
  explicit SecretBytes(std::size_t size);
  explicit SecretBytes(ByteView bytes);
  SecretBytes(const SecretBytes& other);
  SecretBytes& operator=(const SecretBytes& other);
  SecretBytes(SecretBytes&& other) noexcept;
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  ~SecretBytes();

  std::uint8_t* data() noexcept { return data_.get(); }
  const std::uint8_t* data() const noexcept { return data_.get(); }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  std::span<std::uint8_t> span() noexcept { return {data_.get(), size_}; }
  ByteView view() const noexcept { return {data_.get(), size_}; }

  // Zeroes the storage; the size stays.
  void wipe() noexcept;

  friend bool operator==(const SecretBytes& a, const SecretBytes& b) noexcept {
    return constant_time_equal(a.view(), b.view());
  }

 private:
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t size_ = 0;
};

std::ostream& print_redacted(std::ostream& os, std::size_t size);

template <std::size_t N>
std::ostream& operator<<(std::ostream& os, const SecretArray<N>&) {
  return print_redacted(os, N);
}
inline std::ostream& operator<<(std::ostream& os, const SecretBytes& s) {
  return print_redacted(os, s.size());
}

}  // namespace velta::crypto
