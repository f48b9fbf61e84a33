#include "tx_fabric/batch_admission_pool.hpp"

#include <gtest/gtest.h>

#include <pthread.h>

#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace velta::tx_fabric {
namespace {

using transaction::Transaction;

TEST(BatchAdmissionPool, ThreadCountSetting) {
  const struct {
    std::optional<std::string> text;
    std::size_t threads;
  } cases[] = {{std::nullopt, 4}, {"", 4}, {"abc", 4}, {"-1", 4}, {"99999999999999999999", 4},
               {"0", 1},          {" 8 ", 8}, {"+6", 6}, {"100", 32}, {"32", 32}};
  for (const auto& c : cases) EXPECT_EQ(batch_admission_threads(c.text), c.threads) << c.text.value_or("<unset>");
}

TEST(BatchAdmissionPool, WorkersAreNamedAndResultsKeepTheirPlaces) {
  auto pool = BatchAdmissionPool::build(3);
  ASSERT_TRUE(pool) << pool.error();
  EXPECT_EQ((*pool)->thread_count(), 3u);
  EXPECT_EQ(batch_admission_thread_name(0), "velta-batch-admit-0");
  std::vector<std::size_t> out(500, 0);
  std::mutex mutex;
  std::set<std::string> names;
  const std::function<void(std::size_t)> fn = [&](std::size_t i) {
    out[i] = i * 2;
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    std::lock_guard lock(mutex);
    names.insert(name);
  };
  (*pool)->run_indexed(out.size(), fn);
  for (std::size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], i * 2);
  // The kernel keeps 15 bytes of "velta-batch-admit-{i}".
  EXPECT_EQ(names, (std::set<std::string>{"velta-batch-adm"}));
  (*pool)->run_indexed(0, fn);  // nothing to do returns at once
}

TEST(AdmitBatchTransaction, RetriesOnlyTheOverloadTexts) {
  const struct {
    std::string refusal;  // empty: accepted
    int submissions;
    std::vector<long> pauses;
  } cases[] = {
      {"", 1, {}},
      {"fabric overloaded", 3, {5, 10, 15}},
      {"pipeline full", 3, {5, 10, 15}},
      {"Overloaded", 1, {}},
      {"signature verification failed", 1, {}},
  };
  for (const auto& c : cases) {
    int submissions = 0;
    std::vector<long> pauses;
    const BlockingSubmit submit = [&](Transaction tx) -> AdmissionResult<Transaction> {
      ++submissions;
      if (c.refusal.empty()) return tx;
      return Err(AdmissionError::overloaded(c.refusal + " #" + std::to_string(submissions)));
    };
    const BlockingPause pause = [&](std::chrono::milliseconds ms) { pauses.push_back(static_cast<long>(ms.count())); };
    auto result = admit_batch_transaction(Transaction{}, submit, pause);
    EXPECT_EQ(submissions, c.submissions) << c.refusal;
    EXPECT_EQ(pauses, c.pauses) << c.refusal;
    EXPECT_EQ(static_cast<bool>(result), c.refusal.empty());
    if (!result) {
      EXPECT_EQ(result.error().text, c.refusal + " #" + std::to_string(c.submissions));
    }
  }
}

}  // namespace
}  // namespace velta::tx_fabric
