#pragma once
// The write actor: one bounded queue (DB_WRITER, 8192 commands) and one dedicated thread
// that drains it, coalescing the commands already waiting into groups of up to N (default
// 512, VELTA_DB_WRITER_COALESCE_COMMANDS clamped to 64..4096, read when the task starts)
// and applying each group through one write batch.
//
// Guarantees senders rely on:
// - Commands are applied in queue order; a success reply means the command's writes and
//   those of every command queued before it are written; for ApplyBatchAck and Flush the
//   write-ahead log is flushed too (synced unless relaxed), so Flush is a drain barrier.
// - Each command runs under its own save point: a failing command is rolled back alone
//   and its reply reports the failure or closes; the other commands of its group are kept.
// - The latest-block pointers (blocks "latest_block", meta_cf latest_block_index and
//   latest_block_hash) move backwards only through RollbackTip. A WriteBlock below the stored
//   tip, or a sender's batch whose latest-block keys name a block below it, is written without
//   those keys; its reply is PointersKept (a log line where there is no reply).
//   meta_cf last_finalized_slot never moves backwards.
// - While the database is quarantined every command is refused.
// - A reply channel dropped without an answer reads as "channel closed".
//
// The thread blocks on RocksDB writes and synced log flushes. Producers may be any thread or
// task: plain threads use send() and AckReceiver::wait(); tasks use send_async() and
// AckReceiver::wait_async(), which suspend the task, never its worker thread.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "blockchain/block.hpp"
#include "blockchain/error.hpp"
#include "runtime/task.hpp"
#include "storage/database.hpp"
#include "storage/store.hpp"
#include "transaction/transaction.hpp"
#include "util/result.hpp"
#include "util/set_once.hpp"

namespace velta::storage {

// ---- One-shot replies ------------------------------------------------------------------

// PointersKept: written as Ok would say, except the latest-block keys, which named a block
// below the stored tip and were left out.
enum class AckStatus { Ok, Failed, Closed, PointersKept };

struct AckOutcome {
  AckStatus status = AckStatus::Closed;
  // The failure text ("channel closed" when the reply was dropped), or what was kept.
  std::string error;

  bool ok() const { return status == AckStatus::Ok; }
  // The command's writes are in (Ok or PointersKept).
  bool written() const { return status == AckStatus::Ok || status == AckStatus::PointersKept; }
};

namespace detail {
struct AckState;
}

// The writer's side: answer once, or drop it (the waiter then sees "channel closed").
class WriteAck {
 public:
  WriteAck() = default;
  explicit WriteAck(std::shared_ptr<detail::AckState> state) : state_(std::move(state)) {}
  ~WriteAck();
  WriteAck(WriteAck&&) noexcept = default;
  WriteAck& operator=(WriteAck&& other) noexcept;
  WriteAck(const WriteAck&) = delete;
  WriteAck& operator=(const WriteAck&) = delete;

  void send_ok();
  void send_error(std::string text);
  void send_pointers_kept(std::string text);

 private:
  void finish(AckOutcome outcome);
  std::shared_ptr<detail::AckState> state_;
};

// The waiting side.
class AckReceiver {
 public:
  explicit AckReceiver(std::shared_ptr<detail::AckState> state) : state_(std::move(state)) {}

  // Block the calling thread: for plain threads only.
  AckOutcome wait() const;
  std::optional<AckOutcome> wait_for(std::chrono::milliseconds timeout) const;
  // Suspend the calling task; nothing when `timeout` passed first (on the task's clock).
  runtime::Task<AckOutcome> wait_async() const;
  runtime::Task<std::optional<AckOutcome>> wait_for_async(runtime::Duration timeout) const;

 private:
  std::shared_ptr<detail::AckState> state_;
};

std::pair<WriteAck, AckReceiver> make_write_ack();

// ---- Commands --------------------------------------------------------------------------

// Written under its index; becomes the latest block unless it is below the stored tip. The
// reply (optional) is Ok, or PointersKept for a block below the tip.
struct WriteBlock {
  blockchain::Block block;
  WriteAck ack = {};
};
struct StoreUnconfirmedTx {
  transaction::Transaction tx;
};
struct StoreUnconfirmedTxAck {
  transaction::Transaction tx;
  WriteAck ack;
};
struct StoreUnconfirmedTxBatch {
  std::vector<transaction::Transaction> txs;
};
struct StoreUnconfirmedTxBatchAck {
  std::vector<transaction::Transaction> txs;
  WriteAck ack;
};
struct RemoveUnconfirmedTx {
  std::string tx_id;
};
struct RemoveUnconfirmedTxBatch {
  std::vector<std::string> tx_ids;
};
// A batch the sender built against the main database; written as its own atomic write.
struct ApplyBatch {
  WriteBatch batch;
};
struct ApplyBatchAck {
  WriteBatch batch;
  WriteAck ack;
};
// Also writes (or, for 0, deletes) "val_total:{pubkey}" in `stakes`: a sender takes the
// staking-records lock (staking/stake_records.hpp) first and holds it until the group holding
// this command is written (a Flush acknowledgement), so no other writer of the total interleaves.
struct UpdateValidatorStatus {
  std::uint64_t stake_override = 0;
  std::string pubkey;
  Bytes status;
};
struct StoreFinalizedHash {
  std::uint64_t slot = 0;
  std::string hash;
};
struct Flush {
  WriteAck ack;
};
// The one write that moves the tip back (a rollback): in one atomic write, the sender's batch
// (the rollback's own changes, may be empty), then `block` under its index and as the latest
// block, wherever the stored tip stands; then the log flush of ApplyBatchAck and the reply.
struct RollbackTip {
  blockchain::Block block;
  WriteBatch batch;
  WriteAck ack;
};

// Alternative index = the command's tag (0 to 12).
using DbWriterCommand =
    std::variant<WriteBlock, StoreUnconfirmedTx, StoreUnconfirmedTxAck, StoreUnconfirmedTxBatch,
                 StoreUnconfirmedTxBatchAck, RemoveUnconfirmedTx, RemoveUnconfirmedTxBatch, ApplyBatch, ApplyBatchAck,
                 UpdateValidatorStatus, StoreFinalizedHash, Flush, RollbackTip>;

// ---- Queue -----------------------------------------------------------------------------

inline constexpr std::size_t kDbWriterQueueCapacity = 8192;

namespace detail {
struct DbWriterChannel;
struct SenderToken;
}  // namespace detail

class DbWriterSender;
class DbWriterReceiver;
std::pair<DbWriterSender, DbWriterReceiver> db_writer_channel(std::size_t capacity = kDbWriterQueueCapacity);

enum class SendFailure { Full, Closed };

// A refused command, handed back with the reason.
struct Refused {
  SendFailure reason = SendFailure::Closed;
  DbWriterCommand command;
};

// One slot of the queue held for a later command. Reserved slots count against the
// capacity like queued commands, so the holder's send always finds room and never waits.
// A permit dropped without a send gives its slot back.
class DbWriterPermit {
 public:
  DbWriterPermit(DbWriterPermit&& other) noexcept : token_(std::move(other.token_)) {}
  DbWriterPermit& operator=(DbWriterPermit&& other) noexcept;
  DbWriterPermit(const DbWriterPermit&) = delete;
  DbWriterPermit& operator=(const DbWriterPermit&) = delete;
  ~DbWriterPermit() { release(); }

  // Queues `command` in the reserved slot and spends the permit. Refused (Closed, command
  // handed back) only when the writer has ended; the slot is given back then too.
  Result<void, Refused> send(DbWriterCommand command);
  bool valid() const { return token_ != nullptr; }

 private:
  friend class DbWriterSender;
  // Holds the queue open like a sender, so the reserved send is never lost to a closing queue.
  explicit DbWriterPermit(std::shared_ptr<detail::SenderToken> token) : token_(std::move(token)) {}
  void release();
  std::shared_ptr<detail::SenderToken> token_;
};

// The sending side; copies share it. The queue closes when the last copy is gone.
class DbWriterSender {
 public:
  DbWriterSender() = default;
  // Waits for room, blocking the calling thread (plain threads only); fails (Closed, command
  // handed back) only when the writer has ended. Waiting senders of both forms take the room
  // that frees up in the order they came.
  Result<void, Refused> send(DbWriterCommand command) const;
  // As send(), suspending the calling task instead; `command` is moved into the queue (or
  // into the refusal) and must stay alive until the send completes. It is taken as a named
  // variable because GCC 12 destroys the temporaries of a co_await expression twice. A
  // cancelled send leaves the queue with `command` untouched.
  runtime::Task<Result<void, Refused>> send_async(DbWriterCommand& command) const;
  // Never waits: Full or Closed hand the command back.
  Result<void, Refused> try_send(DbWriterCommand command) const;
  // Holds one slot for a later send without waiting: Closed when the writer has ended, Full
  // when queued commands and held slots fill the capacity (or senders wait for room).
  Result<DbWriterPermit, SendFailure> try_reserve() const;
  // Slots held by permits right now.
  std::size_t reserved_permits() const;
  bool valid() const { return token_ != nullptr; }

 private:
  friend std::pair<DbWriterSender, DbWriterReceiver> db_writer_channel(std::size_t capacity);
  explicit DbWriterSender(std::shared_ptr<detail::SenderToken> token) : token_(std::move(token)) {}
  std::shared_ptr<detail::SenderToken> token_;
};

// The receiving side; dropping it closes the queue for senders.
class DbWriterReceiver {
 public:
  ~DbWriterReceiver();
  DbWriterReceiver(DbWriterReceiver&&) noexcept = default;
  DbWriterReceiver& operator=(DbWriterReceiver&&) noexcept = default;

  // Waits for a command; nothing once the queue is closed and empty.
  std::optional<DbWriterCommand> recv();
  // A command that is already queued, or nothing.
  std::optional<DbWriterCommand> try_recv();

 private:
  friend std::pair<DbWriterSender, DbWriterReceiver> db_writer_channel(std::size_t capacity);
  explicit DbWriterReceiver(std::shared_ptr<detail::DbWriterChannel> channel) : channel_(std::move(channel)) {}
  std::shared_ptr<detail::DbWriterChannel> channel_;
};

// ---- The writer ------------------------------------------------------------------------

// VELTA_DB_WRITER_COALESCE_COMMANDS: trimmed unsigned decimal (one leading "+"), else 512;
// then raised to 64 / lowered to 4096.
std::size_t db_writer_group_limit_from_env();

// The record encoders of the writer (an error is the encoder's text); empty members use the
// compact record encodings. Tests set failing ones to reach the failure replies.
struct DbWriterEncoders {
  std::function<Result<Bytes, std::string>(const blockchain::Block&)> block;
  std::function<Result<Bytes, std::string>(const transaction::Transaction&)> transaction;
};

struct DbWriterOptions {
  // Largest group; 0 reads db_writer_group_limit_from_env() when the task starts.
  std::size_t group_limit = 0;
  // The pause after 50 consecutive failing groups; empty sleeps the thread.
  std::function<void(std::chrono::milliseconds)> pause;
  DbWriterEncoders encoders;
};

// The running writer thread. Dropping it leaves the thread running until its queue closes.
class DbWriterTask {
 public:
  DbWriterTask() = default;
  explicit DbWriterTask(std::thread thread) : thread_(std::move(thread)) {}
  ~DbWriterTask();
  DbWriterTask(DbWriterTask&&) noexcept = default;
  DbWriterTask& operator=(DbWriterTask&&) noexcept;

  // Waits for the thread to end: after every sender is gone and the queue is drained.
  void join();

 private:
  std::thread thread_;
};

struct SpawnedDbWriter {
  DbWriterSender sender;
  DbWriterTask task;
};

// Creates the queue and starts db_writer_task on a dedicated thread that keeps `db` alive.
SpawnedDbWriter spawn_db_writer(std::shared_ptr<Database> db, DbWriterOptions options = {});

// The loop: take a command, add what is already queued up to the group limit, apply the
// group, count failing groups (a pause after 50 in a row), recover from exceptions; ends
// with "DB_WRITER channel closed – writer task exiting" once the queue is closed and empty.
// `db` is the main database's store (any store with its families, in tests).
void db_writer_task(DbWriterReceiver receiver, std::shared_ptr<Store> db, DbWriterOptions options);

// Applies one group; gives the errors of the commands that failed (empty: all applied).
std::vector<blockchain::BlockchainError> process_command_group(Store& db, std::vector<DbWriterCommand>& group,
                                                               const DbWriterEncoders& encoders = {});
inline std::vector<blockchain::BlockchainError> process_command_group(const Database& db,
                                                                      std::vector<DbWriterCommand>& group) {
  return process_command_group(db.db(), group);
}

// BlockchainError::Database carrying "RocksDB error: {}".
blockchain::BlockchainError rocksdb_error_to_blockchain_error(std::string_view text);

// The process-wide sending side; set once when the database opens.
inline util::SetOnce<DbWriterSender> DB_WRITER{"DB_WRITER"};

}  // namespace velta::storage
