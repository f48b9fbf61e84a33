#pragma once
// The finalized hash of each recent slot: recorded in the chain state, kept to a little over
// 3,000 entries, and handed to the database writer so it survives a restart.
//
// The hand-off never waits on the writer for more than about 38 ms: a full queue is retried
// after 0.2, 0.4, ... 12.8 ms (eight attempts), then, after a further 12.8 ms, the command
// goes to the one long-lived persister thread ("finalized-hash-"), which blocks on the queue
// for it. Every hash that cannot be handed over is counted and logged; it stays in memory.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "blockchain/state/chain_state.hpp"
#include "runtime/thread.hpp"
#include "storage/db_writer.hpp"

namespace velta::blockchain {

inline constexpr std::size_t kFinalizedHashesPruneAbove = 3'000;
inline constexpr std::uint64_t kFinalizedHashesKeepSlots = 2'000;
// Commands the persister holds while the writer stalls; beyond it a hand-off is lost.
inline constexpr std::size_t kFinalizedHashPersisterQueueLimit = storage::kDbWriterQueueCapacity;

// Finalized hashes that could not be handed to the writer.
inline std::atomic<std::uint64_t> FINALIZED_HASH_HANDOFFS_LOST{0};

// The long-lived thread that performs the blocking sends the calling task must not wait for.
// Started on the first command; each command carries its own handle to the writer's queue.
class FinalizedHashPersister {
 public:
  FinalizedHashPersister() = default;
  FinalizedHashPersister(const FinalizedHashPersister&) = delete;
  FinalizedHashPersister& operator=(const FinalizedHashPersister&) = delete;
  // Stops after the queued commands are sent (or refused).
  ~FinalizedHashPersister();

  // Queues the command; false (nothing queued) when the queue is at its limit or the thread
  // cannot be started.
  bool enqueue(storage::DbWriterSender sender, storage::StoreFinalizedHash command);
  bool started() const;

 private:
  struct Job {
    storage::DbWriterSender sender;
    storage::StoreFinalizedHash command;
  };
  void run();

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> jobs_;
  bool stopping_ = false;
  runtime::NativeThread thread_;
  bool started_ = false;
};

// The process's persister; lives until the process ends.
FinalizedHashPersister& FINALIZED_HASH_PERSISTER();

struct FinalizedHashHandoff {
  // Sleeps between attempts; empty: the calling thread sleeps.
  std::function<void(std::chrono::microseconds)> sleep;
  // Null: FINALIZED_HASH_PERSISTER().
  FinalizedHashPersister* persister = nullptr;
};

// Hands (slot, hash) to the writer's queue as described above.
void hand_off_finalized_hash(const storage::DbWriterSender& sender, std::uint64_t slot, std::string hash,
                             const FinalizedHashHandoff& options = {});

// Records slot -> hash (replacing an earlier hash), prunes entries more than 2,000 slots
// below `slot` once the map holds over 3,000, and hands the pair to `writer` (none: the pair
// stays in memory, silently).
void prune_finalized_hashes(const ChainWriteGuard& chain, std::uint64_t slot, std::string hash,
                            const storage::DbWriterSender* writer, const FinalizedHashHandoff& options = {});
// The same with DB_WRITER once it is started.
inline void prune_finalized_hashes(const ChainWriteGuard& chain, std::uint64_t slot, std::string hash) {
  prune_finalized_hashes(chain, slot, std::move(hash), storage::DB_WRITER.get());
}

}  // namespace velta::blockchain
