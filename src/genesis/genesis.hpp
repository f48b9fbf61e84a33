#pragma once
// Genesis configuration and manifest.
//
// A network's genesis is two JSON documents: the validator configuration (genesis.json) and
// the account manifest (genesis_accounts.json). They reduce to a GenesisManifest whose
// commitment is BLAKE3 over the domain tag and the canonical form of each document. The
// program carries its network's documents; genesis files on disk must commit to the same
// value or they are refused.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "util/result.hpp"

namespace velta::genesis {

// Tag that opens the manifest commitment input: names the manifest format and its version.
inline constexpr std::string_view kManifestDomainTag = "VELTA_GENESIS_MANIFEST_V1";
static_assert(kManifestDomainTag.size() == 25);


// Normalised genesis validator: base58 Ed25519 key, stake and liquid balance in tessel.
struct GenesisValidator {
  std::string pubkey;
  std::uint64_t stake = 0;
  std::uint64_t balance = 0;

  bool operator==(const GenesisValidator&) const = default;
};

// One row of the account manifest.
struct GenesisAccount {
  std::string name;
  std::string public_key;
  std::uint64_t balance = 0;
  std::optional<std::string> account_type;  // absent or "balance", "vote", "stake"
  std::optional<std::string> validator_identity;
  std::optional<std::uint64_t> activated_epoch;
  std::optional<std::uint64_t> deactivation_epoch;
  std::optional<std::uint8_t> commission;
  std::optional<std::uint64_t> last_vote_slot;
  std::optional<std::string> storage_string;

  bool operator==(const GenesisAccount&) const = default;
};

struct GenesisManifest {
  std::vector<GenesisValidator> validators;  // document order
  std::vector<GenesisAccount> accounts;      // document order
  std::string commitment;                    // 64 lowercase hex digits

  bool operator==(const GenesisManifest&) const = default;
};

// Values a bare-key validator entry (and a Full entry without balance) takes.
inline constexpr std::uint64_t kDefaultValidatorBalance = 1'000'000'000;
inline constexpr std::uint64_t kDefaultValidatorStake = 100'000'000'000;

inline constexpr std::string_view kGenesisConfigLabel = "genesis validator config";
inline constexpr std::string_view kGenesisAccountsLabel = "genesis account config";

inline constexpr const char* kGenesisPathVar = "VELTA_GENESIS_PATH";
inline constexpr const char* kGenesisAccountsPathVar = "VELTA_GENESIS_ACCOUNTS_PATH";
inline constexpr std::string_view kGenesisConfigDefaultPath = "config/genesis.json";
inline constexpr std::string_view kGenesisAccountsDefaultPath = "config/genesis_accounts.json";

// Parses, normalises and validates the two documents and computes their commitment.
Result<GenesisManifest> parse_genesis_config(std::string_view config_json, std::string_view accounts_json);

// The canonical JSON text of a document: members sorted by key bytes, no whitespace.
Result<std::string> canonicalize_manifest_document(std::string_view document, std::string_view label);

// Appends the canonical text of `value` to `out`.
Status write_canonical_json(const nlohmann::json& value, std::string& out);

// BLAKE3 over the domain tag, then each canonical text preceded by its length (8 bytes
// little-endian); 64 lowercase hex digits.
std::string manifest_commitment(std::string_view canonical_config, std::string_view canonical_accounts);

// The manifest of the program's built-in documents, built once on first use (or the one a
// test installed with ScopedTestGenesis). Invalid built-in documents end the process.
std::shared_ptr<const GenesisManifest> embedded_genesis_manifest();

// The commitment genesis files and databases must carry.
std::string required_manifest_commitment();

struct LocatedFile {
  std::string path;
  std::string text;
};

// Finds a genesis file: the override variable's value when set and not empty, then
// `default_path` under the working directory, then under the executable's directory. The
// first existing regular file is read whole as UTF-8.
Result<LocatedFile> locate_genesis_manifest_file(const char* override_var, std::string_view default_path);
// The same search under the name the genesis loader knows it by.
inline Result<LocatedFile> read_runtime_genesis_file(const char* override_var, std::string_view default_path) {
  return locate_genesis_manifest_file(override_var, default_path);
}

// Reads both genesis files anew, parses them and requires the built-in commitment.
Result<GenesisManifest> load_genesis_manifest();

// Test-only hook: while alive, the process's built-in genesis is the one built from the
// given documents (embedded manifest, required commitment, canonical genesis block and
// hash). Nesting restores the previous genesis on destruction. Not for production code;
// install it before starting threads that read the genesis.
class ScopedTestGenesis {
 public:
  ScopedTestGenesis(std::string config_json, std::string accounts_json);
  ~ScopedTestGenesis();
  ScopedTestGenesis(const ScopedTestGenesis&) = delete;
  ScopedTestGenesis& operator=(const ScopedTestGenesis&) = delete;

  // Whether the documents parsed; when not, nothing was installed.
  bool ok() const { return status_.has_value(); }
  const Status& status() const { return status_; }

 private:
  Status status_;
  std::shared_ptr<const GenesisManifest> previous_;
  bool installed_ = false;
};

// Whether a ScopedTestGenesis is in force.
bool test_genesis_installed();

}  // namespace velta::genesis
