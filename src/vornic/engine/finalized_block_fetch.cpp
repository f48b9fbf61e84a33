#include "vornic/engine/finalized_block_fetch.hpp"

#include <mutex>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "sync/peer_probes.hpp"
#include "sync/sync_http_client.hpp"
#include "util/env.hpp"
#include "util/log.hpp"
#include "vornic/engine/bft_engine.hpp"
#include "vornic/engine/fork_reconcile.hpp"

namespace velta::vornic {
namespace {

constexpr const char* kFetchPeersVar = "VELTA_SYNC_HTTP_EXTRA_PEERS";

struct FetchInFlight {
  std::mutex mutex;
  std::set<std::uint64_t> slots;
};

FetchInFlight& fetch_in_flight() {
  static FetchInFlight cell;
  return cell;
}

// The slot's place among the fetches in flight, given back when the fetch's frame goes,
// whether the fetch ran, was cancelled or never started.
class FetchSlotRelease {
 public:
  explicit FetchSlotRelease(std::uint64_t slot) : slot_(slot) {}
  FetchSlotRelease(FetchSlotRelease&& other) noexcept : slot_(std::exchange(other.slot_, std::nullopt)) {}
  FetchSlotRelease& operator=(FetchSlotRelease&&) = delete;
  ~FetchSlotRelease() {
    if (!slot_) return;
    auto& cell = fetch_in_flight();
    std::lock_guard lock(cell.mutex);
    cell.slots.erase(*slot_);
  }
  std::uint64_t slot() const { return *slot_; }

 private:
  std::optional<std::uint64_t> slot_;
};

runtime::Task<void> fetch_and_release(FetchSlotRelease release) {
  co_await targeted_fetch_finalized_block(release.slot());
}

}  // namespace

std::vector<std::string> targeted_fetch_peers(std::string_view value) {
  std::vector<std::string> peers;
  std::size_t start = 0;
  while (start <= value.size()) {
    const auto comma = value.find(',', start);
    auto entry = sync::normalize_sync_peer_entry(
        value.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (entry) peers.push_back(std::move(entry->address));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return peers;
}

std::string targeted_fetch_url(std::string_view peer, std::uint64_t slot) {
  const std::uint64_t to = slot == UINT64_MAX ? slot : slot + 1;
  return fmt::format("http://{}/api/blocks_by_slot?from={}&to={}", peer, slot, to);
}

runtime::Task<void> targeted_fetch_finalized_block(std::uint64_t slot) {
  const std::optional<std::string> value = util::env_text(kFetchPeersVar);
  if (!value) co_return;
  const std::uint64_t to = slot == UINT64_MAX ? slot : slot + 1;
  auto client = sync::http_sync_client(TARGETED_FETCH_TIMEOUT);
  if (!client) co_return;
  for (const std::string& peer : targeted_fetch_peers(*value)) {
    auto attempt = sync::sync_http_get(*client, fmt::format("http://{}/api/blocks_by_slot?from={}&to={}", peer, slot, to));
    auto answered = co_await std::move(attempt);
    const bool ok = answered && answered->success();
    if (ok) {
      VLOG_INFO(kEngineLogTarget, "[FINALIZE→BFT] Targeted block fetch for missing slot {} from {} succeeded", slot, peer);
      request_manual_repair(fmt::format("finalize_bft_targeted_fetch_slot_{}", slot));
      co_return;
    }
    VLOG_DEBUG(kEngineLogTarget, "[FINALIZE→BFT] Targeted fetch for slot {} from {} failed, trying next peer", slot, peer);
  }
}

bool spawn_targeted_fetch(VornicBft& engine, std::uint64_t slot) {
  if (engine.tasks == nullptr) return false;
  {
    auto& cell = fetch_in_flight();
    std::lock_guard lock(cell.mutex);
    if (cell.slots.size() >= TARGETED_FETCH_MAX_IN_FLIGHT || !cell.slots.insert(slot).second) return false;
  }
  return spawn_engine_task(engine, fetch_and_release(FetchSlotRelease(slot)));
}

}  // namespace velta::vornic
