#include "account/account_names.hpp"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <system_error>
#include <tuple>
#include <vector>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "account/account_caches.hpp"
#include "node/node_identity.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"

namespace velta::account {
namespace fs = std::filesystem;
namespace {

constexpr std::size_t kMaxAccountNameBytes = 19;

using KeyDirFingerprint = std::vector<std::tuple<std::string, std::uintmax_t, fs::file_time_type>>;

AccountFileError keypair_error(std::string message, std::string cause = {}) {
  return AccountFileError{std::move(message), std::move(cause)};
}

// The key files of `directory` as (path, size, modified), sorted by name; nothing for a
// missing directory.
FileResult<std::optional<KeyDirFingerprint>> list_key_files(const std::string& directory) {
  std::error_code ec;
  if (!fs::exists(directory, ec)) return std::optional<KeyDirFingerprint>();
  KeyDirFingerprint files;
  fs::directory_iterator it(directory, ec);
  if (ec) return Err(keypair_error("Failed to read keypair directory", ec.message()));
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return Err(keypair_error("Failed to read keypair directory", ec.message()));
    const fs::path path = it->path();
    std::error_code file_ec;
    if (!fs::is_regular_file(path, file_ec) || path.extension() != ".json") continue;
    const auto size = fs::file_size(path, file_ec);
    const auto modified = fs::last_write_time(path, file_ec);
    files.emplace_back(path.string(), file_ec ? 0 : size, file_ec ? fs::file_time_type{} : modified);
  }
  if (ec) return Err(keypair_error("Failed to read keypair directory", ec.message()));
  std::sort(files.begin(), files.end());
  return std::optional<KeyDirFingerprint>(std::move(files));
}

FileResult<AccountNameMap> read_key_files(const KeyDirFingerprint& files) {
  AccountNameMap names;
  for (const auto& [path_text, size, modified] : files) {
    const fs::path path(path_text);
    const std::string stem = path.stem().string();
    if (stem.find("node-") != std::string::npos) {
      VLOG_INFO(kAccountLogTarget, "\U0001F50D Skipping node keypair file: {}", path_text);
      continue;
    }
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    if (!in && !in.eof()) return Err(keypair_error("Failed to read keypair file", path_text));
    nlohmann::json doc;
    try {
      doc = nlohmann::json::parse(text.str());
    } catch (const nlohmann::json::parse_error& e) {
      return Err(keypair_error("Failed to parse JSON", fmt::format("{} at byte {}", path_text, e.byte)));
    }
    auto member = [&](const char* name) -> const std::string* {
      if (!doc.is_object()) return nullptr;
      auto it = doc.find(name);
      return it != doc.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
    };
    const std::string* public_key = member("public_key");
    if (!public_key) return Err(keypair_error(fmt::format("No public_key in {}", path_text)));
    const std::string* name = member("name");
    if (!name) return Err(keypair_error(fmt::format("No name in {}", path_text)));
    VLOG_INFO(kAccountLogTarget, "\U0001F50D Loaded keypair: name={}, public_key={}", *name, *public_key);
    names[*name] = *public_key;
  }
  VLOG_INFO(kAccountLogTarget, "\u2705 Loaded {} account keypairs", names.size());
  return names;
}

struct KeyNameCache {
  std::mutex mutex;
  std::string directory;
  KeyDirFingerprint fingerprint;
  std::optional<AccountNameMap> names;
};

KeyNameCache& key_name_cache() {
  static KeyNameCache cache;
  return cache;
}

// Alphabetic in the Unicode sense, through the C library's UTF-8 character classes.
bool unicode_alphabetic(char32_t c) {
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  if (utf8 == static_cast<locale_t>(0)) return (c < 0x80) && ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
  return iswalpha_l(static_cast<wint_t>(c), utf8) != 0;
}

}  // namespace

bool is_account_name(std::string_view key) {
  if (key.size() > kMaxAccountNameBytes || !util::is_valid_utf8(key)) return false;
  for (std::size_t i = 0; i < key.size();) {
    const auto b0 = static_cast<unsigned char>(key[i]);
    const std::size_t n = b0 < 0x80 ? 1 : util::utf8_sequence_length(key, i);
    if (n == 0) return false;
    char32_t c = n == 1 ? b0 : (b0 & (0xFF >> (n + 1)));
    for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(key[i + k]) & 0x3F);
    if (!unicode_alphabetic(c)) return false;
    i += n;
  }
  return true;
}

FileResult<AccountNameMap> read_account_keypairs(const std::string& directory) {
  auto files = list_key_files(directory);
  if (!files) return Err(std::move(files).error());
  if (!*files) {
    VLOG_INFO(kAccountLogTarget, "\u2705 Loaded {} account keypairs", 0);
    return AccountNameMap{};
  }
  return read_key_files(**files);
}

FileResult<AccountNameMap> load_account_keypairs() {
  const std::string directory = node::key_directory();
  auto files = list_key_files(directory);
  if (!files) return Err(std::move(files).error());
  const KeyDirFingerprint fingerprint = files->value_or(KeyDirFingerprint{});
  auto& cache = key_name_cache();
  std::lock_guard lock(cache.mutex);
  if (cache.names && cache.directory == directory && cache.fingerprint == fingerprint) return *cache.names;
  auto names = read_key_files(fingerprint);
  if (!names) return names;
  cache.directory = directory;
  cache.fingerprint = fingerprint;
  cache.names = *names;
  return names;
}

}  // namespace velta::account
