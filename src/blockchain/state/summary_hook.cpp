#include "blockchain/state/summary_hook.hpp"

#include "util/set_once.hpp"

namespace velta::blockchain {
namespace {
util::SetOnce<ChainSummaryObserver>& summary_observer_cell() {
  static util::SetOnce<ChainSummaryObserver> cell{"chain summary observer"};
  return cell;
}
}  // namespace

bool set_chain_summary_observer(ChainSummaryObserver observer) {
  return summary_observer_cell().set(std::move(observer));
}

void notify_chain_summary_published(std::uint64_t height) {
  if (const ChainSummaryObserver* observer = summary_observer_cell().get(); observer != nullptr && *observer) {
    (*observer)(height);
  }
}

}  // namespace velta::blockchain
