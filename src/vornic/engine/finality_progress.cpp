#include "vornic/engine/finality_progress.hpp"

#include <algorithm>

namespace velta::vornic {

void FinalityProgress::record(std::uint64_t slot, TimePoint now) {
  std::lock_guard lock(mutex_);
  if (slot == slot_) return;
  slot_ = slot;
  moved_at_ = std::max(moved_at_, now);
}

FinalityProgress::Reading FinalityProgress::read(TimePoint now) const {
  std::lock_guard lock(mutex_);
  return Reading{slot_, std::max(now - moved_at_, std::chrono::nanoseconds::zero())};
}

FinalityProgress& finality_progress() {
  static FinalityProgress progress(util::monotonic_now());
  return progress;
}

}  // namespace velta::vornic
