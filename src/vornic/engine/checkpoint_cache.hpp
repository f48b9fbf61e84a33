#pragma once
// The last published finalized checkpoint, kept beside the database in
// "{consensus_dir}/finalized_checkpoint.json": pretty JSON (two spaces) with the keys slot,
// hash, block_height, source in that order and no trailing newline. Replaced atomically
// (a temporary file beside it, synced, renamed).
#include <cstdint>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace velta::node {
struct NodeConfig;
}

namespace velta::vornic {

inline constexpr std::string_view kCheckpointCacheFileName = "finalized_checkpoint.json";

struct RecoveryCheckpoint {
  std::uint64_t slot = 0;
  std::string hash;
  std::uint64_t block_height = 0;
  std::string source;
  bool operator==(const RecoveryCheckpoint&) const = default;
};

// "{consensus_dir}/finalized_checkpoint.json" for the configuration.
std::string finalized_checkpoint_path(const node::NodeConfig& config);

// The file's text.
std::string encode_recovery_checkpoint(const RecoveryCheckpoint& checkpoint);
// All four fields required, any order, a repeated field refused.
Result<RecoveryCheckpoint> decode_recovery_checkpoint(std::string_view text);

// Writes the file for the loaded configuration (the built-in default before one is loaded),
// creating its directory. Errors: "failed to create checkpoint dir: {}", "failed to serialize
// checkpoint cache: {}", "failed to write checkpoint cache {}: {}". Logs nothing.
Status write_finalized_checkpoint_cache(const RecoveryCheckpoint& checkpoint);
Status write_finalized_checkpoint_cache(const node::NodeConfig& config, const RecoveryCheckpoint& checkpoint);
// store_finalized_checkpoint_file is the same writer.
inline Status store_finalized_checkpoint_file(const RecoveryCheckpoint& checkpoint) {
  return write_finalized_checkpoint_cache(checkpoint);
}

}  // namespace velta::vornic
