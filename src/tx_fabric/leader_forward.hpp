#pragma once
// The leader-forward engine: a short leader schedule, the memory of what was already
// forwarded, FWTX frames to up to five upcoming leaders, FBT1 batch forwards with their HTTP
// fallback, the per-slot hold of what this node will include itself, and its statistics.
//
// No lock of the engine is held across a suspension: the schedule, the slot queues, the
// statistics and the latency window are plain locks taken only to copy or update, in the
// order slot queues -> statistics and latency window -> statistics.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "runtime/task.hpp"
#include "runtime/task_group.hpp"
#include "transaction/transaction.hpp"
#include "tx_fabric/forwarding.hpp"
#include "tx_fabric/pre_validated_tx.hpp"
#include "util/bytes.hpp"
#include "util/result.hpp"

namespace velta::tx_fabric {

inline constexpr std::size_t kSeenRingCapacity = 15'625;
inline constexpr std::size_t kForwardedShards = 64;
inline constexpr std::size_t kMaxUpcomingLeaders = 5;
inline constexpr std::uint64_t kSlotQueueCapacity = 50'000;
inline constexpr std::uint64_t kSlotQueueKeep = 10;
inline constexpr std::size_t kForwardedAtLimit = 100'000;
inline constexpr auto kForwardedAtMaxAge = std::chrono::seconds(30);
inline constexpr std::size_t kLatencyWindowMax = 10'000;
inline constexpr std::size_t kLatencyWindowTrim = 5'000;
inline constexpr std::uint64_t kPriorityBaseFee = 1'000;
inline constexpr std::string_view kForwardFramePrefix = "FWTX";
inline constexpr auto kForwardOpenLimit = std::chrono::milliseconds(50);

// A bounded memory of hashes: once full, each new hash evicts the oldest.
class SeenRing {
 public:
  // True when `hash` was not present and is now recorded.
  bool insert(const Hash32& hash);
  bool contains(const Hash32& hash) const { return set_.contains(hash); }
  std::size_t size() const { return ring_.size(); }

 private:
  struct HashOf {
    std::size_t operator()(const Hash32& h) const noexcept;
  };
  std::vector<Hash32> ring_;
  std::unordered_set<Hash32, HashOf> set_;
  std::size_t next_ = 0;
};

// 64 rings by the low six bits of a hash's first byte, each allocated on first use.
class ForwardedSet {
 public:
  bool mark(const Hash32& hash);
  std::uint64_t duplicate_hits() const { return duplicate_hits_.load(); }

 private:
  struct Shard {
    std::mutex mutex;
    std::unique_ptr<SeenRing> ring;
  };
  std::array<Shard, kForwardedShards> shards_;
  std::atomic<std::uint64_t> duplicate_hits_{0};
};

struct SlotQueue {
  std::array<std::deque<PreValidatedTx>, 4> queues;
  std::chrono::steady_clock::time_point created_at{};
  std::uint64_t slot = 0;
  std::uint64_t count = 0;
  std::uint64_t total_fee = 0;
};
// Holds `record` unless 50,000 are held already.
bool slot_queue_push(SlotQueue& queue, PreValidatedTx record);

struct LeaderForwardStats {
  std::uint64_t forwards = 0;
  std::uint64_t queued = 0;
  std::uint64_t duplicates = 0;
  std::uint64_t queue_overflow = 0;
  double avg_latency_us = 0;
  std::uint64_t extra_leaders = 0;
  std::array<std::uint64_t, 4> per_priority{};
};

using LeaderSchedule = std::map<std::uint64_t, Hash32>;

// The distinct leaders of the slots at or after `first`, in slot order, at most five.
std::vector<Hash32> upcoming_leaders(const LeaderSchedule& schedule, std::uint64_t first);

// VELTA_LEADER_BATCH_FORWARD_TIMEOUT_MS, untrimmed, "+" allowed; 1000 when unset or
// unparsable; within 100..=10000.
std::chrono::milliseconds leader_batch_forward_timeout(const std::optional<std::string>& text);

// The encoded frames.
Bytes encode_forward_frame(const PreValidatedTx& record);

// What the engine reaches outside itself.
struct LeaderForwardLinks {
  // Opens a unidirectional stream to the validator with this base58 identity on its live
  // connection, writes `frame` and finishes; false when there is no connection or any step
  // fails. `open_limit` bounds the opening only, `total_limit` the whole sequence.
  std::function<runtime::Task<bool>(std::string leader, Bytes frame, std::optional<std::chrono::milliseconds> open_limit,
                                    std::optional<std::chrono::milliseconds> total_limit)>
      send_uni;
  // The FBT1 frame of a batch, or the encoder's refusal.
  std::function<Result<Bytes>(const std::vector<transaction::Transaction>&)> encode_batch_frame;
  // Offers a transaction to the HTTP relay; false when not queued.
  std::function<bool(transaction::Transaction)> relay_enqueue;
  // The members of a batch still pending in the fabric.
  std::function<std::vector<transaction::Transaction>(std::vector<transaction::Transaction>)> still_pending;
  // The delay before a forwarded batch's pending members go to the HTTP relay.
  std::function<runtime::Duration()> fallback_delay;
};

class LeaderForward : public LeaderForwardEngine {
 public:
  LeaderForward(Hash32 identity, boost::asio::any_io_executor executor, LeaderForwardLinks links);

  // LeaderForwardEngine.
  bool is_leader() const override { return is_leader_.load(); }
  std::uint64_t current_slot() const override { return current_slot_.load(); }
  runtime::Task<void> leader_forward_handoff(PreValidatedTx record) override;
  runtime::Task<void> leader_forward(PreValidatedTx record, std::string signature) override;
  runtime::Task<void> leader_forward_batch(std::vector<transaction::Transaction> txs) override;

  const Hash32& identity() const { return identity_; }
  // The block-production loop's step: stores the slot; on_slot when it advanced.
  void store_slot(std::uint64_t slot);
  void update_schedule(LeaderSchedule schedule);
  void on_slot(std::uint64_t slot);
  // A copy of the schedule, or nothing while a writer holds it.
  std::optional<LeaderSchedule> schedule_snapshot() const;
  bool mark_forwarded(const Hash32& hash) { return forwarded_.mark(hash); }
  // Forwards one record: the number of upcoming leaders (this node included), or
  // "Duplicate transaction".
  Result<std::size_t> forward(PreValidatedTx record);
  void hold_for_slot(PreValidatedTx record);
  // A finalized transaction this node forwarded gives a latency sample.
  void record_forward_finalized(const Hash32& hash);
  void record_forward_latency(double micros);

  LeaderForwardStats stats() const;
  std::uint64_t duplicate_hits() const { return forwarded_.duplicate_hits(); }
  // Records held for `slot` (nothing when it has no queue).
  std::optional<std::uint64_t> slot_queue_count(std::uint64_t slot) const;
  std::size_t forwarded_at_size() const;
  std::size_t latency_window_size() const;
  // FWTX sends and batch forwards still running.
  std::size_t tasks() const { return tasks_.size(); }
  runtime::Task<void> stop() { return tasks_.stop(); }

  // Test hook: the time a forwarded transaction's record is stamped with.
  void set_forwarded_at_for_test(const Hash32& hash, std::chrono::steady_clock::time_point at);

 private:
  void hold_locked(PreValidatedTx record);
  void note_forwarded(const Hash32& hash);

  const Hash32 identity_;
  LeaderForwardLinks links_;
  std::atomic<std::uint64_t> current_slot_{0};
  std::atomic<bool> is_leader_{false};
  mutable std::shared_mutex schedule_mutex_;
  LeaderSchedule schedule_;
  ForwardedSet forwarded_;
  mutable std::mutex slot_queues_mutex_;
  std::map<std::uint64_t, SlotQueue> slot_queues_;
  mutable std::mutex stats_mutex_;
  LeaderForwardStats stats_;
  mutable std::mutex forwarded_at_mutex_;
  std::unordered_map<std::string, std::chrono::steady_clock::time_point> forwarded_at_;
  mutable std::mutex latencies_mutex_;
  std::deque<double> latencies_;
  runtime::TaskGroup tasks_;
};

// The process-wide engine: the first call creates it (later calls return it unchanged).
std::shared_ptr<LeaderForward> init_leader_forward(Hash32 identity, boost::asio::any_io_executor executor,
                                                   LeaderForwardLinks links);
std::shared_ptr<LeaderForward> leader_forward_engine();

}  // namespace velta::tx_fabric
