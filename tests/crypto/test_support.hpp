#pragma once
// Shared helpers of the crypto tests: published vector files and hex literals.
#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "util/bytes.hpp"
#include "util/hex.hpp"

namespace velta::crypto::test {

// The published vector file at `relative` inside tests/vectors/.
inline nlohmann::json load_vectors(std::string_view relative) {
  const std::string path = std::string(VELTA_VECTORS_DIR) + "/" + std::string(relative);
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot open " + path);
  return nlohmann::json::parse(in);
}

inline Bytes unhex(std::string_view text) {
  auto r = util::hex_decode(text);
  if (!r) throw std::runtime_error("bad hex in test data: " + std::string(text));
  return *r;
}

template <std::size_t N>
std::array<std::uint8_t, N> unhex_array(std::string_view text) {
  std::array<std::uint8_t, N> out{};
  if (!util::hex_decode_into(text, out)) throw std::runtime_error("bad hex: " + std::string(text));
  return out;
}

inline ByteView as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

template <class C>
std::string hex(const C& c) {
  return util::hex_encode(ByteView(c.data(), c.size()));
}

}  // namespace velta::crypto::test
