#pragma once
// Production-loop counters kept apart from the metric cells: read by the production status reply,
// not written to the metrics document.
#include "metrics/metrics.hpp"

namespace velta::metrics {

// Slots the production loop passed over because a block for them was proposed already.
inline Cell& prod_already_proposed_skips() {
  static Cell cell;
  return cell;
}

}  // namespace velta::metrics
