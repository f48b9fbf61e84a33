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

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "velta-keys-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const fs::path& path() const { return path_; }
  std::string file(std::string_view name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

// Runs the scope with `dir` as the current directory.
class CwdGuard {
 public:
  explicit CwdGuard(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~CwdGuard() {
    std::error_code ec;
    fs::current_path(old_, ec);
  }
  CwdGuard(const CwdGuard&) = delete;
  CwdGuard& operator=(const CwdGuard&) = delete;

 private:
  fs::path old_;
};

// Collects every log record (all levels) while alive; logging is switched off afterwards.
class LogCapture {
 public:
  LogCapture() {
    util::log::reinit_logging_for_testing(util::log::OutputOptions{
        util::log::LogFilter::from_value(std::string("trace")), false,
        [this](const util::log::Record& r) { records_.push_back({r.level, std::string(r.message)}); }});
    records_.clear();
  }
  ~LogCapture() {
    util::log::reinit_logging_for_testing(
        util::log::OutputOptions{util::log::LogFilter::from_value(std::string("off")), false, [](const auto&) {}});
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  struct Line {
    util::log::Level level;
    std::string text;
  };
  const std::vector<Line>& lines() const { return records_; }
  std::size_t count(std::string_view part) const {
    std::size_t n = 0;
    for (const auto& l : records_) n += l.text.find(part) != std::string::npos;
    return n;
  }
  bool has(std::string_view part, util::log::Level level) const {
    for (const auto& l : records_) {
      if (l.level == level && l.text.find(part) != std::string::npos) return true;
    }
    return false;
  }
  void clear() { records_.clear(); }

 private:
  std::vector<Line> records_;
};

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
