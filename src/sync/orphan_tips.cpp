#include "sync/orphan_tips.hpp"

#include <limits>
#include <map>
#include <mutex>
#include <optional>

#include "sync/history_source.hpp"
#include "sync/peer_probes.hpp"
#include "sync/sync_settings.hpp"
#include "util/clock.hpp"
#include "util/log.hpp"

namespace velta::sync {
namespace {

struct OrphanReport {
  std::optional<util::MonotonicClock::time_point> last_seen;
  std::uint32_t count = 0;
};

struct OrphanTipTracker {
  std::mutex mutex;
  std::map<std::string, std::map<std::string, OrphanReport>> tips;
};

OrphanTipTracker& orphan_tracker() {
  static OrphanTipTracker tracker;
  return tracker;
}

}  // namespace

void record_orphan_tip(const std::string& tip_hash, const std::string& peer) {
  const auto now = util::monotonic_now();
  auto& tracker = orphan_tracker();
  std::lock_guard lock(tracker.mutex);
  for (auto tip = tracker.tips.begin(); tip != tracker.tips.end();) {
    std::erase_if(tip->second, [&](const auto& entry) {
      return entry.second.last_seen && now - *entry.second.last_seen >= kOrphanReportRetention;
    });
    tip = tip->second.empty() ? tracker.tips.erase(tip) : std::next(tip);
  }
  OrphanReport& report = tracker.tips[tip_hash][peer];
  report.last_seen = now;
  if (report.count < std::numeric_limits<std::uint32_t>::max()) ++report.count;
}

void clear_orphan_tip(const std::string& tip_hash) {
  auto& tracker = orphan_tracker();
  std::lock_guard lock(tracker.mutex);
  tracker.tips.erase(tip_hash);
}

bool orphan_tip_flagged(const std::string& tip_hash) {
  if (tip_hash.empty()) return false;
  const auto now = util::monotonic_now();
  std::uint64_t recent_peers = 0;
  std::uint32_t recent_reports = 0;
  {
    auto& tracker = orphan_tracker();
    std::lock_guard lock(tracker.mutex);
    auto it = tracker.tips.find(tip_hash);
    if (it == tracker.tips.end()) return false;
    for (const auto& [peer, report] : it->second) {
      if (!report.last_seen || now - *report.last_seen >= kOrphanReportWindow) continue;
      ++recent_peers;
      const std::uint64_t sum = std::uint64_t{recent_reports} + report.count;
      recent_reports = static_cast<std::uint32_t>(std::min<std::uint64_t>(sum, std::numeric_limits<std::uint32_t>::max()));
    }
  }
  if (recent_peers >= orphan_minority_peers()) return true;
  return recent_reports >= orphan_minority_repeats();
}

void reset_orphan_tips() {
  auto& tracker = orphan_tracker();
  std::lock_guard lock(tracker.mutex);
  tracker.tips.clear();
}

std::uint64_t rollback_index_for_ancestor(const std::deque<blockchain::Block>& chain, std::uint64_t ancestor_index,
                                          std::string_view ancestor_hash, std::string_view tag) {
  if (ancestor_index == 0 || ancestor_hash.empty() || chain.empty()) return ancestor_index;
  for (const auto& block : chain) {
    if (block.index != ancestor_index || block.hash == ancestor_hash) continue;
    const std::uint64_t result = ancestor_index - 1;
    VLOG_WARN(kSyncLogTarget,
              "⚠️ [{}] Local index {} contains a non-ancestor hash; rolling back to {} so canonical ancestor {} can be "
              "replayed",
              tag, ancestor_index, result, short_id(ancestor_hash));
    return result;
  }
  return ancestor_index;
}

}  // namespace velta::sync
