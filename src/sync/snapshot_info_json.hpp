#pragma once
// Reader of a peer's snapshot description (its `/snapshot/info` answer): the SnapshotInfo
// record and, beside it, the peer's world-state digest when the document carries one.
//
// The whole document is first read into a generic value (at most 127 open arrays and
// objects, unknown values included; a repeated key keeps its later value; integers above
// 2^64-1 become floating point and so are refused for every integer member, total_supply
// included). A top-level `world_state_digest` is taken out: a string is the digest, any
// other value gives none. The rest is read as SnapshotInfo, an object or an array of its 11
// members (every one required; more than 11 elements is "invalid length {}, expected fewer
// elements in array"). Only white space may follow the document.
#include <optional>
#include <string>
#include <string_view>

#include "json/error.hpp"
#include "sync/snapshot_payload.hpp"

namespace velta::sync {

struct PeerSnapshotInfo {
  SnapshotInfo info;
  std::optional<std::string> world_state_digest;

  bool operator==(const PeerSnapshotInfo&) const = default;
};

json::JResult<PeerSnapshotInfo> parse_snapshot_info(std::string_view document);

}  // namespace velta::sync
