#include "network/broadcast_dedupe.hpp"

#include "util/env.hpp"

namespace velta::network {
namespace {

std::uint64_t dedupe_whole_ms(runtime::Clock::duration age) {
  if (age.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(age).count());
}

}  // namespace

std::uint64_t parse_dedupe_window_ms(const std::optional<std::string>& text) {
  if (!text) return kDefaultDedupeWindowMs;
  return util::parse_unsigned_u64(*text).value_or(kDefaultDedupeWindowMs);
}

std::uint64_t dedupe_window_ms() { return parse_dedupe_window_ms(util::env_text("GOSSIP_DEDUPE_TTL_MS")); }

std::optional<std::uint64_t> BroadcastDedupe::check_and_record(const Hash32& digest, runtime::Clock::time_point now,
                                                               std::uint64_t window_ms) {
  if (auto last = entries_.get(digest)) {
    const std::uint64_t age = dedupe_whole_ms(now - *last);
    if (age <= window_ms) return age;
  }
  entries_.insert_or_assign(digest, now);
  return std::nullopt;
}

void BroadcastDedupe::prune(runtime::Clock::time_point now, std::uint64_t window_ms) {
  if (entries_.size() <= kDedupePruneAbove) return;
  constexpr std::uint64_t kLongestWindowMs = 1ULL << 40;  // beyond it nothing ever ages out
  if (window_ms >= kLongestWindowMs) return;
  const auto window = std::chrono::duration_cast<runtime::Clock::duration>(
      std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(window_ms)));
  entries_.retain([&](const Hash32&, const runtime::Clock::time_point& at) { return !(now - at > window); });
}

void BroadcastDedupe::forget(const Hash32& digest) { entries_.erase(digest); }

bool BroadcastDedupe::contains(const Hash32& digest) const { return entries_.contains(digest); }

BroadcastDedupe& GOSSIP_DEDUPE_CACHE() {
  static BroadcastDedupe cache;
  return cache;
}

}  // namespace velta::network
