#include "network/gossip_kinds.hpp"

#include "storage/chain_stand_ins.hpp"

namespace velta::network {

std::uint64_t read_current_slot() { return storage::current_slot(); }

}  // namespace velta::network
