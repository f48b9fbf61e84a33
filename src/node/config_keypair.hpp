#pragma once
// The key pair named by the configuration's `identity.keypair_path`: resolving the path,
// loading it with logging, and finding it from the configuration file on disk before the
// loaded configuration is cached. Failures show only in the logs and an empty result.

#include <optional>
#include <string>
#include <string_view>

#include "crypto/keypair_file.hpp"
#include "node/config.hpp"

namespace velta::node {

using crypto::KeyPair;

// The configuration files looked at before the cache is filled, relative to the current
// directory, in order.
inline constexpr const char* kEarlyConfigCandidates[] = {"config.json", "config/config.json"};

// `path` unchanged when something exists there; a relative path joined to the current
// directory when that exists; otherwise nothing.
std::optional<std::string> resolve_key_path(std::string_view path);

// The configured key pair (load_keypair_file); nothing when no key path is configured
// (silently), the path does not resolve, or the file does not load.
std::optional<KeyPair> load_config_keypair(const NodeConfig& config);

// The configured key pair of the first candidate file that reads strictly and names a key
// file that loads.
std::optional<KeyPair> resolve_identity_keypair_early();

// The first 8 characters of the base58 public key, as log lines show a key.
std::string short_key_id(const KeyPair& key_pair);

}  // namespace velta::node
