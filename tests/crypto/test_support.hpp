#pragma once
// Shared helpers of the crypto tests: published vector files and hex literals.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "util/bytes.hpp"
#include "util/hex.hpp"

namespace velta::crypto::test {

// The vectors folder: the VELTA_VECTORS_DIR environment variable when set; else the
// folder fixed at configure time; else shared/vectors beside the nearest ancestor of the
// source tree that has one (a worktree checked out below the main one).
inline std::string vectors_dir() {
  namespace fs = std::filesystem;
  const char* env = std::getenv("VELTA_VECTORS_DIR");
  if (env != nullptr && *env != '\0') return env;
  if (fs::is_directory(VELTA_VECTORS_DIR)) return VELTA_VECTORS_DIR;
  for (fs::path dir = fs::absolute(VELTA_SOURCE_DIR); dir.has_relative_path(); dir = dir.parent_path()) {
    if (fs::is_directory(dir / "shared" / "vectors")) return (dir / "shared" / "vectors").string();
  }
  return VELTA_VECTORS_DIR;
}

inline nlohmann::json load_vectors(std::string_view relative) {
  const std::string path = vectors_dir() + "/" + std::string(relative);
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
