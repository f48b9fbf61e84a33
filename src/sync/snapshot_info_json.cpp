#include "sync/snapshot_info_json.hpp"

#include <nlohmann/json.hpp>

#include "json/fields.hpp"
#include "json/record.hpp"
#include "json/text_reader.hpp"
#include "json/value.hpp"
#include "json/value_reader.hpp"

namespace velta::sync {
namespace {

using json::Presence;
using json::Reader;

// Read-only table: the description is not written as JSON here.
const json::RecordTable<SnapshotInfo, 11> kSnapshotInfoTable{
    "SnapshotInfo",
    {{
        {"block_height", Presence::Required,
         [](Reader& r, SnapshotInfo& s) { return json::assign(s.block_height, json::read_u64(r)); }, nullptr},
        {"slot", Presence::Required,
         [](Reader& r, SnapshotInfo& s) { return json::assign(s.slot, json::read_u64(r)); }, nullptr},
        {"finalized_slot", Presence::Required,
         [](Reader& r, SnapshotInfo& s) { return json::assign(s.finalized_slot, json::read_u64(r)); }, nullptr},
        {"latest_block_hash", Presence::Required,
         [](Reader& r, SnapshotInfo& s) { return json::assign(s.latest_block_hash, json::read_text(r)); }, nullptr},
        {"account_count", Presence::Required,
         [](Reader& r, SnapshotInfo& s) { return json::assign(s.account_count, json::read_u64(r)); }, nullptr},
        {"total_supply", Presence::Required,
         [](Reader& r, SnapshotInfo& s) { return json::assign(s.total_supply, r.read_u128()); }, nullptr},
        {"snapshot_size_bytes", Presence::Required,
         [](Reader& r, SnapshotInfo& s) { return json::assign(s.snapshot_size_bytes, json::read_u64(r)); }, nullptr},
        {"created_at", Presence::Required,
         [](Reader& r, SnapshotInfo& s) { return json::assign(s.created_at, json::read_u64(r)); }, nullptr},
        {"creator_node_id", Presence::Required,
         [](Reader& r, SnapshotInfo& s) { return json::assign(s.creator_node_id, json::read_text(r)); }, nullptr},
        {"checksum", Presence::Required,
         [](Reader& r, SnapshotInfo& s) { return json::assign(s.checksum, json::read_text(r)); }, nullptr},
        {"format_version", Presence::Required,
         [](Reader& r, SnapshotInfo& s) { return json::assign(s.format_version, json::read_u32(r)); }, nullptr},
    }}};

}  // namespace

json::JResult<PeerSnapshotInfo> parse_snapshot_info(std::string_view document) {
  json::TextReader text(document);
  auto value = json::read_value(text);
  if (!value) return Err(std::move(value.error()));

  PeerSnapshotInfo out;
  if (value->is_object()) {
    if (auto it = value->find("world_state_digest"); it != value->end()) {
      if (it->is_string()) out.world_state_digest = it->get<std::string>();
      value->erase(it);
    }
  }

  json::ValueReader reader(*value);
  auto info = json::read_record(reader, kSnapshotInfoTable);
  if (!info) return Err(std::move(info.error()));
  out.info = std::move(*info);

  if (auto st = text.finish(); !st) return Err(std::move(st.error()));
  return out;
}

}  // namespace velta::sync
