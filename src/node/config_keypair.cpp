#include "node/config_keypair.hpp"

#include <filesystem>
#include <system_error>

#include "node/config_json.hpp"
#include "node/text_file.hpp"
#include "util/base58.hpp"
#include "util/log.hpp"
#include "node/log_target.hpp"

namespace velta::node {
namespace {

namespace fs = std::filesystem;


bool path_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::status(p, ec));
}

}  // namespace

std::string short_key_id(const KeyPair& key_pair) {
  std::string id = util::base58_encode(key_pair.public_key);
  if (id.size() > 8) id.resize(8);
  return id;
}

std::optional<std::string> resolve_key_path(std::string_view path) {
  const fs::path p(path);
  if (path_exists(p)) return std::string(path);
  if (!path.empty() && path.front() != '/') {
    std::error_code ec;
    const fs::path cwd = fs::current_path(ec);
    if (!ec) {
      const fs::path joined = cwd / p;
      if (path_exists(joined)) return joined.string();
    }
  }
  return std::nullopt;
}

std::optional<KeyPair> load_config_keypair(const NodeConfig& config) {
  if (!config.identity || !config.identity->keypair_path) return std::nullopt;
  const std::string& configured = *config.identity->keypair_path;
  auto resolved = resolve_key_path(configured);
  if (!resolved) {
    VLOG_WARN(kLogTarget, "⚠️ [CONFIG] Config keypair path doesn't exist: {}, using fallback", configured);
    return std::nullopt;
  }
  VLOG_INFO(kLogTarget, "🔑 [CONFIG] Loading validator keypair from: {}", *resolved);
  auto key_pair = crypto::load_keypair_file(*resolved);
  if (!key_pair) {
    VLOG_WARN(kLogTarget, "⚠️ [CONFIG] Config keypair invalid ({}), using fallback", key_pair.error());
    return std::nullopt;
  }
  VLOG_INFO(kLogTarget, "✅ [CONFIG] Loaded keypair with ID: {}", short_key_id(*key_pair));
  return std::move(*key_pair);
}

std::optional<KeyPair> resolve_identity_keypair_early() {
  for (const char* candidate : kEarlyConfigCandidates) {
    auto text = read_utf8_file(candidate);
    if (!text) continue;
    auto config = read_node_config_json(*text);
    if (!config) {
      VLOG_WARN(kLogTarget, "⚠️ [CONFIG] Failed to parse {} while resolving identity keypair: {}", candidate,
                config.error().to_string());
      continue;
    }
    if (auto key_pair = load_config_keypair(*config)) {
      VLOG_INFO(kLogTarget, "🔑 [CONFIG] Loaded identity keypair from {} before CONFIG_CACHE initialization",
                candidate);
      return key_pair;
    }
  }
  return std::nullopt;
}

}  // namespace velta::node
