#pragma once
// The runtime genesis hash: the hash of the canonical genesis block, computed once per
// process, compared with the built-in constant (a difference is only reported) and kept in
// a genesis-hash file in the node's consensus directory for operators and tools (written
// only after start-up accepted the data folder).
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

// The stored hash when the file holds exactly `expected` (surrounding white space ignored);
// otherwise nothing. A stale or malformed file is reported at warn level; an unreadable or
// missing one silently.
std::optional<std::string> read_genesis_hash_file(const std::string& path, std::string_view expected,
                                                  std::string_view label);

// Writes `hash` as the whole file, creating missing directories; failures are logged.
void persist_genesis_hash(const std::string& path, std::string_view hash);

// The runtime genesis hash and the file write it calls for: the current file when it does
// not hold the hash (taking over a matching legacy copy). `computed`: neither file held it.
struct RuntimeGenesisHash {
  std::string hash;
  std::optional<std::string> file_to_write;
  bool computed = false;
};

// Computes the genesis hash, warns when it differs from the built-in constant and reads
// "{consensus_dir}/genesis_hash.txt", then the legacy path. Writes nothing.
RuntimeGenesisHash plan_runtime_genesis_hash(const std::string& consensus_directory, const std::string& legacy_path);

// Carries out the planned write (nothing when the current file is up to date).
void write_planned_genesis_hash(const RuntimeGenesisHash& planned);

// plan_runtime_genesis_hash and its write in one step.
std::string resolve_runtime_genesis_hash(const std::string& consensus_directory, const std::string& legacy_path);

// The once-only initialiser: plan_runtime_genesis_hash with the consensus directory of the
// cached configuration (defaults when none is loaded) and the legacy path.
RuntimeGenesisHash check_canonical_genesis_hash();

// The runtime genesis hash; the first call computes it, concurrent first callers wait. It
// writes no file: a start that is refused later leaves the data folder as it was.
const std::string& runtime_genesis_hash();

// Keeps the genesis-hash file current once start-up has accepted the data folder (the write
// the first computation called for, made once).
void persist_runtime_genesis_hash();

// The runtime genesis hash when it has been computed; never computes it.
std::optional<std::string> runtime_genesis_hash_if_set();

}  // namespace velta::genesis
