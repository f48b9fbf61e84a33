#include "tx_fabric/leader_forward.hpp"

#include <algorithm>
#include <cstring>
#include <numeric>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "codec/compact.hpp"
#include "runtime/timer.hpp"
#include "util/base58.hpp"
#include "util/env.hpp"
#include "util/hex.hpp"
#include "util/log.hpp"

namespace velta::tx_fabric {
namespace {

using transaction::Transaction;
using SteadyTime = std::chrono::steady_clock::time_point;

constexpr std::string_view kLeaderForwardLog = "velta_blockchain::leader_forward";
constexpr std::size_t kLeaderForwardTasks = 65'536;

std::string hash_key(const Hash32& h) { return std::string(reinterpret_cast<const char*>(h.data()), h.size()); }

u128 leader_forward_now_ns() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return ns < 0 ? 0 : static_cast<u128>(ns);
}

struct EngineSlot {
  std::mutex mutex;
  std::shared_ptr<LeaderForward> engine;
};
EngineSlot& engine_slot() {
  static EngineSlot slot;
  return slot;
}

runtime::Task<void> leader_forward_quic(LeaderForwardLinks links, std::string leader, Bytes frame) {
  const std::string shown = leader.substr(0, 8);
  if (!links.send_uni) co_return;
  auto sending = links.send_uni(leader, std::move(frame), kForwardOpenLimit, std::nullopt);
  const bool sent = co_await std::move(sending);
  if (sent) {
    VLOG_TRACE(kLeaderForwardLog, "[LEADER_FWD] Forwarded tx via QUIC to remote leader {}", shown);
  } else {
    VLOG_TRACE(kLeaderForwardLog, "[LEADER_FWD] No QUIC connection to leader {}", shown);
  }
}

}  // namespace

std::size_t SeenRing::HashOf::operator()(const Hash32& h) const noexcept {
  std::size_t v = 0;
  std::memcpy(&v, h.data() + 8, sizeof v);
  return v;
}

bool SeenRing::insert(const Hash32& hash) {
  if (set_.contains(hash)) return false;
  if (ring_.size() < kSeenRingCapacity) {
    ring_.push_back(hash);
  } else {
    set_.erase(ring_[next_]);
    ring_[next_] = hash;
  }
  set_.insert(hash);
  next_ = (next_ + 1) % kSeenRingCapacity;
  return true;
}

bool ForwardedSet::mark(const Hash32& hash) {
  Shard& shard = shards_[hash[0] & 0x3F];
  std::lock_guard lock(shard.mutex);
  if (!shard.ring) shard.ring = std::make_unique<SeenRing>();
  if (shard.ring->insert(hash)) return true;
  duplicate_hits_.fetch_add(1);
  return false;
}

bool slot_queue_push(SlotQueue& queue, PreValidatedTx record) {
  if (queue.count >= kSlotQueueCapacity) return false;
  queue.total_fee += record.fee;
  queue.count += 1;
  queue.queues[static_cast<std::size_t>(record.priority)].push_back(std::move(record));
  return true;
}

std::vector<Hash32> upcoming_leaders(const LeaderSchedule& schedule, std::uint64_t first) {
  std::vector<Hash32> out;
  for (auto it = schedule.lower_bound(first); it != schedule.end() && out.size() < kMaxUpcomingLeaders; ++it) {
    if (std::find(out.begin(), out.end(), it->second) == out.end()) out.push_back(it->second);
  }
  return out;
}

std::chrono::milliseconds leader_batch_forward_timeout(const std::optional<std::string>& text) {
  std::uint64_t ms = 1000;
  if (text) ms = util::parse_unsigned_u64(*text).value_or(1000);
  return std::chrono::milliseconds(std::clamp<std::uint64_t>(ms, 100, 10'000));
}

Bytes encode_forward_frame(const PreValidatedTx& record) {
  Bytes frame(kForwardFramePrefix.begin(), kForwardFramePrefix.end());
  if (auto body = codec::compact_encode(record)) frame.insert(frame.end(), body->begin(), body->end());
  return frame;
}

LeaderForward::LeaderForward(Hash32 identity, boost::asio::any_io_executor executor, LeaderForwardLinks links)
    : identity_(identity), links_(std::move(links)), tasks_(std::move(executor), kLeaderForwardTasks) {}

void LeaderForward::store_slot(std::uint64_t slot) {
  const std::uint64_t previous = current_slot_.exchange(slot);
  if (previous < slot) on_slot(slot);
}

void LeaderForward::update_schedule(LeaderSchedule schedule) {
  std::unique_lock lock(schedule_mutex_);
  schedule_ = std::move(schedule);
  auto it = schedule_.find(current_slot_.load());
  is_leader_.store(it != schedule_.end() && it->second == identity_);
}

void LeaderForward::on_slot(std::uint64_t slot) {
  bool leads = false;
  {
    std::shared_lock lock(schedule_mutex_);
    auto it = schedule_.find(slot);
    leads = it != schedule_.end() && it->second == identity_;
  }
  is_leader_.store(leads);
  const std::uint64_t bound = slot < kSlotQueueKeep ? 0 : slot - kSlotQueueKeep;
  {
    std::lock_guard lock(slot_queues_mutex_);
    if (leads && !slot_queues_.contains(slot)) {
      SlotQueue q;
      q.slot = slot;
      q.created_at = std::chrono::steady_clock::now();
      slot_queues_.emplace(slot, std::move(q));
    }
    std::erase_if(slot_queues_, [bound](const auto& e) { return e.first < bound; });
  }
  const SteadyTime now = std::chrono::steady_clock::now();
  std::lock_guard lock(forwarded_at_mutex_);
  std::erase_if(forwarded_at_, [now](const auto& e) { return now - e.second >= kForwardedAtMaxAge; });
}

std::optional<LeaderSchedule> LeaderForward::schedule_snapshot() const {
  std::shared_lock lock(schedule_mutex_, std::try_to_lock);
  if (!lock.owns_lock()) return std::nullopt;
  return schedule_;
}

void LeaderForward::hold_locked(PreValidatedTx record) {
  std::lock_guard queues(slot_queues_mutex_);
  auto it = slot_queues_.find(record.target_slot);
  if (it == slot_queues_.end()) {
    SlotQueue q;
    q.slot = record.target_slot;
    q.created_at = std::chrono::steady_clock::now();
    it = slot_queues_.emplace(record.target_slot, std::move(q)).first;
  }
  const bool held = slot_queue_push(it->second, std::move(record));
  std::lock_guard stats(stats_mutex_);
  if (held) {
    ++stats_.queued;
  } else {
    ++stats_.queue_overflow;
  }
}

void LeaderForward::hold_for_slot(PreValidatedTx record) {
  if (!mark_forwarded(record.tx_hash)) return;
  hold_locked(std::move(record));
}

runtime::Task<void> LeaderForward::leader_forward_handoff(PreValidatedTx record) {
  hold_for_slot(std::move(record));
  co_return;
}

void LeaderForward::note_forwarded(const Hash32& hash) {
  const SteadyTime now = std::chrono::steady_clock::now();
  std::lock_guard lock(forwarded_at_mutex_);
  if (forwarded_at_.size() >= kForwardedAtLimit) {
    std::erase_if(forwarded_at_, [now](const auto& e) { return now - e.second >= kForwardedAtMaxAge; });
  }
  if (forwarded_at_.size() < kForwardedAtLimit) forwarded_at_[hash_key(hash)] = now;
}

Result<std::size_t> LeaderForward::forward(PreValidatedTx record) {
  if (!mark_forwarded(record.tx_hash)) {
    std::lock_guard lock(stats_mutex_);
    ++stats_.duplicates;
    return Err(std::string("Duplicate transaction"));
  }
  record.priority = forward_priority_for_fee(record.fee);
  const u128 now = leader_forward_now_ns();
  record.received_at_ns = now;
  record.validated_at_ns = now;
  record.target_slot = current_slot_.load() + 1;
  record.forwarder = identity_;
  record.signature_verified = true;
  std::vector<Hash32> leaders;
  {
    std::shared_lock lock(schedule_mutex_);
    leaders = upcoming_leaders(schedule_, current_slot_.load());
  }
  const Hash32 hash = record.tx_hash;
  const ForwardPriority priority = record.priority;
  const bool local = std::find(leaders.begin(), leaders.end(), identity_) != leaders.end();
  std::vector<Hash32> remote;
  for (const auto& l : leaders) {
    if (l != identity_) remote.push_back(l);
  }
  if (!remote.empty()) {
    const Bytes frame = encode_forward_frame(record);
    for (const auto& leader : remote) {
      if (!tasks_.try_spawn(leader_forward_quic(links_, util::base58_encode(leader), frame))) break;
    }
  }
  if (local) hold_locked(std::move(record));
  {
    std::lock_guard lock(stats_mutex_);
    ++stats_.forwards;
    if (leaders.size() > 1) stats_.extra_leaders += leaders.size() - 1;
    ++stats_.per_priority[static_cast<std::size_t>(priority)];
  }
  note_forwarded(hash);
  VLOG_DEBUG(kLeaderForwardLog, "🚀 LeaderForward: forwarded tx {} to {} leaders (priority: {})", util::hex_encode(hash),
             leaders.size(), forward_priority_name(priority));
  return leaders.size();
}

runtime::Task<void> LeaderForward::leader_forward(PreValidatedTx record, std::string signature) {
  auto forwarded = forward(std::move(record));
  if (forwarded) {
    VLOG_DEBUG(kLeaderForwardLog, "🚀 [LeaderForward] Forwarded tx {} to {} leader(s)", signature, *forwarded);
  } else {
    VLOG_DEBUG(kLeaderForwardLog, "[LeaderForward] Forward skipped for {}: {}", signature, forwarded.error());
  }
  co_return;
}

runtime::Task<void> LeaderForward::leader_forward_batch(std::vector<Transaction> txs) {
  std::size_t reached = 0;
  Result<Bytes> frame = links_.encode_batch_frame ? links_.encode_batch_frame(txs)
                                                  : Result<Bytes>(Err(std::string("no batch encoder")));
  if (!frame) {
    VLOG_DEBUG(kLeaderForwardLog, "[LEADER_FWD_BATCH] encode rejected: {}", frame.error());
  } else {
    const auto timeout = leader_batch_forward_timeout(util::env_text("VELTA_LEADER_BATCH_FORWARD_TIMEOUT_MS"));
    std::vector<Hash32> remote;
    {
      std::shared_lock lock(schedule_mutex_);
      for (const auto& l : upcoming_leaders(schedule_, current_slot_.load())) {
        if (l != identity_) remote.push_back(l);
      }
    }
    if (!remote.empty() && links_.send_uni) {
      auto ex = co_await boost::asio::this_coro::executor;
      using SendOp = decltype(boost::asio::co_spawn(ex, std::declval<runtime::Task<bool>>(), boost::asio::deferred));
      std::vector<SendOp> sends;
      for (const auto& leader : remote) {
        sends.push_back(boost::asio::co_spawn(
            ex, links_.send_uni(util::base58_encode(leader), *frame, std::nullopt, timeout), boost::asio::deferred));
      }
      auto waiting = boost::asio::experimental::make_parallel_group(std::move(sends))
                         .async_wait(boost::asio::experimental::wait_for_all(), boost::asio::use_awaitable);
      auto [order, errors, results] = co_await std::move(waiting);
      (void)order;
      for (std::size_t i = 0; i < results.size(); ++i) {
        if (!errors[i] && results[i]) ++reached;
      }
    }
  }
  std::vector<Transaction> pending;
  if (reached > 0) {
    auto delay = links_.fallback_delay ? links_.fallback_delay() : runtime::Duration(std::chrono::seconds(2));
    co_await runtime::sleep(delay);
    pending = links_.still_pending ? links_.still_pending(txs) : txs;
  } else {
    pending = txs;
  }
  std::size_t queued = 0;
  for (const auto& tx : pending) {
    if (links_.relay_enqueue && links_.relay_enqueue(tx)) ++queued;
  }
  VLOG_DEBUG(kLeaderForwardLog,
             "[QUIC FBT1] forwarded {} accepted transactions to {} scheduled leader(s); HTTP fallback pending={} queued={}",
             txs.size(), reached, pending.size(), queued);
}

void LeaderForward::record_forward_finalized(const Hash32& hash) {
  SteadyTime at;
  {
    std::lock_guard lock(forwarded_at_mutex_);
    auto it = forwarded_at_.find(hash_key(hash));
    if (it == forwarded_at_.end()) return;
    at = it->second;
    forwarded_at_.erase(it);
  }
  const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - at);
  record_forward_latency(static_cast<double>(elapsed.count()));
}

void LeaderForward::record_forward_latency(double micros) {
  std::lock_guard window(latencies_mutex_);
  latencies_.push_back(micros);
  if (latencies_.size() > kLatencyWindowMax) latencies_.erase(latencies_.begin(), latencies_.begin() + kLatencyWindowTrim);
  const double mean = std::accumulate(latencies_.begin(), latencies_.end(), 0.0) / static_cast<double>(latencies_.size());
  std::lock_guard stats(stats_mutex_);
  stats_.avg_latency_us = mean;
}

LeaderForwardStats LeaderForward::stats() const {
  std::lock_guard lock(stats_mutex_);
  return stats_;
}

std::optional<std::uint64_t> LeaderForward::slot_queue_count(std::uint64_t slot) const {
  std::lock_guard lock(slot_queues_mutex_);
  auto it = slot_queues_.find(slot);
  if (it == slot_queues_.end()) return std::nullopt;
  return it->second.count;
}

std::size_t LeaderForward::forwarded_at_size() const {
  std::lock_guard lock(forwarded_at_mutex_);
  return forwarded_at_.size();
}

std::size_t LeaderForward::latency_window_size() const {
  std::lock_guard lock(latencies_mutex_);
  return latencies_.size();
}

void LeaderForward::set_forwarded_at_for_test(const Hash32& hash, SteadyTime at) {
  std::lock_guard lock(forwarded_at_mutex_);
  forwarded_at_[hash_key(hash)] = at;
}

std::shared_ptr<LeaderForward> init_leader_forward(Hash32 identity, boost::asio::any_io_executor executor,
                                                   LeaderForwardLinks links) {
  EngineSlot& slot = engine_slot();
  std::lock_guard lock(slot.mutex);
  if (!slot.engine) {
    slot.engine = std::make_shared<LeaderForward>(identity, std::move(executor), std::move(links));
    VLOG_INFO(kLeaderForwardLog, "🚀 LeaderForward engine initialized (speculative depth: {}, pipeline capacity: {})", 4,
              kSlotQueueCapacity);
  }
  return slot.engine;
}

std::shared_ptr<LeaderForward> leader_forward_engine() {
  EngineSlot& slot = engine_slot();
  std::lock_guard lock(slot.mutex);
  return slot.engine;
}

}  // namespace velta::tx_fabric
