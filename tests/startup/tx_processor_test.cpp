// The diagnostic transaction processor against fake chain, fabric and account store.
#include "startup/tasks/tx_processor.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <thread>

#include "runtime/runtime.hpp"
#include "runtime/task_group.hpp"
#include "runtime/test_clock.hpp"
#include "runtime/testing.hpp"
#include "testing/captured_log.hpp"
#include "util/env.hpp"

namespace velta::startup {
namespace {

using test_support::CapturedLog;
using transaction::Transaction;

struct FakeNode {
  std::atomic<std::uint64_t> slot{5};  // moved by a test while the loop runs
  bool leader = true;
  std::optional<std::vector<Transaction>> pending = std::vector<Transaction>{};
  std::vector<std::string> forgotten;
  std::map<std::string, u128> stored;
  std::map<std::string, u128> overlay;
  std::string failing_save;

  TxProcessorServices services() {
    TxProcessorServices s;
    s.chain_slot_and_poh = [this]() -> runtime::Task<std::pair<std::uint64_t, std::uint64_t>> {
      co_return std::pair<std::uint64_t, std::uint64_t>{slot.load(), 77};
    };
    s.leads_slot = [this](std::uint64_t) -> runtime::Task<std::pair<bool, std::size_t>> {
      co_return std::pair<bool, std::size_t>{leader, 1};
    };
    s.take_all_pending = [this] { return std::exchange(pending, std::vector<Transaction>{}); };
    s.forget_transaction = [this](const std::string& key) { forgotten.push_back(key); };
    s.balance = [this](std::string account, std::uint64_t) -> runtime::Task<Result<u128, std::string>> {
      co_return stored[account];
    };
    s.save = [this](std::string account, std::uint64_t balance, std::uint64_t) -> runtime::Task<Status> {
      if (account == failing_save) co_return Err(std::string("disk gone"));
      stored[account] = balance;
      co_return Status{};
    };
    s.update_chain = [this](std::string a, u128 ab, std::string b, u128 bb) -> runtime::Task<void> {
      overlay[a] = ab;
      overlay[b] = bb;
      co_return;
    };
    return s;
  }
};

Transaction transfer(std::string from, std::string to, u128 amount, std::uint64_t fee, std::uint64_t nonce = 0) {
  Transaction tx;
  tx.transaction_type = transaction::TransactionType::Transfer;
  tx.from = std::move(from);
  tx.to = std::move(to);
  tx.amount = amount;
  tx.fee = fee;
  tx.timestamp = nonce;
  tx.tx_hash = "tx-" + std::to_string(nonce);
  return tx;
}

TEST(TxProcessor, EnableSpellings) {
  for (auto [value, on] : {std::pair<const char*, bool>{"1", true}, {"true", true}, {"TRUE", true}, {"yes", true},
                           {"YES", true}, {"True", false}, {"on", false}, {"", false}}) {
    ASSERT_TRUE(util::env_set("ENABLE_TX_PROCESSOR", value));
    EXPECT_EQ(util::env_truthy_exact("ENABLE_TX_PROCESSOR"), on) << value;
  }
  util::env_remove("ENABLE_TX_PROCESSOR");
  EXPECT_FALSE(util::env_truthy_exact("ENABLE_TX_PROCESSOR"));
}

TEST(TxProcessor, RepeatTickIsSilentAndEmptyLedSlotLogsItsLines) {
  FakeNode node;
  const auto services = node.services();
  TxProcessorState state;
  CapturedLog log;
  runtime::run_to_completion(tx_processor_tick(state, services));
  EXPECT_TRUE(log.contains("[EMPTY BLOCK] Leader for slot 5 - producing empty block to maintain chain"));
  EXPECT_TRUE(log.contains("[TX_PROCESSOR] Processing 0 transactions for slot 5"));
  EXPECT_TRUE(log.contains("[TX_PROCESSOR] Slot 5 complete: 0 success, 0 failed"));
  EXPECT_FALSE(log.contains("[LEADER SLOT 5] Completed"));
  EXPECT_EQ(state.last_slot, 5u);
  log.clear();
  runtime::run_to_completion(tx_processor_tick(state, services));
  EXPECT_TRUE(log.lines().empty());
}

TEST(TxProcessor, AtMostFiftyThousandPerSlot) {
  FakeNode node;
  node.stored["a"] = 1'000'000'000;
  std::vector<Transaction> many;
  for (std::size_t i = 0; i < kTxProcessorSlotLimit + 1; ++i) many.push_back(transfer("a", "b", 1, 0, i));
  node.pending = std::move(many);
  TxProcessorState state;
  const auto services = node.services();
  runtime::run_to_completion(tx_processor_tick(state, services));
  EXPECT_EQ(node.forgotten.size(), kTxProcessorSlotLimit);
  EXPECT_EQ(node.stored["b"], kTxProcessorSlotLimit);
  EXPECT_TRUE(node.pending && node.pending->empty());  // the extra one is gone from the fabric too
}

TEST(TxProcessor, ProcessingOutcomes) {
  struct Case {
    const char* name;
    u128 sender, receiver;
    std::string failing_save;
    std::string error;
    u128 sender_after, receiver_after;
  };
  constexpr u128 kMax64 = UINT64_MAX;
  const std::vector<Case> cases = {
      {"exact balance", 105, 0, "", "", 0, 100},
      {"one short", 104, 0, "", "Insufficient balance: 104 < 105 for slot 5", 104, 0},
      {"receiver above u64", 105, kMax64, "", "New balance 18446744073709551715 of b exceeds the 64-bit account "
                                              "balance in slot 5", 105, kMax64},
      {"receiver save fails", 105, 0, "b", "Failed to save receiver account in slot 5: disk gone", 105, 0},
  };
  for (const auto& c : cases) {
    FakeNode node;
    node.stored["a"] = c.sender;
    node.stored["b"] = c.receiver;
    node.failing_save = c.failing_save;
    const auto services = node.services();
    auto done = runtime::run_to_completion(process_transaction_with_poh(transfer("a", "b", 100, 5), services));
    EXPECT_EQ(done ? std::string() : done.error(), c.error) << c.name;
    EXPECT_EQ(node.stored["a"], c.sender_after) << c.name;
    EXPECT_EQ(node.stored["b"], c.receiver_after) << c.name;
    EXPECT_EQ(node.overlay.empty(), !c.error.empty()) << c.name;
  }
}

TEST(TxProcessor, FollowerSkipsAndCountsBothOutcomes) {
  FakeNode node;
  node.leader = false;
  TxProcessorState state;
  const auto services = node.services();
  CapturedLog log;
  runtime::run_to_completion(tx_processor_tick(state, services));
  EXPECT_EQ(state.last_slot, 5u);
  EXPECT_FALSE(log.contains("[TX_PROCESSOR] Processing"));

  node.leader = true;
  node.slot = 6;
  node.stored["a"] = 50;
  node.pending = std::vector<Transaction>{transfer("a", "b", 10, 0, 1), transfer("a", "b", 100, 0, 2)};
  runtime::run_to_completion(tx_processor_tick(state, services));
  EXPECT_TRUE(log.contains("[LEADER SLOT 6] Completed: 1 successful, 1 failed transactions"));
  EXPECT_EQ(node.forgotten.size(), 2u);
}

// The loop ticks once per slot duration on the runtime's clock, and a tick acts only when the
// chain's slot moved.
TEST(TxProcessor, MainLoopTicksEverySlotDuration) {
  FakeNode node;
  TxProcessorServices services = node.services();
  services.slot_duration_ms = 400;
  const auto eventually = [](const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::yield();
    }
    return true;
  };
  CapturedLog log;
  auto clock = std::make_shared<runtime::TestClock>();
  runtime::RuntimeOptions options;
  options.worker_threads = 1;
  options.test_clock = clock;
  auto rt = std::move(*runtime::Runtime::create(options));
  auto tasks = std::make_unique<runtime::TaskGroup>(rt->executor(), 1);
  ASSERT_TRUE(tasks->try_spawn(tx_processor_main_loop(services)));
  const std::string slot5 = "[TX_PROCESSOR] Processing 0 transactions for slot 5";
  const std::string slot6 = "[TX_PROCESSOR] Processing 0 transactions for slot 6";

  // The 50 ms start pause, then the first tick at once.
  ASSERT_TRUE(eventually([&] { return clock->pending() > 0; }));
  rt->block_on(clock->advance(std::chrono::milliseconds(50)));
  ASSERT_TRUE(eventually([&] { return log.count(slot5) == 1; }));
  // A slot later with the chain still at slot 5: the tick stays silent.
  rt->block_on(clock->advance(std::chrono::milliseconds(400)));
  node.slot = 6;
  rt->block_on(clock->advance(std::chrono::milliseconds(399)));
  EXPECT_EQ(log.count(slot6), 0u);
  rt->block_on(clock->advance(std::chrono::milliseconds(1)));
  ASSERT_TRUE(eventually([&] { return log.count(slot6) == 1; }));
  EXPECT_EQ(log.count(slot5), 1u);
  tasks.reset();
  rt->shutdown();
}

}  // namespace
}  // namespace velta::startup
