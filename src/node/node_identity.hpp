#pragma once
// Who this node is: the process-wide node key pair, the identity key pair named by the
// configuration, the legacy fallback key file, the genesis key pair, and the key directory.
//
// The node key pair is set once: either by init_global_node_keypair (the configuration
// loader installs the configured validator key) or, when a reader comes first, by the lazy
// initialiser: the configured validator key pair, else the one named by the configuration
// file on disk, else the legacy fallback file (read, or generated and saved). It never
// changes afterwards. Readers receive copies, so no lock is held while signing.
//
// Key directory: VALIDATOR_KEY_DIR (read at each use), default "data/keys"; start-up points
// it at "data/keys" under the working directory before the configuration is loaded.

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "crypto/keypair_file.hpp"
#include "node/config.hpp"
#include "util/result.hpp"
#include "util/set_once.hpp"

namespace velta::node {

using crypto::KeyPair;

inline constexpr const char* kKeyDirVar = "VALIDATOR_KEY_DIR";
inline constexpr std::string_view kDefaultKeyDir = "data/keys";
inline constexpr std::string_view kFallbackKeyFileName = "fallback_node_keypair.bin";
inline constexpr std::string_view kGenesisKeyFileName = "genesis_keypair.json";

// VALIDATOR_KEY_DIR, or "data/keys".
std::string key_directory();
// "<key directory>/fallback_node_keypair.bin".
std::string fallback_keypair_path();
// genesis_keypair.json joined onto the key directory.
std::string genesis_keypair_path();

class NodeIdentity {
 public:
  // `config` is the cell of the loaded configuration (CONFIG_CACHE in the process).
  explicit NodeIdentity(const util::SetOnce<NodeConfig>& config) : config_(config) {}
  NodeIdentity(const NodeIdentity&) = delete;
  NodeIdentity& operator=(const NodeIdentity&) = delete;

  // A copy of the node key pair; runs the lazy initialiser first when none is installed.
  // Concurrent first readers wait for the one initialiser and all see its result.
  KeyPair get_my_node_keypair();

  // Installs `key_pair` when no node key pair is set yet. Otherwise keeps the installed one,
  // logs a warning and returns false.
  bool init_global_node_keypair(KeyPair key_pair);

  // Records a key pair read from `path`, so a later load of the same file reuses it.
  void remember_key_file(const std::string& path, const KeyPair& key_pair);

  bool has_node_keypair() const noexcept { return node_ready_.load(std::memory_order_acquire); }

  // The configured identity key pair, remembered once it has loaded; without one (or while it
  // fails to load) the node key pair, with a one-time warning.
  KeyPair load_identity_keypair();

  // The configured validator key pair, else the one named by the configuration file on disk.
  std::optional<KeyPair> load_validator_keypair_from_config();

  // The configured validator key pair, else the legacy fallback key pair. A fallback file that
  // cannot be read or decrypted is left untouched and an in-memory key pair is used for this
  // run; one whose halves do not belong together ends the process (exit status 1).
  KeyPair resolve_node_identity();

 private:
  KeyPair lazy_init_node_keypair();
  std::optional<std::string> configured_key_path() const;
  // Reads a key file once per path: the node and identity key pairs usually name the same file.
  Result<KeyPair> load_key_file_once(const std::string& path);

  const util::SetOnce<NodeConfig>& config_;

  std::mutex node_mutex_;
  std::atomic<bool> node_ready_{false};
  std::optional<KeyPair> node_keypair_;

  std::mutex key_file_mutex_;
  std::optional<std::pair<std::string, KeyPair>> loaded_key_file_;

  std::mutex identity_mutex_;
  std::optional<KeyPair> identity_keypair_;
  std::once_flag no_identity_warning_;
};

// The process-wide identity over CONFIG_CACHE, and its operations under their usual names.
NodeIdentity& node_identity();
KeyPair get_my_node_keypair();
bool init_global_node_keypair(KeyPair key_pair);
KeyPair load_identity_keypair();
std::optional<KeyPair> load_validator_keypair_from_config();
KeyPair resolve_node_identity();

// A copy of a key pair, and a copy of the process-wide node key pair.
KeyPair clone_node_keypair(const KeyPair& key_pair);
KeyPair clone_node_keypair();

// The node's public key as base58 text, from a copy of the node key pair (the copy's secret
// half is wiped when it goes). Loads the key pair on first use.
std::string node_pubkey_b58();

// Reading genesis_keypair.json: the key pair; nothing when the file is missing or its
// "keypair" array does not have 64 elements (both logged at error level; the caller then
// uses an ephemeral key pair); an error text for a file that cannot be read, is not JSON,
// has no "keypair" array, holds an element that is not an integer 0..255, a public half
// that is not a point, or a public half that does not belong to the secret.
Result<std::optional<KeyPair>> read_genesis_keypair_file(const std::string& path);

// The genesis key pair from the key directory; an ephemeral one (never written) when the
// file is missing or wrongly sized. A file that cannot be used otherwise ends the process
// through the fatal-exit path ("Genesis Key", exit code 1).
KeyPair load_genesis_keypair();

// Creates the key directory (0700, missing ancestors included) unless something exists at
// its path. Error: "Failed to create keys directory: {}".
Status ensure_keys_directory();

}  // namespace velta::node
