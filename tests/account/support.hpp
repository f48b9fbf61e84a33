#pragma once
// Fixtures of the account-store tests: a fresh working folder per test (the account files
// live under "./data/validator_default"), an opened main database, captured log lines and
// the process-wide account caches emptied around each test.
#include <filesystem>
#include <functional>
#include <thread>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "account/account_caches.hpp"
#include "account/account_loader.hpp"
#include "account/slot_account_files.hpp"
#include "crypto/ed25519.hpp"
#include "node/node_identity.hpp"
#include "runtime/testing.hpp"
#include "storage/db_writer.hpp"
#include "storage/test_support.hpp"
#include "testing/captured_log.hpp"
#include "testing/scoped_cwd.hpp"
#include "util/log.hpp"

namespace velta::account::test {

using storage::testing::TempDir;

using test_support::CapturedLog;
using test_support::ScopedCwd;

// The node key pair, installed once so that no test resolves key files.
inline void install_test_node_key() {
  if (!node::node_identity().has_node_keypair()) node::init_global_node_keypair(crypto::ed25519_generate());
}

inline void clear_account_globals() {
  install_test_node_key();
  ACCOUNTS().clear();
  DIRTY_ACCOUNTS().clear();
  ACCOUNT_LRU().clear();
  APPENDVEC_CACHE().clear();
  clear_account_caches();
}

// A temporary working folder with a main database at "./db"; caches emptied before and after;
// the database must be held by the fixture alone at the end.
class AccountStoreTest : public ::testing::Test {
 protected:
  AccountStoreTest() : cwd_(dir_.path()) {
    db_ = storage::testing::open_main(dir_, "db");
    clear_account_globals();
  }
  ~AccountStoreTest() override {
    clear_account_globals();
    storage::testing::close_main(db_);
  }

  template <class T>
  T run(runtime::Task<T> task) {
    return runtime::run_to_completion(std::move(task));
  }

  storage::Store& store() const { return db_->db(); }
  void put_raw(std::string_view key, const Bytes& value) {
    ASSERT_TRUE(store().put(store().cf("accounts"), key, value));
  }
  void put_account(std::string_view key, AccountData data) { put_raw(key, *codec::compact_encode(data)); }
  std::optional<Bytes> stored(std::string_view key) const { return *store().get(store().cf("accounts"), key); }

  TempDir dir_;
  ScopedCwd cwd_;
  std::shared_ptr<storage::Database> db_;
};

// A stand-in write actor on its own thread: every command goes to `answer`, in queue order.
class FakeWriter {
 public:
  using Answer = std::function<void(storage::DbWriterCommand& command, std::size_t index)>;
  explicit FakeWriter(Answer answer) {
    auto [tx, rx] = storage::db_writer_channel(64);
    sender_ = std::move(tx);
    thread_ = std::thread([rx = std::move(rx), answer = std::move(answer)]() mutable {
      std::size_t index = 0;
      while (auto command = rx.recv()) answer(*command, index++);
    });
  }
  ~FakeWriter() {
    sender_ = storage::DbWriterSender();
    thread_.join();
  }
  FakeWriter(const FakeWriter&) = delete;
  FakeWriter& operator=(const FakeWriter&) = delete;

  const storage::DbWriterSender* sender() const { return &sender_; }

 private:
  storage::DbWriterSender sender_;
  std::thread thread_;
};

// The acknowledgement a command carries, if any.
inline storage::WriteAck* ack_of(storage::DbWriterCommand& command) {
  if (auto* c = std::get_if<storage::ApplyBatchAck>(&command)) return &c->ack;
  if (auto* c = std::get_if<storage::Flush>(&command)) return &c->ack;
  return nullptr;
}

inline AccountData balance_of(u128 balance, std::optional<Bytes> storage = std::nullopt) {
  return AccountData{balance, std::move(storage)};
}

}  // namespace velta::account::test
