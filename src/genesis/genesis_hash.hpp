#pragma once
// The runtime genesis hash: the hash of the canonical genesis block, computed once per
// process, compared with the built-in constant (a difference is only reported) and kept in
// a genesis-hash file in the node's consensus directory for operators and tools.
#include <optional>
#include <string>
#include <string_view>

namespace velta::node {
struct NodeConfig;
}

namespace velta::genesis {

inline constexpr std::string_view kGenesisHashFileName = "genesis_hash.txt";
inline constexpr std::string_view kLegacyGenesisHashPath = "config/genesis_hash.txt";
inline constexpr std::string_view kLegacyGenesisHashLabel = "legacy config/genesis_hash.txt";

// "{data_dir}/consensus": the configured data_dir, else "./data/validator_{node_id}" with
// "default" for a missing node id. (Stand-in for the slot driver's consensus_dir.)
std::string consensus_dir(const node::NodeConfig& config);

// The stored hash when the file holds exactly `expected` (surrounding white space ignored);
// otherwise nothing. A stale or malformed file is reported at warn level; an unreadable or
// missing one silently.
std::optional<std::string> read_genesis_hash_file(const std::string& path, std::string_view expected,
                                                  std::string_view label);

// Writes `hash` as the whole file, creating missing directories; failures are logged.
void persist_genesis_hash(const std::string& path, std::string_view hash);

// One run of the once-only initialiser with explicit locations: computes the genesis hash,
// warns when it differs from the built-in constant, and keeps the file at
// "{consensus_dir}/genesis_hash.txt" current (taking over a matching legacy copy).
std::string resolve_runtime_genesis_hash(const std::string& consensus_directory, const std::string& legacy_path);

// The once-only initialiser: resolve_runtime_genesis_hash with the consensus directory of
// the cached configuration (defaults when none is loaded) and the legacy path.
std::string check_canonical_genesis_hash();

// The runtime genesis hash; the first call computes it, concurrent first callers wait.
const std::string& runtime_genesis_hash();

// The runtime genesis hash when it has been computed; never computes it.
std::optional<std::string> runtime_genesis_hash_if_set();

}  // namespace velta::genesis
