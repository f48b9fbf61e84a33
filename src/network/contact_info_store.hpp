#pragma once
// Signed contact records of peers: the latest accepted record of each key and when it was
// accepted. Entries exist only for keys that have a peer record, and go with it.

#include <cstdint>
#include <optional>
#include <string>

#include "network/gossip_message.hpp"
#include "util/sharded_map.hpp"

namespace velta::network {

class PeerManager;

inline constexpr std::uint64_t kContactMinSpacingMs = 5'000;

struct ContactInfoStore {
  // contact_infos: base58 key -> latest accepted record.
  util::ShardedMap<std::string, SignedContactInfo> contact_infos;
  // CONTACT_INFO_LAST_ACCEPTED: base58 key -> local wall-clock milliseconds of its last acceptance.
  util::ShardedMap<std::string, std::uint64_t> last_accepted;

  void forget(const std::string& key) {
    contact_infos.erase(key);
    last_accepted.erase(key);
  }
};

// Accepts a signed contact record of another node (not this node's own, a good signature, at
// least 5 s after the key's last acceptance by the local wall clock, newer than the record
// held) and folds its addresses into the peer's record, creating the record while the registry
// has room. The accepted record, or nothing.
std::optional<SignedContactInfo> upsert_contact_info(PeerManager& manager, SignedContactInfo info);

}  // namespace velta::network
