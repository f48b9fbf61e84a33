#pragma once
// Conflict sets: drained transactions split greedily, in drain order, into groups whose
// members can run side by side. A transaction joins the first group none of whose keys it
// writes after a read or write, or reads after a write.
#include <cstddef>
#include <vector>

#include "transaction/transaction.hpp"
#include "tx_fabric/fabric_types.hpp"

namespace velta::tx_fabric {

struct ConflictGroup {
  std::vector<transaction::Transaction> txs;
  std::size_t index = 0;
};

std::vector<ConflictGroup> build_conflict_sets(std::vector<FabricEntry> entries);

}  // namespace velta::tx_fabric
