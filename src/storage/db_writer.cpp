#include "storage/db_writer.hpp"

#include <pthread.h>

#include <algorithm>
#include <deque>
#include <exception>
#include <unordered_map>
#include <list>

#include <fmt/core.h>
#include <rocksdb/db.h>
#include <rocksdb/write_batch.h>

#include "blockchain/block_compact.hpp"
#include "runtime/waiter.hpp"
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
  std::list<std::shared_ptr<runtime::detail::Waiter>> tasks;  // suspended wait_async() calls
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
void WriteAck::send_pointers_kept(std::string text) {
  finish(AckOutcome{AckStatus::PointersKept, std::move(text)});
}

void WriteAck::finish(AckOutcome outcome) {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->outcome) state_->outcome = std::move(outcome);
    for (auto& task : state_->tasks) task->grant();
    state_->tasks.clear();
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

namespace {

// The reply if it is there; otherwise a waiter queued for it.
std::shared_ptr<runtime::detail::Waiter> ack_waiter(const std::shared_ptr<detail::AckState>& state,
                                                    std::optional<AckOutcome>& ready) {
  std::lock_guard lock(state->mutex);
  if (state->outcome) {
    ready = state->outcome;
    return nullptr;
  }
  auto waiter = std::make_shared<runtime::detail::Waiter>();
  waiter->set_unlink([weak = std::weak_ptr<detail::AckState>(state), raw = waiter.get()] {
    if (auto s = weak.lock()) {
      std::lock_guard inner(s->mutex);
      s->tasks.remove_if([raw](const auto& w) { return w.get() == raw; });
    }
  });
  state->tasks.push_back(waiter);
  return waiter;
}

AckOutcome ack_outcome(detail::AckState& state) {
  std::lock_guard lock(state.mutex);
  return *state.outcome;
}

}  // namespace

runtime::Task<AckOutcome> AckReceiver::wait_async() const {
  auto state = state_;
  std::optional<AckOutcome> ready;
  auto waiter = ack_waiter(state, ready);
  if (!waiter) co_return std::move(*ready);
  runtime::detail::granted_or_timed_out(co_await waiter->wait());
  co_return ack_outcome(*state);
}

runtime::Task<std::optional<AckOutcome>> AckReceiver::wait_for_async(runtime::Duration timeout) const {
  auto state = state_;
  std::optional<AckOutcome> ready;
  auto waiter = ack_waiter(state, ready);
  if (!waiter) co_return ready;
  if (!runtime::detail::granted_or_timed_out(co_await waiter->wait_for(timeout))) co_return std::nullopt;
  co_return ack_outcome(*state);
}

std::pair<WriteAck, AckReceiver> make_write_ack() {
  auto state = std::make_shared<detail::AckState>();
  return {WriteAck(state), AckReceiver(state)};
}

// ---- Queue -------------------------------------------------------------------------------

namespace detail {

// A sender waiting for room: a blocked thread (no waiter) or a suspended task.
struct WaitingSender {
  DbWriterCommand* command;
  bool* accepted;
  std::shared_ptr<runtime::detail::Waiter> task;
};

struct DbWriterChannel {
  explicit DbWriterChannel(std::size_t cap) : capacity(cap) {}

  // Moves the commands of waiting senders into the room there is, first come first served.
  bool room_locked() const { return queue.size() + reserved < capacity; }

  void admit_waiting_locked() {
    bool thread_admitted = false;
    while (!waiting.empty() && room_locked()) {
      WaitingSender w = waiting.front();
      waiting.pop_front();
      if (w.task && !w.task->claim()) continue;  // cancelled meanwhile
      queue.push_back(std::move(*w.command));
      *w.accepted = true;
      if (w.task) {
        w.task->finish();
      } else {
        thread_admitted = true;
      }
    }
    if (thread_admitted) not_full.notify_all();
  }

  // Queues at once when there is room and nobody waits before it.
  bool offer_locked(DbWriterCommand& command) {
    if (!room_locked() || !waiting.empty()) return false;
    queue.push_back(std::move(command));
    return true;
  }

  std::mutex mutex;
  std::condition_variable not_empty;
  std::condition_variable not_full;
  std::deque<DbWriterCommand> queue;
  std::list<WaitingSender> waiting;
  std::size_t capacity;
  std::size_t reserved = 0;  // slots held by permits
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
  auto channel = std::make_shared<detail::DbWriterChannel>(capacity == 0 ? 1 : capacity);
  return {DbWriterSender(std::make_shared<detail::SenderToken>(channel)), DbWriterReceiver(channel)};
}

Result<void, Refused> DbWriterSender::send(DbWriterCommand command) const {
  if (!token_) return Err(Refused{SendFailure::Closed, std::move(command)});
  auto& ch = *token_->channel;
  {
    std::unique_lock lock(ch.mutex);
    if (ch.receiver_gone) return Err(Refused{SendFailure::Closed, std::move(command)});
    if (!ch.offer_locked(command)) {
      bool accepted = false;
      ch.waiting.push_back(detail::WaitingSender{&command, &accepted, nullptr});
      ch.not_full.wait(lock, [&] { return accepted || ch.receiver_gone; });
      if (!accepted) return Err(Refused{SendFailure::Closed, std::move(command)});
    }
  }
  ch.not_empty.notify_one();
  return {};
}

runtime::Task<Result<void, Refused>> DbWriterSender::send_async(DbWriterCommand& command) const {
  auto token = token_;  // a waiting sender keeps the queue open
  if (!token) co_return Err(Refused{SendFailure::Closed, std::move(command)});
  auto& ch = *token->channel;
  bool accepted = false;
  std::shared_ptr<runtime::detail::Waiter> waiter;
  {
    std::lock_guard lock(ch.mutex);
    if (ch.receiver_gone) {
      // refused below
    } else if (ch.offer_locked(command)) {
      accepted = true;
    } else {
      waiter = std::make_shared<runtime::detail::Waiter>();
      waiter->set_unlink([channel = token->channel, raw = waiter.get()] {
        std::lock_guard inner(channel->mutex);
        channel->waiting.remove_if([raw](const detail::WaitingSender& w) { return w.task.get() == raw; });
      });
      ch.waiting.push_back(detail::WaitingSender{&command, &accepted, waiter});
    }
  }
  if (waiter) runtime::detail::granted_or_timed_out(co_await waiter->wait());
  if (!accepted) co_return Err(Refused{SendFailure::Closed, std::move(command)});
  ch.not_empty.notify_one();
  co_return Result<void, Refused>{};
}

Result<void, Refused> DbWriterSender::try_send(DbWriterCommand command) const {
  if (!token_) return Err(Refused{SendFailure::Closed, std::move(command)});
  auto& ch = *token_->channel;
  {
    std::lock_guard lock(ch.mutex);
    if (ch.receiver_gone) return Err(Refused{SendFailure::Closed, std::move(command)});
    if (!ch.offer_locked(command)) return Err(Refused{SendFailure::Full, std::move(command)});
  }
  ch.not_empty.notify_one();
  return {};
}

Result<DbWriterPermit, SendFailure> DbWriterSender::try_reserve() const {
  if (!token_) return Err(SendFailure::Closed);
  auto& ch = *token_->channel;
  std::lock_guard lock(ch.mutex);
  if (ch.receiver_gone) return Err(SendFailure::Closed);
  if (!ch.room_locked() || !ch.waiting.empty()) return Err(SendFailure::Full);
  ++ch.reserved;
  return DbWriterPermit(token_);
}

std::size_t DbWriterSender::reserved_permits() const {
  if (!token_) return 0;
  std::lock_guard lock(token_->channel->mutex);
  return token_->channel->reserved;
}

DbWriterPermit& DbWriterPermit::operator=(DbWriterPermit&& other) noexcept {
  if (this != &other) {
    release();
    token_ = std::move(other.token_);
  }
  return *this;
}

void DbWriterPermit::release() {
  auto token = std::move(token_);
  if (!token) return;
  auto& channel = token->channel;
  {
    std::lock_guard lock(channel->mutex);
    --channel->reserved;
    channel->admit_waiting_locked();
  }
  channel->not_empty.notify_one();
}

Result<void, Refused> DbWriterPermit::send(DbWriterCommand command) {
  auto token = std::move(token_);
  if (!token) return Err(Refused{SendFailure::Closed, std::move(command)});
  auto& channel = token->channel;
  {
    std::lock_guard lock(channel->mutex);
    --channel->reserved;
    if (channel->receiver_gone) return Err(Refused{SendFailure::Closed, std::move(command)});
    channel->queue.push_back(std::move(command));
  }
  channel->not_empty.notify_one();
  return {};
}

DbWriterReceiver::~DbWriterReceiver() {
  if (!channel_) return;
  std::deque<DbWriterCommand> dropped;
  std::list<detail::WaitingSender> refused;
  {
    std::lock_guard lock(channel_->mutex);
    channel_->receiver_gone = true;
    dropped.swap(channel_->queue);
    refused.swap(channel_->waiting);
    for (auto& w : refused) {
      if (w.task && w.task->claim()) w.task->finish();  // resumes with its command refused
    }
  }
  channel_->not_full.notify_all();
}

std::optional<DbWriterCommand> DbWriterReceiver::recv() {
  std::unique_lock lock(channel_->mutex);
  channel_->not_empty.wait(lock, [&] { return !channel_->queue.empty() || channel_->senders_gone; });
  if (channel_->queue.empty()) return std::nullopt;
  std::optional<DbWriterCommand> out(std::move(channel_->queue.front()));
  channel_->queue.pop_front();
  channel_->admit_waiting_locked();
  return out;
}

std::optional<DbWriterCommand> DbWriterReceiver::try_recv() {
  std::lock_guard lock(channel_->mutex);
  if (channel_->queue.empty()) return std::nullopt;
  std::optional<DbWriterCommand> out(std::move(channel_->queue.front()));
  channel_->queue.pop_front();
  channel_->admit_waiting_locked();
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

// ---- Latest-block keys in a sender's batch ----

bool db_writer_is_pointer_key(std::uint32_t cf, const rocksdb::Slice& key, std::uint32_t blocks, std::uint32_t meta) {
  if (cf == blocks) return key.ToStringView() == LATEST_BLOCK_KEY;
  if (cf == meta) return key.ToStringView() == META_LATEST_BLOCK_INDEX || key.ToStringView() == META_LATEST_BLOCK_HASH;
  return false;
}

// Whether a batch writes latest-block keys, and the block index it names.
class DbWriterPointerScan : public rocksdb::WriteBatch::Handler {
 public:
  DbWriterPointerScan(std::uint32_t blocks, std::uint32_t meta) : blocks_(blocks), meta_(meta) {}

  bool found = false;
  std::optional<std::uint64_t> index;  // the last 8-byte latest_block_index put

  rocksdb::Status PutCF(std::uint32_t cf, const rocksdb::Slice& key, const rocksdb::Slice& value) override {
    if (!db_writer_is_pointer_key(cf, key, blocks_, meta_)) return rocksdb::Status::OK();
    found = true;
    if (cf == meta_ && key.ToStringView() == META_LATEST_BLOCK_INDEX) {
      index = value.size() == 8 ? read_be8(ByteView(reinterpret_cast<const std::uint8_t*>(value.data()), 8))
                                : std::nullopt;
    }
    return rocksdb::Status::OK();
  }
  rocksdb::Status DeleteCF(std::uint32_t cf, const rocksdb::Slice& key) override { return other(cf, key); }
  rocksdb::Status SingleDeleteCF(std::uint32_t cf, const rocksdb::Slice& key) override { return other(cf, key); }
  rocksdb::Status MergeCF(std::uint32_t cf, const rocksdb::Slice& key, const rocksdb::Slice&) override {
    return other(cf, key);
  }
  rocksdb::Status DeleteRangeCF(std::uint32_t, const rocksdb::Slice&, const rocksdb::Slice&) override {
    return rocksdb::Status::OK();
  }

 private:
  // Any other change of a pointer key leaves the named block unknown.
  rocksdb::Status other(std::uint32_t cf, const rocksdb::Slice& key) {
    if (db_writer_is_pointer_key(cf, key, blocks_, meta_)) {
      found = true;
      if (cf == meta_ && key.ToStringView() == META_LATEST_BLOCK_INDEX) index.reset();
    }
    return rocksdb::Status::OK();
  }

  std::uint32_t blocks_;
  std::uint32_t meta_;
};

// Copies a batch without its latest-block keys.
class DbWriterPointerStrip : public rocksdb::WriteBatch::Handler {
 public:
  DbWriterPointerStrip(const Store& store, std::uint32_t blocks, std::uint32_t meta, rocksdb::WriteBatch& out)
      : blocks_(blocks), meta_(meta), out_(out) {
    for (const auto& name : store.column_family_names()) {
      if (ColumnFamily cf = store.cf(name)) handles_.emplace(cf->GetID(), cf);
    }
  }

  rocksdb::Status PutCF(std::uint32_t cf, const rocksdb::Slice& key, const rocksdb::Slice& value) override {
    if (db_writer_is_pointer_key(cf, key, blocks_, meta_)) return rocksdb::Status::OK();
    return with_handle(cf, [&](ColumnFamily h) { return out_.Put(h, key, value); });
  }
  rocksdb::Status DeleteCF(std::uint32_t cf, const rocksdb::Slice& key) override {
    if (db_writer_is_pointer_key(cf, key, blocks_, meta_)) return rocksdb::Status::OK();
    return with_handle(cf, [&](ColumnFamily h) { return out_.Delete(h, key); });
  }
  rocksdb::Status SingleDeleteCF(std::uint32_t cf, const rocksdb::Slice& key) override {
    if (db_writer_is_pointer_key(cf, key, blocks_, meta_)) return rocksdb::Status::OK();
    return with_handle(cf, [&](ColumnFamily h) { return out_.SingleDelete(h, key); });
  }
  rocksdb::Status MergeCF(std::uint32_t cf, const rocksdb::Slice& key, const rocksdb::Slice& value) override {
    if (db_writer_is_pointer_key(cf, key, blocks_, meta_)) return rocksdb::Status::OK();
    return with_handle(cf, [&](ColumnFamily h) { return out_.Merge(h, key, value); });
  }
  rocksdb::Status DeleteRangeCF(std::uint32_t cf, const rocksdb::Slice& begin, const rocksdb::Slice& end) override {
    return with_handle(cf, [&](ColumnFamily h) { return out_.DeleteRange(h, begin, end); });
  }
  void LogData(const rocksdb::Slice& blob) override { (void)out_.PutLogData(blob); }

 private:
  template <class F>
  rocksdb::Status with_handle(std::uint32_t cf, F&& write) {
    auto it = handles_.find(cf);
    if (it == handles_.end()) return rocksdb::Status::InvalidArgument("unknown column family id in batch");
    return write(it->second);
  }

  std::uint32_t blocks_;
  std::uint32_t meta_;
  rocksdb::WriteBatch& out_;
  std::unordered_map<std::uint32_t, ColumnFamily> handles_;
};

std::string db_writer_below_tip_text(std::string_view what, std::uint64_t index, std::uint64_t tip) {
  return fmt::format("{} {} is below the stored tip {}; latest-block pointers kept", what, index, tip);
}

Result<Bytes, std::string> db_writer_encode_block(const DbWriterEncoders& encoders, const blockchain::Block& block) {
  if (encoders.block) return encoders.block(block);
  auto bytes = blockchain::encode_block_record(block);
  if (!bytes) return Err(bytes.error().message);
  return std::move(*bytes);
}

Result<Bytes, std::string> db_writer_encode_tx(const DbWriterEncoders& encoders, const transaction::Transaction& tx) {
  if (encoders.transaction) return encoders.transaction(tx);
  auto bytes = transaction::encode_transaction_record(tx);
  if (!bytes) return Err(bytes.error().message);
  return std::move(*bytes);
}

class GroupRun {
 public:
  GroupRun(Store& db, const DbWriterEncoders& encoders) : store_(db), encoders_(encoders) {}

  std::vector<BlockchainError> run(std::vector<DbWriterCommand>& group) {
    for (DbWriterCommand& command : group) {
      if (is_database_quarantined()) {
        errors_.push_back(BlockchainError(BlockchainErrorKind::Database, "database is quarantined; write refused"));
        continue;  // the command's reply, if any, closes with the group
      }
      if (std::holds_alternative<ApplyBatch>(command) || std::holds_alternative<ApplyBatchAck>(command) ||
          std::holds_alternative<Flush>(command) || std::holds_alternative<RollbackTip>(command)) {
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
  // A reply due once the group batch is written; `kept` makes it PointersKept.
  struct PendingReply {
    WriteAck ack;
    std::optional<std::string> kept;
  };

  void answer_pending() {
    for (auto& p : pending_) {
      if (p.kept) {
        p.ack.send_pointers_kept(std::move(*p.kept));
      } else {
        p.ack.send_ok();
      }
    }
    pending_.clear();
  }

  void add_pending(WriteAck ack, std::optional<std::string> kept = std::nullopt) {
    pending_.push_back(PendingReply{std::move(ack), std::move(kept)});
  }

  // Writes what the group holds so far; its replies are answered on success and dropped
  // on failure. Either way the stored pointers are then the ones to compare with.
  Status commit_step() {
    group_latest_index_.reset();
    group_finalized_slot_.reset();
    if (!batch_.empty()) {
      WriteBatch old = std::exchange(batch_, WriteBatch());
      if (auto st = store_.write(old); !st) {
        pending_.clear();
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

  Result<Bytes, BlockchainError> encode_block(const blockchain::Block& block) {
    auto bytes = db_writer_encode_block(encoders_, block);
    if (bytes) return std::move(*bytes);
    VLOG_ERROR(kStorageLogTarget, "❌ DB_WRITER: Failed to serialize block {}: {}", block.index, bytes.error());
    return Err(serialization(fmt::format("Block serialization failed: {}", bytes.error())));
  }

  Outcome apply(WriteBlock& c) {
    auto blocks_found = required_cf(BLOCKS_CF, "BLOCKS_CF");
    if (!blocks_found) return Err(std::move(blocks_found).error());
    ColumnFamily blocks = *blocks_found;
    auto bytes = encode_block(c.block);
    if (!bytes) {
      c.ack.send_error(bytes.error().to_string());
      return Err(std::move(bytes).error());
    }
    const auto key = be8(c.block.index);
    batch_.put(blocks, key, *bytes);
    stage_block_hash_index(batch_, store_, c.block.hash, key);

    ColumnFamily meta = store_.cf(META_CF);
    const auto current = current_pointer(meta, META_LATEST_BLOCK_INDEX, group_latest_index_);
    if (current && c.block.index < *current) {
      // An older block never becomes the latest; only RollbackTip moves the tip back.
      std::string text = db_writer_below_tip_text("block", c.block.index, *current);
      VLOG_WARN(kStorageLogTarget, "DB_WRITER: {}", text);
      add_pending(std::move(c.ack), std::move(text));
      return {};
    }
    batch_.put(blocks, LATEST_BLOCK_KEY, *bytes);
    if (meta) {
      batch_.put(meta, META_LATEST_BLOCK_INDEX, key);
      batch_.put(meta, META_LATEST_BLOCK_HASH, c.block.hash);
    }
    group_latest_index_ = c.block.index;
    add_pending(std::move(c.ack));
    return {};
  }

  Outcome put_unconfirmed(ColumnFamily cf, const transaction::Transaction& tx, bool in_batch) {
    auto bytes = db_writer_encode_tx(encoders_, tx);
    const std::string id = transaction::transaction_id(tx);
    if (!bytes) {
      VLOG_ERROR(kStorageLogTarget, "❌ DB_WRITER: Failed to serialize {} {}: {}",
                 in_batch ? "batch transaction" : "transaction", id, bytes.error());
      return Err(serialization(
          fmt::format("{} serialization failed: {}", in_batch ? "Batch transaction" : "Transaction", bytes.error())));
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
    auto bytes = db_writer_encode_tx(encoders_, c.tx);
    if (!bytes) {
      const std::string id = transaction::transaction_id(c.tx);
      VLOG_ERROR(kStorageLogTarget, "❌ DB_WRITER: Failed to serialize transaction {}: {}", id, bytes.error());
      c.ack.send_error(bytes.error());
      return Err(serialization(fmt::format("Transaction serialization failed: {}", bytes.error())));
    }
    batch_.put(cf, transaction::transaction_id(c.tx), *bytes);
    add_pending(std::move(c.ack));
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
      auto bytes = db_writer_encode_tx(encoders_, tx);
      const std::string id = transaction::transaction_id(tx);
      if (!bytes) {
        std::string text = fmt::format("Batch transaction serialization failed for {}: {}", id, bytes.error());
        c.ack.send_error(text);
        return Err(serialization(std::move(text)));
      }
      batch_.put(cf, id, *bytes);
    }
    add_pending(std::move(c.ack));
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

  // A sender's batch whose latest-block keys name a block below the stored tip (or no block
  // at all) loses those keys; the text says so. Call after commit_step.
  Result<std::optional<std::string>, BlockchainError> keep_pointers(WriteBatch& batch) {
    ColumnFamily blocks = store_.cf(BLOCKS_CF);
    ColumnFamily meta = store_.cf(META_CF);
    if (!blocks || !meta) return std::optional<std::string>();
    DbWriterPointerScan scan(blocks->GetID(), meta->GetID());
    if (auto st = batch.raw().Iterate(&scan); !st.ok()) return Err(rocksdb_error_to_blockchain_error(st.ToString()));
    if (!scan.found) return std::optional<std::string>();
    const auto tip = current_pointer(meta, META_LATEST_BLOCK_INDEX, std::nullopt);
    std::string text;
    if (!scan.index) {
      text = "batch writes latest-block keys without an 8-byte latest_block_index; latest-block pointers kept";
    } else if (tip && *scan.index < *tip) {
      text = db_writer_below_tip_text("batch block", *scan.index, *tip);
    } else {
      return std::optional<std::string>();
    }
    WriteBatch stripped;
    DbWriterPointerStrip strip(store_, blocks->GetID(), meta->GetID(), stripped.raw());
    if (auto st = batch.raw().Iterate(&strip); !st.ok()) return Err(rocksdb_error_to_blockchain_error(st.ToString()));
    batch = std::move(stripped);
    VLOG_WARN(kStorageLogTarget, "DB_WRITER: {}", text);
    return std::optional<std::string>(std::move(text));
  }

  Outcome apply(ApplyBatch& c) {
    if (auto st = commit_step(); !st) return Err(rocksdb_error_to_blockchain_error(st.error()));
    auto kept = keep_pointers(c.batch);
    if (!kept) return Err(std::move(kept).error());
    if (auto st = store_.write(c.batch); !st) return Err(rocksdb_error_to_blockchain_error(st.error()));
    return {};
  }

  Outcome apply(ApplyBatchAck& c) {
    Status st = commit_step();
    std::optional<std::string> kept;
    if (st) {
      auto checked = keep_pointers(c.batch);
      if (!checked) {
        c.ack.send_error(checked.error().to_string());
        return Err(std::move(checked).error());
      }
      kept = std::move(*checked);
      st = store_.write(c.batch);
    }
    if (st) st = log_flush_step();
    if (!st) {
      BlockchainError e = rocksdb_error_to_blockchain_error(st.error());
      c.ack.send_error(e.to_string());
      return Err(std::move(e));
    }
    if (kept) {
      c.ack.send_pointers_kept(std::move(*kept));
    } else {
      c.ack.send_ok();
    }
    return {};
  }

  Outcome apply(RollbackTip& c) {
    auto fail = [&](BlockchainError e) -> Outcome {
      c.ack.send_error(e.to_string());
      return Err(std::move(e));
    };
    auto blocks = required_cf(BLOCKS_CF, "BLOCKS_CF");
    if (!blocks) return fail(std::move(blocks).error());
    auto meta = required_cf(META_CF, "META_CF");
    if (!meta) return fail(std::move(meta).error());
    auto bytes = encode_block(c.block);
    if (!bytes) return fail(std::move(bytes).error());

    Status st = commit_step();
    if (st) {
      const auto key = be8(c.block.index);
      c.batch.put(*blocks, key, *bytes);
      stage_block_hash_index(c.batch, store_, c.block.hash, key);
      c.batch.put(*blocks, LATEST_BLOCK_KEY, *bytes);
      c.batch.put(*meta, META_LATEST_BLOCK_INDEX, key);
      c.batch.put(*meta, META_LATEST_BLOCK_HASH, c.block.hash);
      st = store_.write(c.batch);
    }
    if (st) st = log_flush_step();
    if (!st) return fail(rocksdb_error_to_blockchain_error(st.error()));
    VLOG_WARN(kStorageLogTarget, "DB_WRITER: latest-block pointers rolled back to block {}", c.block.index);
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
  const DbWriterEncoders& encoders_;
  WriteBatch batch_;
  std::vector<PendingReply> pending_;
  std::vector<BlockchainError> errors_;
  // Pointers set by commands in the group batch, not yet written.
  std::optional<std::uint64_t> group_latest_index_;
  std::optional<std::uint64_t> group_finalized_slot_;
};

}  // namespace

std::vector<BlockchainError> process_command_group(Store& db, std::vector<DbWriterCommand>& group,
                                                   const DbWriterEncoders& encoders) {
  return GroupRun(db, encoders).run(group);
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
      std::vector<BlockchainError> errors = process_command_group(*db, group, options.encoders);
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
