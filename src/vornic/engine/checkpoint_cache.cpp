#include "vornic/engine/checkpoint_cache.hpp"

#include <filesystem>

#include <nlohmann/json.hpp>

#include "crypto/keypair_file.hpp"
#include "sync/slot_clock.hpp"
#include "json/fields.hpp"
#include "json/record.hpp"
#include "json/text_reader.hpp"
#include "node/config_cache.hpp"

namespace velta::vornic {
namespace {

using json::Presence;

template <std::uint64_t RecoveryCheckpoint::*M>
json::Field<RecoveryCheckpoint> checkpoint_u64_field(std::string_view name) {
  return {name, Presence::Required,
          [](json::Reader& r, RecoveryCheckpoint& c) { return json::assign(c.*M, json::read_u64(r)); },
          [](json::Writer& w, const RecoveryCheckpoint& c) { w.u64(c.*M); }};
}

template <std::string RecoveryCheckpoint::*M>
json::Field<RecoveryCheckpoint> checkpoint_text_field(std::string_view name) {
  return {name, Presence::Required,
          [](json::Reader& r, RecoveryCheckpoint& c) { return json::assign(c.*M, json::read_text(r)); },
          [](json::Writer& w, const RecoveryCheckpoint& c) { w.string(c.*M); }};
}

const json::RecordTable<RecoveryCheckpoint, 4> kRecoveryCheckpointTable{
    "RecoveryCheckpoint",
    {{
        checkpoint_u64_field<&RecoveryCheckpoint::slot>("slot"),
        checkpoint_text_field<&RecoveryCheckpoint::hash>("hash"),
        checkpoint_u64_field<&RecoveryCheckpoint::block_height>("block_height"),
        checkpoint_text_field<&RecoveryCheckpoint::source>("source"),
    }}};

}  // namespace

std::string finalized_checkpoint_path(const node::NodeConfig& config) {
  return sync::consensus_dir(config) + "/" + std::string(kCheckpointCacheFileName);
}

std::string encode_recovery_checkpoint(const RecoveryCheckpoint& checkpoint) {
  nlohmann::ordered_json value;
  value["slot"] = checkpoint.slot;
  value["hash"] = checkpoint.hash;
  value["block_height"] = checkpoint.block_height;
  value["source"] = checkpoint.source;
  return value.dump(2);
}

Result<RecoveryCheckpoint> decode_recovery_checkpoint(std::string_view text) {
  auto decoded =
      json::read_whole_text(text, [](json::Reader& r) { return json::read_record(r, kRecoveryCheckpointTable); });
  if (!decoded) return Err(decoded.error().to_string());
  return std::move(*decoded);
}

Status write_finalized_checkpoint_cache(const node::NodeConfig& config, const RecoveryCheckpoint& checkpoint) {
  const std::filesystem::path path = finalized_checkpoint_path(config);
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return Err(fmt::format("failed to create checkpoint dir: {}", ec.message()));
  std::string text;
  try {
    text = encode_recovery_checkpoint(checkpoint);
  } catch (const std::exception& e) {
    return Err(fmt::format("failed to serialize checkpoint cache: {}", e.what()));
  }
  const ByteView bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  if (auto st = crypto::write_private_file(path.string(), bytes); !st) {
    return Err(fmt::format("failed to write checkpoint cache {}: {}", path.string(), st.error()));
  }
  return {};
}

Status write_finalized_checkpoint_cache(const RecoveryCheckpoint& checkpoint) {
  return write_finalized_checkpoint_cache(node::config_or_default(), checkpoint);
}

}  // namespace velta::vornic
