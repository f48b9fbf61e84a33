#include "network/gossip_kinds.hpp"

#include "storage/chain_stand_ins.hpp"
#include "util/base58.hpp"

namespace velta::network {

std::uint64_t read_current_slot() { return storage::current_slot(); }

bool node_id_matches_key(std::string_view node_id, const std::array<std::uint8_t, 32>& public_key) {
  return util::base58_encode(ByteView(public_key.data(), public_key.size())) == node_id;
}

}  // namespace velta::network
