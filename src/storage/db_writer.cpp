#include "storage/db_writer.hpp"

#include <pthread.h>

#include <algorithm>
#include <deque>
#include <exception>

#include <fmt/core.h>

#include "blockchain/block_compact.hpp"
#include "storage/block_lookup.hpp"
#include "storage/chain_status.hpp"
#include "storage/keys.hpp"
#include "storage/pending_commits.hpp"
#include "storage/schema.hpp"
#include "transaction/canonical.hpp"
#include "transaction/transaction_compact.hpp"
#include "util/env.hpp"
#include "util/log.hpp"

namespace velta::storage {

using blockchain::BlockchainError;
using blockchain::BlockchainErrorKind;

// ---- Replies -----------------------------------------------------------------------------

namespace detail {
struct AckState {
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<AckOutcome> outcome;
};
}  // namespace detail

WriteAck::~WriteAck() {
  if (state_) finish(AckOutcome{AckStatus::Closed, "channel closed"});
}

WriteAck& WriteAck::operator=(WriteAck&& other) noexcept {
  if (this != &other) {
    if (state_) finish(AckOutcome{AckStatus::Closed, "channel closed"});
    state_ = std::move(other.state_);
  }
  return *this;
}

void WriteAck::send_ok() { finish(AckOutcome{AckStatus::Ok, {}}); }
void WriteAck::send_error(std::string text) { finish(AckOutcome{AckStatus::Failed, std::move(text)}); }

void WriteAck::finish(AckOutcome outcome) {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->outcome) state_->outcome = std::move(outcome);
  }
  state_->cv.notify_all();
  state_.reset();
}

AckOutcome AckReceiver::wait() const {
  std::unique_lock lock(state_->mutex);
  state_->cv.wait(lock, [&] { return state_->outcome.has_value(); });
  return *state_->outcome;
}

std::optional<AckOutcome> AckReceiver::wait_for(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  if (!state_->cv.wait_for(lock, timeout, [&] { return state_->outcome.has_value(); })) return std::nullopt;
  return *state_->outcome;
}

std::pair<WriteAck, AckReceiver> make_write_ack() {
  auto state = std::make_shared<detail::AckState>();
  return {WriteAck(state), AckReceiver(state)};
}

// ---- Queue -------------------------------------------------------------------------------

namespace detail {
struct DbWriterChannel {
  explicit DbWriterChannel(std::size_t cap) : capacity(cap) {}
  std::mutex mutex;
  std::condition_variable not_empty;
  std::condition_variable not_full;
  std::deque<DbWriterCommand> queue;
  std::size_t capacity;
  bool senders_gone = false;
  bool receiver_gone = false;
};

struct SenderToken {
  explicit SenderToken(std::shared_ptr<DbWriterChannel> c) : channel(std::move(c)) {}
  ~SenderToken() {
    {
      std::lock_guard lock(channel->mutex);
      channel->senders_gone = true;
    }
    channel->not_empty.notify_all();
  }
  std::shared_ptr<DbWriterChannel> channel;
};
}  // namespace detail

std::pair<DbWriterSender, DbWriterReceiver> db_writer_channel(std::size_t capacity) {
  auto channel = std::make_shared<detail::DbWriterChannel>(capacity);
  return {DbWriterSender(std::make_shared<detail::SenderToken>(channel)), DbWriterReceiver(channel)};
}

Result<void, Refused> DbWriterSender::send(DbWriterCommand command) const {
  if (!token_) return Err(Refused{SendFailure::Closed, std::move(command)});
  auto& ch = *token_->channel;
  {
    std::unique_lock lock(ch.mutex);
    ch.not_full.wait(lock, [&] { return ch.receiver_gone || ch.queue.size() < ch.capacity; });
    if (ch.receiver_gone) return Err(Refused{SendFailure::Closed, std::move(command)});
    ch.queue.push_back(std::move(command));
  }
  ch.not_empty.notify_one();
  return {};
}

Result<void, Refused> DbWriterSender::try_send(DbWriterCommand command) const {
  if (!token_) return Err(Refused{SendFailure::Closed, std::move(command)});
  auto& ch = *token_->channel;
  {
    std::lock_guard lock(ch.mutex);
    if (ch.receiver_gone) return Err(Refused{SendFailure::Closed, std::move(command)});
    if (ch.queue.size() >= ch.capacity) return Err(Refused{SendFailure::Full, std::move(command)});
    ch.queue.push_back(std::move(command));
  }
  ch.not_empty.notify_one();
  return {};
}

DbWriterReceiver::~DbWriterReceiver() {
  if (!channel_) return;
  std::deque<DbWriterCommand> dropped;
  {
    std::lock_guard lock(channel_->mutex);
    channel_->receiver_gone = true;
    dropped.swap(channel_->queue);
  }
  channel_->not_full.notify_all();
}

std::optional<DbWriterCommand> DbWriterReceiver::recv() {
  std::optional<DbWriterCommand> out;
  {
    std::unique_lock lock(channel_->mutex);
    channel_->not_empty.wait(lock, [&] { return !channel_->queue.empty() || channel_->senders_gone; });
    if (channel_->queue.empty()) return std::nullopt;
    out.emplace(std::move(channel_->queue.front()));
    channel_->queue.pop_front();
  }
  channel_->not_full.notify_one();
  return out;
}

std::optional<DbWriterCommand> DbWriterReceiver::try_recv() {
  std::optional<DbWriterCommand> out;
  {
    std::lock_guard lock(channel_->mutex);
    if (channel_->queue.empty()) return std::nullopt;
    out.emplace(std::move(channel_->queue.front()));
    channel_->queue.pop_front();
  }
  channel_->not_full.notify_one();
  return out;
}

// ---- Applying a group --------------------------------------------------------------------

BlockchainError rocksdb_error_to_blockchain_error(std::string_view text) {
  return BlockchainError(BlockchainErrorKind::Database, fmt::format("RocksDB error: {}", text));
}

namespace {

BlockchainError cf_not_found(std::string text) { return BlockchainError(BlockchainErrorKind::CFNotFound, std::move(text)); }
BlockchainError serialization(std::string text) {
  return BlockchainError(BlockchainErrorKind::Serialization, std::move(text));
}

using Outcome = ChainStatus;

class GroupRun {
 public:
  explicit GroupRun(Store& db) : store_(db) {}

  std::vector<BlockchainError> run(std::vector<DbWriterCommand>& group) {
    for (DbWriterCommand& command : group) {
      if (is_database_quarantined()) {
        errors_.push_back(BlockchainError(BlockchainErrorKind::Database, "database is quarantined; write refused"));
        continue;  // the command's reply, if any, closes with the group
      }
      if (std::holds_alternative<ApplyBatch>(command) || std::holds_alternative<ApplyBatchAck>(command) ||
          std::holds_alternative<Flush>(command)) {
        // These commit what is pending and then write on their own; nothing of theirs goes
        // into the group batch.
        if (auto r = std::visit([&](auto& c) { return apply(c); }, command); !r) errors_.push_back(std::move(r).error());
        continue;
      }
      const std::size_t acks_before = pending_.size();
      const auto latest_before = group_latest_index_;
      const auto finalized_before = group_finalized_slot_;
      batch_.set_save_point();
      if (auto r = std::visit([&](auto& c) { return apply(c); }, command); r) {
        batch_.pop_save_point();
      } else {
        batch_.rollback_to_save_point();
        pending_.resize(acks_before);  // acks of the failed command close unanswered
        group_latest_index_ = latest_before;
        group_finalized_slot_ = finalized_before;
        errors_.push_back(std::move(r).error());
      }
    }
    if (!batch_.empty()) {
      if (auto st = store_.write(batch_); !st) {
        pending_.clear();
        errors_.push_back(rocksdb_error_to_blockchain_error(st.error()));
        return std::move(errors_);
      }
    }
    answer_pending();
    return std::move(errors_);
  }

 private:
  void answer_pending() {
    for (auto& ack : pending_) ack.send_ok();
    pending_.clear();
  }

  // Writes what the group holds so far; its replies are answered on success and dropped
  // on failure.
  Status commit_step() {
    if (!batch_.empty()) {
      WriteBatch old = std::exchange(batch_, WriteBatch());
      if (auto st = store_.write(old); !st) {
        pending_.clear();
        group_latest_index_.reset();
        group_finalized_slot_.reset();
        return st;
      }
    }
    answer_pending();
    return {};
  }

  Status log_flush_step() { return store_.flush_wal(util::wal_sync_enabled()); }

  // The highest of the stored value and what this group has already set.
  std::optional<std::uint64_t> current_pointer(ColumnFamily meta, std::string_view key,
                                               const std::optional<std::uint64_t>& in_group) const {
    std::optional<std::uint64_t> stored;
    if (meta) {
      if (auto v = store_.get(meta, key); v && v->has_value()) stored = read_be8(**v);
    }
    if (!stored) return in_group;
    if (!in_group) return stored;
    return std::max(*stored, *in_group);
  }

  // The family named by `constant` ("BLOCKS_CF" for BLOCKS_CF), or the logged refusal.
  Result<ColumnFamily, BlockchainError> required_cf(std::string_view name, std::string_view constant) {
    if (ColumnFamily cf = store_.cf(name)) return cf;
    VLOG_ERROR(kStorageLogTarget, "❌ DB_WRITER: {} column family not found", constant);
    return Err(cf_not_found(fmt::format("{} column family missing", constant)));
  }

  Outcome apply(WriteBlock& c) {
    auto blocks_found = required_cf(BLOCKS_CF, "BLOCKS_CF");
    if (!blocks_found) return Err(std::move(blocks_found).error());
    ColumnFamily blocks = *blocks_found;
    auto bytes = blockchain::encode_block_record(c.block);
    if (!bytes) {
      VLOG_ERROR(kStorageLogTarget, "❌ DB_WRITER: Failed to serialize block {}: {}", c.block.index,
                 bytes.error().message);
      return Err(serialization(fmt::format("Block serialization failed: {}", bytes.error().message)));
    }
    const auto key = be8(c.block.index);
    batch_.put(blocks, key, *bytes);
    stage_block_hash_index(batch_, store_, c.block.hash, key);

    ColumnFamily meta = store_.cf(META_CF);
    const auto current = current_pointer(meta, META_LATEST_BLOCK_INDEX, group_latest_index_);
    if (current && c.block.index < *current) return {};  // an older block never becomes the latest
    batch_.put(blocks, LATEST_BLOCK_KEY, *bytes);
    if (meta) {
      batch_.put(meta, META_LATEST_BLOCK_INDEX, key);
      batch_.put(meta, META_LATEST_BLOCK_HASH, c.block.hash);
    }
    group_latest_index_ = c.block.index;
    return {};
  }

  Outcome put_unconfirmed(ColumnFamily cf, const transaction::Transaction& tx, bool in_batch) {
    auto bytes = transaction::encode_transaction_record(tx);
    const std::string id = transaction::transaction_id(tx);
    if (!bytes) {
      VLOG_ERROR(kStorageLogTarget, "❌ DB_WRITER: Failed to serialize {} {}: {}",
                 in_batch ? "batch transaction" : "transaction", id, bytes.error().message);
      return Err(serialization(fmt::format("{} serialization failed: {}", in_batch ? "Batch transaction" : "Transaction",
                                           bytes.error().message)));
    }
    batch_.put(cf, id, *bytes);
    return {};
  }

  Outcome apply(StoreUnconfirmedTx& c) {
    auto cf_found = required_cf(UNCONFIRMED_TX_CF, "UNCONFIRMED_TX_CF");
    if (!cf_found) return Err(std::move(cf_found).error());
    ColumnFamily cf = *cf_found;
    return put_unconfirmed(cf, c.tx, false);
  }

  Outcome apply(StoreUnconfirmedTxAck& c) {
    auto cf_found = required_cf(UNCONFIRMED_TX_CF, "UNCONFIRMED_TX_CF");
    if (!cf_found) return Err(std::move(cf_found).error());
    ColumnFamily cf = *cf_found;
    auto bytes = transaction::encode_transaction_record(c.tx);
    if (!bytes) {
      const std::string id = transaction::transaction_id(c.tx);
      VLOG_ERROR(kStorageLogTarget, "❌ DB_WRITER: Failed to serialize transaction {}: {}", id, bytes.error().message);
      c.ack.send_error(bytes.error().message);
      return Err(serialization(fmt::format("Transaction serialization failed: {}", bytes.error().message)));
    }
    batch_.put(cf, transaction::transaction_id(c.tx), *bytes);
    pending_.push_back(std::move(c.ack));
    return {};
  }

  Outcome apply(StoreUnconfirmedTxBatch& c) {
    auto cf_found = required_cf(UNCONFIRMED_TX_CF, "UNCONFIRMED_TX_CF");
    if (!cf_found) return Err(std::move(cf_found).error());
    ColumnFamily cf = *cf_found;
    for (const auto& tx : c.txs) {
      if (auto r = put_unconfirmed(cf, tx, true); !r) return r;
    }
    return {};
  }

  Outcome apply(StoreUnconfirmedTxBatchAck& c) {
    ColumnFamily cf = store_.cf(UNCONFIRMED_TX_CF);
    if (!cf) {
      c.ack.send_error("UNCONFIRMED_TX_CF column family missing");
      return Err(cf_not_found("UNCONFIRMED_TX_CF column family missing"));
    }
    for (const auto& tx : c.txs) {
      auto bytes = transaction::encode_transaction_record(tx);
      const std::string id = transaction::transaction_id(tx);
      if (!bytes) {
        std::string text = fmt::format("Batch transaction serialization failed for {}: {}", id, bytes.error().message);
        c.ack.send_error(text);
        return Err(serialization(std::move(text)));
      }
      batch_.put(cf, id, *bytes);
    }
    pending_.push_back(std::move(c.ack));
    return {};
  }

  Outcome apply(RemoveUnconfirmedTx& c) {
    ColumnFamily cf = store_.cf(UNCONFIRMED_TX_CF);
    if (!cf) {
      VLOG_ERROR(kStorageLogTarget, "❌ DB_WRITER: UNCONFIRMED_TX_CF column family not found (RemoveUnconfirmedTx)");
      return {};
    }
    batch_.del(cf, c.tx_id);
    return {};
  }

  Outcome apply(RemoveUnconfirmedTxBatch& c) {
    ColumnFamily cf = store_.cf(UNCONFIRMED_TX_CF);
    if (!cf) {
      VLOG_ERROR(kStorageLogTarget,
                 "❌ DB_WRITER: UNCONFIRMED_TX_CF column family not found (RemoveUnconfirmedTxBatch)");
      return {};
    }
    for (const auto& id : c.tx_ids) batch_.del(cf, id);
    return {};
  }

  Outcome apply(ApplyBatch& c) {
    if (auto st = commit_step(); !st) return Err(rocksdb_error_to_blockchain_error(st.error()));
    if (auto st = store_.write(c.batch); !st) return Err(rocksdb_error_to_blockchain_error(st.error()));
    return {};
  }

  Outcome apply(ApplyBatchAck& c) {
    Status st = commit_step();
    if (st) st = store_.write(c.batch);
    if (st) st = log_flush_step();
    if (!st) {
      BlockchainError e = rocksdb_error_to_blockchain_error(st.error());
      c.ack.send_error(e.to_string());
      return Err(std::move(e));
    }
    c.ack.send_ok();
    return {};
  }

  Outcome apply(UpdateValidatorStatus& c) {
    auto status_found = required_cf(VALIDATOR_STATUS_CF, "VALIDATOR_STATUS_CF");
    if (!status_found) return Err(std::move(status_found).error());
    ColumnFamily status = *status_found;
    batch_.put(status, c.pubkey, c.status);
    ColumnFamily stakes = store_.cf(STAKE_CF);
    if (!stakes) {
      VLOG_ERROR(kStorageLogTarget, "❌ DB_WRITER: STAKE_CF column family not found while updating stake override for {}",
                 c.pubkey);
      return Err(cf_not_found("STAKE_CF column family missing"));
    }
    const std::string key = std::string(STAKE_TOTAL_PREFIX) + c.pubkey;
    if (c.stake_override == 0) {
      batch_.del(stakes, key);
    } else {
      batch_.put(stakes, key, le8(c.stake_override));
    }
    return {};
  }

  Outcome apply(StoreFinalizedHash& c) {
    ColumnFamily hashes = store_.cf(FINALIZED_HASHES_CF);
    ColumnFamily meta = store_.cf(META_CF);
    if (!hashes || !meta) {
      VLOG_WARN(kStorageLogTarget, "❌ DB_WRITER: finalization column family missing while storing finalized hash");
      return {};
    }
    const auto key = be8(c.slot);
    batch_.put(hashes, key, c.hash);
    const auto current = current_pointer(meta, META_LAST_FINALIZED_SLOT, group_finalized_slot_);
    if (current && c.slot < *current) return {};  // finality never moves back
    batch_.put(meta, META_LAST_FINALIZED_SLOT, key);
    group_finalized_slot_ = c.slot;
    return {};
  }

  Outcome apply(Flush& c) {
    Status st = commit_step();
    if (st) st = log_flush_step();
    if (!st) {
      BlockchainError e = rocksdb_error_to_blockchain_error(st.error());
      c.ack.send_error(e.to_string());
      return Err(std::move(e));
    }
    c.ack.send_ok();
    return {};
  }

  Store& store_;
  WriteBatch batch_;
  std::vector<WriteAck> pending_;
  std::vector<BlockchainError> errors_;
  std::optional<std::uint64_t> group_latest_index_;
  std::optional<std::uint64_t> group_finalized_slot_;
};

}  // namespace

std::vector<BlockchainError> process_command_group(Store& db, std::vector<DbWriterCommand>& group) {
  return GroupRun(db).run(group);
}

// ---- The task ----------------------------------------------------------------------------

std::size_t db_writer_group_limit_from_env() {
  const std::uint64_t n = util::env_unsigned<std::uint64_t>("VELTA_DB_WRITER_COALESCE_COMMANDS", 512, util::Trim::yes);
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(n, 64, 4096));
}

void db_writer_task(DbWriterReceiver receiver, std::shared_ptr<Store> db, DbWriterOptions options) {
  const std::size_t limit = options.group_limit != 0 ? options.group_limit : db_writer_group_limit_from_env();
  std::uint32_t consecutive_errors = 0;
  for (;;) {
    std::optional<DbWriterCommand> first = receiver.recv();
    if (!first) {
      VLOG_WARN(kStorageLogTarget, "DB_WRITER channel closed – writer task exiting");
      return;
    }
    std::vector<DbWriterCommand> group;
    group.push_back(std::move(*first));
    while (group.size() < limit) {
      auto more = receiver.try_recv();
      if (!more) break;
      group.push_back(std::move(*more));
    }

    try {
      std::vector<BlockchainError> errors = process_command_group(*db, group);
      if (errors.empty()) {
        consecutive_errors = 0;
        continue;
      }
      ++consecutive_errors;
      for (const auto& e : errors) VLOG_ERROR(kStorageLogTarget, "DB_WRITER error (#{}): {}", consecutive_errors, e.to_string());
      if (consecutive_errors >= 50) {
        VLOG_ERROR(kStorageLogTarget, "DB_WRITER: 50 consecutive errors — pausing 1s to avoid spin");
        if (options.pause) {
          options.pause(std::chrono::milliseconds(1000));
        } else {
          std::this_thread::sleep_for(std::chrono::seconds(1));
        }
        consecutive_errors = 0;
      }
    } catch (const std::exception& e) {
      VLOG_ERROR(kStorageLogTarget, "DB_WRITER caught panic (recovered): {}", e.what());
    } catch (...) {
      VLOG_ERROR(kStorageLogTarget, "DB_WRITER caught panic (recovered): {}", "unknown panic");
    }
  }
}

DbWriterTask::~DbWriterTask() {
  if (thread_.joinable()) thread_.detach();
}

DbWriterTask& DbWriterTask::operator=(DbWriterTask&& other) noexcept {
  if (this != &other) {
    if (thread_.joinable()) thread_.detach();
    thread_ = std::move(other.thread_);
  }
  return *this;
}

void DbWriterTask::join() {
  if (thread_.joinable()) thread_.join();
}

SpawnedDbWriter spawn_db_writer(std::shared_ptr<Database> db, DbWriterOptions options) {
  auto [sender, receiver] = db_writer_channel(kDbWriterQueueCapacity);
  std::thread thread([rx = std::move(receiver), db = std::move(db), opts = std::move(options)]() mutable {
    ::pthread_setname_np(::pthread_self(), "db-writer");
    db_writer_task(std::move(rx), db->db_handle(), std::move(opts));
  });
  return SpawnedDbWriter{std::move(sender), DbWriterTask(std::move(thread))};
}

}  // namespace velta::storage
