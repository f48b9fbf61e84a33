#pragma once
// Helpers of the key-file and identity tests: a fresh temporary directory, the current
// directory moved into one for a scope, captured log lines, and small file helpers.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/ed25519.hpp"
#include "crypto/keypair_file.hpp"
#include "testing/captured_log.hpp"
#include "testing/scoped_cwd.hpp"
#include "testing/temp_dir.hpp"
#include "util/log.hpp"

namespace velta::keytest {

namespace fs = std::filesystem;

// A key pair whose seed is first, first+1, ... (distinct and reproducible per `first`).
inline crypto::Ed25519KeyPair key_from_byte(std::uint8_t first) {
  crypto::Ed25519Seed seed;
  for (std::size_t i = 0; i < seed.size(); ++i) seed.data()[i] = static_cast<std::uint8_t>(first + i);
  return crypto::ed25519_keypair_from_seed(seed);
}

// The raw key-file form of a key pair, as text.
inline std::string raw_keypair_text(const crypto::KeyPair& kp) {
  const auto s = crypto::serialize_keypair(kp);
  return std::string(reinterpret_cast<const char*>(s.data()), s.size());
}

using test_support::TempDir;

// Runs the scope with a folder as the current directory.
using CwdGuard = test_support::ScopedCwd;

using test_support::CapturedLog;

// Sends log lines to standard error, where a death test reads them.
inline void log_to_stderr() {
  util::log::reinit_logging_for_testing(util::log::OutputOptions{
      util::log::LogFilter::from_value(std::string("info")), false,
      [](const util::log::Record& r) { [[maybe_unused]] auto n = ::write(2, r.line.data(), r.line.size()); }});
}

inline void write_file(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline unsigned mode_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

inline std::size_t entries_in(const fs::path& dir) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

}  // namespace velta::keytest
