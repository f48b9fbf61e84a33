#include "tx_fabric/conflict.hpp"

#include <string>
#include <unordered_set>

#include "util/log.hpp"

namespace velta::tx_fabric {
namespace {

struct ConflictWorkingSets {
  std::unordered_set<std::string> written;   // W
  std::unordered_set<std::string> accessed;  // A: read or written
};

bool conflicts_with(const AccountAccess& a, const ConflictWorkingSets& g) {
  for (const auto& w : a.writes) {
    if (g.accessed.contains(w)) return true;
  }
  for (const auto& r : a.reads) {
    if (g.written.contains(r)) return true;
  }
  return false;
}

void conflict_join(ConflictWorkingSets& g, const AccountAccess& a) {
  for (const auto& w : a.writes) {
    g.written.insert(w);
    g.accessed.insert(w);
  }
  for (const auto& r : a.reads) g.accessed.insert(r);
}

}  // namespace

std::vector<ConflictGroup> build_conflict_sets(std::vector<FabricEntry> entries) {
  std::vector<ConflictGroup> groups;
  std::vector<ConflictWorkingSets> sets;
  std::size_t total = 0;
  for (auto& e : entries) {
    std::size_t g = 0;
    while (g < groups.size() && conflicts_with(e.access, sets[g])) ++g;
    if (g == groups.size()) {
      groups.push_back(ConflictGroup{{}, g});
      sets.emplace_back();
    }
    conflict_join(sets[g], e.access);
    groups[g].txs.push_back(std::move(e.tx));
    ++total;
  }
  if (total > 0) {
    VLOG_DEBUG("velta_blockchain::tx_fabric", "[GROUP_BY_CONFLICT] Returning {} groups with {} total TXs",
               groups.size(), total);
  }
  return groups;
}

}  // namespace velta::tx_fabric
