#include "node/node_identity.hpp"

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "crypto/ed25519.hpp"
#include "json/value.hpp"
#include "node/config_cache.hpp"
#include "node/config_keypair.hpp"
#include "node/text_file.hpp"
#include "util/base58.hpp"
#include "util/env.hpp"
#include "util/fatal.hpp"
#include "util/log.hpp"
#include "node/log_target.hpp"

namespace velta::node {
namespace {

namespace fs = std::filesystem;


std::string_view as_text(ByteView bytes) { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }

// The fallback file's content as the 64 serialised bytes: decrypted when it is an encrypted
// key file. An error here means the file must not be replaced.
struct FallbackBytes {
  std::optional<crypto::SecretBytes> bytes;  // set when readable
  std::string unusable;                      // why an encrypted file could not be opened
};

FallbackBytes fallback_bytes(const crypto::SecretBytes& content, std::string_view path) {
  const ByteView view = content.view();
  if (is_valid_utf8(as_text(view))) {
    if (auto doc = json::parse_value(view); doc && crypto::is_encrypted_keypair_document(*doc)) {
      const crypto::Passphrase passphrase = crypto::key_passphrase();
      if (!passphrase || passphrase->empty()) {
        return {std::nullopt,
                fmt::format("Key file at {} is encrypted but {} is not set", path, crypto::kKeyPassphraseVar)};
      }
      auto plain = crypto::decrypt_keypair_file(as_text(view), passphrase->view());
      if (!plain) return {std::nullopt, std::move(plain.error())};
      return {crypto::SecretBytes(plain->view()), {}};
    }
  }
  return {crypto::SecretBytes(view), {}};
}

// The 64 serialised bytes as a key pair with the public half as stored.
Result<KeyPair> stored_keypair(ByteView bytes) {
  if (bytes.size() != crypto::kSerializedKeyPairLen) {
    return Err(fmt::format("expected 64 bytes, found {}", bytes.size()));
  }
  const ByteView pub = bytes.subspan(crypto::kEd25519SeedLen, crypto::kEd25519PublicKeyLen);
  if (!crypto::ed25519_is_valid_point(pub)) return Err("public half is not a valid Ed25519 curve point");
  crypto::Ed25519PublicKey stored{};
  std::copy(pub.begin(), pub.end(), stored.begin());
  return crypto::keypair_with_stored_public(bytes.first<crypto::kEd25519SeedLen>(), stored);
}

}  // namespace

std::string key_directory() {
  auto dir = util::env_text(kKeyDirVar);
  return dir ? *dir : std::string(kDefaultKeyDir);
}

std::string fallback_keypair_path() { return fmt::format("{}/{}", key_directory(), kFallbackKeyFileName); }

std::string genesis_keypair_path() { return (fs::path(key_directory()) / kGenesisKeyFileName).string(); }

// ---- NodeIdentity ----

std::optional<std::string> NodeIdentity::configured_key_path() const {
  const NodeConfig* config = config_.get();
  if (config == nullptr || !config->identity || !config->identity->keypair_path) return std::nullopt;
  return *config->identity->keypair_path;
}

KeyPair NodeIdentity::get_my_node_keypair() {
  if (!node_ready_.load(std::memory_order_acquire)) {
    std::lock_guard lock(node_mutex_);
    if (!node_keypair_) {
      node_keypair_ = lazy_init_node_keypair();
      node_ready_.store(true, std::memory_order_release);
    }
  }
  return *node_keypair_;
}

bool NodeIdentity::init_global_node_keypair(KeyPair key_pair) {
  {
    std::lock_guard lock(node_mutex_);
    if (!node_keypair_) {
      node_keypair_ = std::move(key_pair);
      node_ready_.store(true, std::memory_order_release);
      return true;
    }
  }
  VLOG_WARN(kLogTarget, "⚠️ [KEYPAIR INIT] Global node keypair already initialized, cannot override");
  return false;
}

KeyPair NodeIdentity::lazy_init_node_keypair() {
  if (auto key_pair = load_validator_keypair_from_config()) {
    VLOG_WARN(kLogTarget,
              "⚠️ [IDENTITY CRITICAL] get_my_node_keypair() called before CONFIG_CACHE was ready; loaded validator "
              "identity directly from config sources");
    return std::move(*key_pair);
  }
  VLOG_WARN(kLogTarget,
            "⚠️⚠️⚠️ [IDENTITY CRITICAL] get_my_node_keypair() called BEFORE config load and no configured validator "
            "keypair was available. Using fallback/legacy key. This is likely a BUG for validators!");
  return resolve_node_identity();
}

std::optional<KeyPair> NodeIdentity::load_validator_keypair_from_config() {
  if (auto path = configured_key_path()) {
    VLOG_INFO(kLogTarget, "🔑 [NODE IDENTITY] Loading validator keypair from config: {}", *path);
    auto key_pair = load_key_file_once(*path);
    if (key_pair) {
      VLOG_INFO(kLogTarget, "✅ [NODE IDENTITY] Node ID = Validator ID: {}", short_key_id(*key_pair));
      return std::move(*key_pair);
    }
    VLOG_ERROR(kLogTarget, "❌ [NODE IDENTITY] Config keypair invalid ({}), falling back", key_pair.error());
  }
  if (auto key_pair = resolve_identity_keypair_early()) {
    VLOG_INFO(kLogTarget, "✅ [NODE IDENTITY] Recovered validator identity from on-disk config: {}",
              short_key_id(*key_pair));
    return key_pair;
  }
  return std::nullopt;
}

KeyPair NodeIdentity::resolve_node_identity() {
  if (auto key_pair = load_validator_keypair_from_config()) return std::move(*key_pair);
  VLOG_WARN(kLogTarget,
            "⚠️ [NODE IDENTITY] Using legacy node keypair (separate from validator keypair) - this may cause ID "
            "mismatches!");

  const std::string path = fallback_keypair_path();
  std::error_code ec;
  const fs::path canonical = fs::canonical(path, ec);
  if (!ec) {
    VLOG_WARN(kLogTarget, "⚠️ [NODE IDENTITY] Fallback key path: {}", canonical.string());
  } else {
    VLOG_WARN(kLogTarget, "⚠️ [NODE IDENTITY] Fallback key path (unresolved): {}", path);
  }
  const fs::path parent = fs::path(path).parent_path();
  if (!parent.empty()) {
    if (auto st = crypto::create_private_directory(parent.string()); !st) {
      VLOG_ERROR(kLogTarget, "Failed to create validator directory: {}", st.error());
    }
  }

  if (fs::exists(fs::symlink_status(path, ec))) {
    VLOG_INFO(kLogTarget, "🔑 Using legacy persistent keypair at: {}", path);
    auto content = crypto::read_secret_file(path);
    if (!content) {
      // A transient read error must not cost the node its stored identity.
      VLOG_ERROR(kLogTarget,
                 "❌ Failed to read persistent validator keypair ({}). The file is left untouched; using an in-memory "
                 "keypair for this run.",
                 content.error());
      return crypto::ed25519_generate();
    }
    FallbackBytes bytes = fallback_bytes(*content, path);
    if (!bytes.bytes) {
      VLOG_ERROR(kLogTarget,
                 "❌ Cannot decrypt persistent keypair at {} ({}). The file is left untouched; using an in-memory "
                 "keypair for this run.",
                 path, bytes.unusable);
      return crypto::ed25519_generate();
    }
    auto key_pair = stored_keypair(bytes.bytes->view());
    if (!key_pair) {
      VLOG_ERROR(kLogTarget, "❌ Persistent keypair bytes invalid ({}), generating ephemeral replacement (will overwrite).",
                 key_pair.error());
    } else if (auto st = crypto::check_keypair_consistency(*key_pair, path); !st) {
      VLOG_ERROR(kLogTarget,
                 "❌ FATAL: Persistent keypair at {} failed self-consistency check: {}. Refusing to silently "
                 "regenerate (would destroy identity). Restore from backup or rebuild the file so the embedded pubkey "
                 "matches the secret.",
                 path, st.error());
      util::log::flush();
      std::_Exit(1);
    } else {
      return std::move(*key_pair);
    }
  }

  VLOG_INFO(kLogTarget, "🔑 Generating new persistent keypair for persistent node identity");
  KeyPair key_pair = crypto::ed25519_generate();
  if (auto st = crypto::save_keypair_file(path, key_pair); !st) {
    VLOG_ERROR(kLogTarget, "❌ Failed to write persistent validator keypair ({}). Continuing with in-memory key only.",
               st.error());
    return key_pair;
  }
  VLOG_INFO(kLogTarget, "🔑 Generated persistent keypair for validator: {}", util::base58_encode(key_pair.public_key));
  VLOG_INFO(kLogTarget, "🗂️ Persistent keypair saved to: {}", path);
  return key_pair;
}

void NodeIdentity::remember_key_file(const std::string& path, const KeyPair& key_pair) {
  std::lock_guard lock(key_file_mutex_);
  loaded_key_file_.emplace(path, key_pair);
}

Result<KeyPair> NodeIdentity::load_key_file_once(const std::string& path) {
  std::lock_guard lock(key_file_mutex_);
  if (loaded_key_file_ && loaded_key_file_->first == path) return loaded_key_file_->second;
  auto key_pair = crypto::load_keypair_file(path);
  if (key_pair) loaded_key_file_.emplace(path, *key_pair);
  return key_pair;
}

KeyPair NodeIdentity::load_identity_keypair() {
  {
    std::lock_guard lock(identity_mutex_);
    if (identity_keypair_) return *identity_keypair_;
  }
  if (auto path = configured_key_path()) {
    auto key_pair = load_key_file_once(*path);
    if (key_pair) {
      std::lock_guard lock(identity_mutex_);
      if (!identity_keypair_) identity_keypair_ = *key_pair;
      return std::move(*key_pair);
    }
    VLOG_WARN(kLogTarget, "⚠️ [IDENTITY] Failed to load identity keypair from {}: {}", *path, key_pair.error());
  }
  std::call_once(no_identity_warning_, [] {
    VLOG_WARN(kLogTarget, "[IDENTITY] No identity key configured; falling back to legacy node keypair");
  });
  return get_my_node_keypair();
}

// ---- process-wide ----

NodeIdentity& node_identity() {
  static NodeIdentity identity(CONFIG_CACHE);
  return identity;
}

KeyPair get_my_node_keypair() { return node_identity().get_my_node_keypair(); }
bool init_global_node_keypair(KeyPair key_pair) { return node_identity().init_global_node_keypair(std::move(key_pair)); }
KeyPair load_identity_keypair() { return node_identity().load_identity_keypair(); }
std::optional<KeyPair> load_validator_keypair_from_config() { return node_identity().load_validator_keypair_from_config(); }
KeyPair resolve_node_identity() { return node_identity().resolve_node_identity(); }

KeyPair clone_node_keypair(const KeyPair& key_pair) { return key_pair; }
KeyPair clone_node_keypair() { return get_my_node_keypair(); }

std::string node_pubkey_b58() {
  const KeyPair copy = clone_node_keypair();
  return util::base58_encode(copy.public_key);
}

// ---- genesis key pair ----

Result<std::optional<KeyPair>> read_genesis_keypair_file(const std::string& path) {
  std::error_code ec;
  if (!fs::exists(fs::status(path, ec))) {
    VLOG_ERROR(kLogTarget,
               "genesis_keypair.json missing at {}; generating ephemeral genesis keypair (NOT PERSISTED). This should "
               "be fixed for production.",
               path);
    return std::optional<KeyPair>{};
  }
  auto content = crypto::read_secret_file(path);
  if (!content) return Err(fmt::format("Cannot read {}: {}", path, content.error()));
  if (!is_valid_utf8(as_text(content->view()))) {
    return Err(fmt::format("Cannot read {}: stream did not contain valid UTF-8", path));
  }
  auto doc = json::parse_value(content->view());
  if (!doc) return Err(fmt::format("Invalid JSON in {}: {}", path, doc.error().to_string()));
  const auto it = doc->is_object() ? doc->find("keypair") : doc->end();
  if (!doc->is_object() || it == doc->end() || !it->is_array()) return Err("keypair field must be a JSON array");

  crypto::SecretBytes bytes(it->size());
  std::size_t n = 0;
  Status element_error;
  for (auto& e : *it) {
    if (element_error) {
      if (!e.is_number_unsigned()) {
        element_error = Err("Non-u64 in keypair");
      } else if (e.get<std::uint64_t>() > 255) {
        element_error = Err(fmt::format("keypair byte out of range: {}", e.get<std::uint64_t>()));
      } else {
        bytes.data()[n++] = static_cast<std::uint8_t>(e.get<std::uint64_t>());
      }
    }
    e = 0;  // the parsed numbers are secret too
  }
  if (!element_error) return Err(std::move(element_error.error()));
  if (n != crypto::kSerializedKeyPairLen) {
    VLOG_ERROR(kLogTarget,
               "Invalid 'keypair' length in genesis_keypair.json: expected 64 bytes, got {}. Using ephemeral in-memory "
               "genesis key (NOT PERSISTED)",
               n);
    return std::optional<KeyPair>{};
  }
  auto key_pair = stored_keypair(bytes.view());
  if (!key_pair) return Err(fmt::format("Invalid public bytes: {}", key_pair.error()));
  if (auto st = crypto::check_keypair_consistency(*key_pair, path); !st) return Err(std::move(st.error()));
  return std::optional<KeyPair>(std::move(*key_pair));
}

KeyPair load_genesis_keypair() {
  auto result = read_genesis_keypair_file(genesis_keypair_path());
  if (!result) util::fatal_error("Genesis Key", result.error(), 1);
  if (*result) return std::move(**result);
  return crypto::ed25519_generate();
}

Status ensure_keys_directory() {
  if (auto st = crypto::create_private_directory(key_directory()); !st) {
    return Err(fmt::format("Failed to create keys directory: {}", st.error()));
  }
  return {};
}

}  // namespace velta::node
