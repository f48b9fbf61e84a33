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
//   latest_block_hash) and meta_cf last_finalized_slot never move backwards.
// - While the database is quarantined every command is refused.
// - A reply channel dropped without an answer reads as "channel closed".
//
// The thread blocks on RocksDB writes and synced log flushes; producers may be any thread.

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
#include "storage/database.hpp"
#include "storage/store.hpp"
#include "transaction/transaction.hpp"
#include "util/result.hpp"
#include "util/set_once.hpp"

namespace velta::storage {

// ---- One-shot replies ------------------------------------------------------------------

enum class AckStatus { Ok, Failed, Closed };

struct AckOutcome {
  AckStatus status = AckStatus::Closed;
  std::string error;  // the failure text; "channel closed" when the reply was dropped

  bool ok() const { return status == AckStatus::Ok; }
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

 private:
  void finish(AckOutcome outcome);
  std::shared_ptr<detail::AckState> state_;
};

// The waiting side.
class AckReceiver {
 public:
  explicit AckReceiver(std::shared_ptr<detail::AckState> state) : state_(std::move(state)) {}

  AckOutcome wait() const;
  std::optional<AckOutcome> wait_for(std::chrono::milliseconds timeout) const;

 private:
  std::shared_ptr<detail::AckState> state_;
};

std::pair<WriteAck, AckReceiver> make_write_ack();

// ---- Commands --------------------------------------------------------------------------

struct WriteBlock {
  blockchain::Block block;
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

// Alternative index = the command's tag (0 to 11).
using DbWriterCommand =
    std::variant<WriteBlock, StoreUnconfirmedTx, StoreUnconfirmedTxAck, StoreUnconfirmedTxBatch,
                 StoreUnconfirmedTxBatchAck, RemoveUnconfirmedTx, RemoveUnconfirmedTxBatch, ApplyBatch, ApplyBatchAck,
                 UpdateValidatorStatus, StoreFinalizedHash, Flush>;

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

// The sending side; copies share it. The queue closes when the last copy is gone.
class DbWriterSender {
 public:
  DbWriterSender() = default;
  // Waits for room; fails (Closed, command handed back) only when the writer has ended.
  Result<void, Refused> send(DbWriterCommand command) const;
  // Never waits: Full or Closed hand the command back.
  Result<void, Refused> try_send(DbWriterCommand command) const;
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

struct DbWriterOptions {
  // Largest group; 0 reads db_writer_group_limit_from_env() when the task starts.
  std::size_t group_limit = 0;
  // The pause after 50 consecutive failing groups; empty sleeps the thread.
  std::function<void(std::chrono::milliseconds)> pause;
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
std::vector<blockchain::BlockchainError> process_command_group(Store& db, std::vector<DbWriterCommand>& group);
inline std::vector<blockchain::BlockchainError> process_command_group(const Database& db,
                                                                      std::vector<DbWriterCommand>& group) {
  return process_command_group(db.db(), group);
}

// BlockchainError::Database carrying "RocksDB error: {}".
blockchain::BlockchainError rocksdb_error_to_blockchain_error(std::string_view text);

// The process-wide sending side; set once when the database opens.
inline util::SetOnce<DbWriterSender> DB_WRITER{"DB_WRITER"};

}  // namespace velta::storage
