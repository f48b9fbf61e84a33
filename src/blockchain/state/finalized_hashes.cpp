#include "blockchain/state/finalized_hashes.hpp"

#include <array>
#include <thread>
#include <utility>

#include "blockchain/log_target.hpp"
#include "util/log.hpp"

namespace velta::blockchain {
namespace {

// Sleeps before the second to the eighth attempt, then before the persister takes over.
constexpr std::array<std::chrono::microseconds, 7> kHandoffRetrySleeps = {
    std::chrono::microseconds(200),  std::chrono::microseconds(400),  std::chrono::microseconds(800),
    std::chrono::microseconds(1600), std::chrono::microseconds(3200), std::chrono::microseconds(6400),
    std::chrono::microseconds(12800)};
constexpr std::chrono::microseconds kHandoffFinalSleep{12800};

void handoff_count_lost() { FINALIZED_HASH_HANDOFFS_LOST.fetch_add(1); }

void handoff_log_closed(std::uint64_t slot) {
  VLOG_ERROR(kChainLogTarget,
             "[DURABILITY] DB_WRITER channel CLOSED  -  finalized hash for slot {} NOT persisted (in-memory only)", slot);
  handoff_count_lost();
}

}  // namespace

FinalizedHashPersister::~FinalizedHashPersister() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool FinalizedHashPersister::started() const {
  std::lock_guard lock(mutex_);
  return started_;
}

bool FinalizedHashPersister::enqueue(storage::DbWriterSender sender, storage::StoreFinalizedHash command) {
  std::unique_lock lock(mutex_);
  if (stopping_ || jobs_.size() >= kFinalizedHashPersisterQueueLimit) return false;
  if (!started_) {
    auto thread = runtime::spawn_thread(runtime::ThreadOptions{"finalized-hash-", 0}, [this] { run(); });
    if (!thread) return false;
    thread_ = std::move(*thread);
    started_ = true;
  }
  jobs_.push_back(Job{std::move(sender), std::move(command)});
  lock.unlock();
  wake_.notify_one();
  return true;
}

void FinalizedHashPersister::run() {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    auto sent = job.sender.send(std::move(job.command));
    if (!sent) {
      VLOG_ERROR(kChainLogTarget, "[DURABILITY] blocking_send fallback FAILED: {}  -  finalized hash NOT persisted",
                 "sending on a closed channel");
      handoff_count_lost();
    }
  }
}

FinalizedHashPersister& FINALIZED_HASH_PERSISTER() {
  // Never destroyed: its thread may be blocked on a stalled writer when the process exits.
  static auto* persister = new FinalizedHashPersister();
  return *persister;
}

void hand_off_finalized_hash(const storage::DbWriterSender& sender, std::uint64_t slot, std::string hash,
                             const FinalizedHashHandoff& options) {
  auto sleep = [&](std::chrono::microseconds d) {
    if (options.sleep) {
      options.sleep(d);
    } else {
      std::this_thread::sleep_for(d);
    }
  };
  storage::DbWriterCommand command = storage::StoreFinalizedHash{slot, std::move(hash)};
  for (std::size_t attempt = 0;; ++attempt) {
    auto sent = sender.try_send(std::move(command));
    if (sent) return;
    if (sent.error().reason == storage::SendFailure::Closed) return handoff_log_closed(slot);
    command = std::move(sent.error().command);
    if (attempt == kHandoffRetrySleeps.size()) break;
    sleep(kHandoffRetrySleeps[attempt]);
  }
  sleep(kHandoffFinalSleep);
  FinalizedHashPersister& persister = options.persister != nullptr ? *options.persister : FINALIZED_HASH_PERSISTER();
  auto& finalized = std::get<storage::StoreFinalizedHash>(command);
  const std::uint64_t queued_slot = finalized.slot;
  if (!persister.enqueue(sender, std::move(finalized))) {
    VLOG_ERROR(kChainLogTarget,
               "[DURABILITY] finalized-hash persister unavailable  -  finalized hash for slot {} NOT persisted "
               "(in-memory only)",
               queued_slot);
    handoff_count_lost();
  }
}

void prune_finalized_hashes(const ChainWriteGuard& guard, std::uint64_t slot, std::string hash,
                            const storage::DbWriterSender* writer, const FinalizedHashHandoff& options) {
  Blockchain& chain = *guard;
  chain.finalized_hashes.insert_or_assign(slot, hash);
  if (chain.finalized_hashes.size() > kFinalizedHashesPruneAbove) {
    const std::uint64_t cutoff = slot >= kFinalizedHashesKeepSlots ? slot - kFinalizedHashesKeepSlots : 0;
    chain.finalized_hashes.erase(chain.finalized_hashes.begin(), chain.finalized_hashes.lower_bound(cutoff));
    VLOG_DEBUG(kChainLogTarget, "[CHAIN] Pruned finalized_hashes: kept {} entries (slot >= {})",
               chain.finalized_hashes.size(), cutoff);
  }
  if (writer != nullptr) hand_off_finalized_hash(*writer, slot, std::move(hash), options);
}

}  // namespace velta::blockchain
