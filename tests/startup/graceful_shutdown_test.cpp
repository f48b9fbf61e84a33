#include "startup/graceful_shutdown.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "runtime/test_clock.hpp"
#include "runtime/test_support.hpp"
#include "runtime/testing.hpp"
#include "testing/captured_log.hpp"
#include "testing/temp_dir.hpp"
#include "vornic/enhanced_bft.hpp"

namespace velta::startup {
namespace {

using namespace std::chrono_literals;
using test_support::CapturedLog;
using util::log::Level;

constexpr const char* kStepLines[] = {
    "[SHUTDOWN 1/5] Stopping new block production and mempool intake...",
    "[SHUTDOWN 2/5] Notifying peers of graceful shutdown...",
    "[SHUTDOWN 3/5] Waiting for in-flight blocks to finalize (2s grace)...",
    "[SHUTDOWN 4/5] Flushing RocksDB WAL, tower state, and draining write queue...",
    "[SHUTDOWN 5/5] Shutdown complete. All state persisted.",
};

vornic::EngineHandle shutdown_tower_engine(std::uint64_t root) {
  auto engine = std::make_shared<runtime::RwLock<vornic::VornicBft>>(nullptr, nullptr);
  auto guard = engine->try_write();
  auto tower = (*guard)->tower.try_write();
  (*tower)->root_slot = root;
  return engine;
}

Bytes shutdown_read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

struct ShutdownWorld {
  boost::asio::io_context ctx{1};
  std::shared_ptr<runtime::TestClock> clock = std::make_shared<runtime::TestClock>();
  std::atomic<int> wal_flushes{0};
  ShutdownWorld() { runtime::use_test_clock(ctx, clock); }

  // Runs the shutdown to its end; answers the test-clock time it took.
  runtime::Duration run(const ShutdownServices& services) {
    bool done = false;
    runtime::test::spawn(ctx, [&]() -> runtime::Task<void> {
      co_await graceful_shutdown(services);
      done = true;
    });
    const auto start = clock->now();
    ctx.poll();
    runtime::Duration finished_at{};
    for (int i = 0; i < 20'000 && !done; ++i) {
      if (clock->pending() == 0) std::this_thread::yield();  // a blocking call is on the pool
      runtime::run_to_completion(ctx, clock->advance(10ms));
      ctx.poll();
      if (done) finished_at = clock->now() - start;
    }
    EXPECT_TRUE(done);
    return finished_at;
  }
};

TEST(GracefulShutdown, FiveStepsInOrderPersistingTheTowerAtomically) {
  test_support::TempDir dir;
  const std::string path = dir.sub("data/node/tower.bin");
  auto engine = shutdown_tower_engine(77);
  ShutdownWorld w;

  validator::ValidatorKey own{};
  own[0] = 9;
  auto set = std::make_shared<validator::SetLock>();
  (**set->try_write()).validators = {validator::ValidatorInfo(validator::ValidatorKey{}, 5, true),
                                     validator::ValidatorInfo(own, 5, true)};
  ShutdownServices s;
  s.peer_count = [] { return std::size_t{3}; };
  s.manager = std::make_shared<validator::ValidatorSetManager>(nullptr, set, nullptr);
  s.own_key = own;
  s.persist_tower = [&] { return write_tower_snapshot(engine, path); };
  s.flush_wal = [&] { ++w.wal_flushes; };
  bool defi = false;
  s.persist_defi = [&]() -> runtime::Task<void> {
    defi = true;
    co_return;
  };
  s.persist_tokens = []() -> runtime::Task<Status> { co_return Status{}; };

  CapturedLog log("info");
  const auto took = w.run(s);
  EXPECT_GE(took, 2500ms);
  std::size_t at = 0;
  const auto lines = log.messages();
  for (const char* step : kStepLines) {
    while (at < lines.size() && lines[at].find(step) == std::string::npos) ++at;
    EXPECT_LT(at, lines.size()) << "missing or out of order: " << step;
  }
  EXPECT_TRUE(log.contains("📡 Notifying 3 peers of shutdown"));
  EXPECT_TRUE(log.contains("✅ Marked self as offline in validator set"));
  EXPECT_FALSE((**set->try_read()).validators[1].is_online);
  EXPECT_TRUE((**set->try_read()).validators[0].is_online);
  EXPECT_TRUE(log.contains("[SHUTDOWN] Tower state persisted to " + path));
  auto stored = vornic::decode_tower_disk_state(shutdown_read_file(path));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->root_slot, 77U);
  EXPECT_EQ(w.wal_flushes.load(), 2);
  EXPECT_TRUE(defi);
  EXPECT_TRUE(log.contains("[SHUTDOWN] DeFi state persisted to DB"));
  EXPECT_TRUE(log.contains("[SHUTDOWN] QMX Token state persisted to DB"));

  // A second shutdown replaces the file whole.
  (*(*engine->try_write())->tower.try_write())->root_slot = 78;
  ShutdownWorld again;
  again.run(s);
  EXPECT_EQ(vornic::decode_tower_disk_state(shutdown_read_file(path))->root_slot, 78U);
}

TEST(GracefulShutdown, TheFirstStepWaitsForWorkUnderWayAndAdmitsNoMore) {
  util::ShutdownGate gate;
  auto proposal = gate.enter();
  ASSERT_TRUE(proposal);
  ShutdownServices s;
  s.production_gate = &gate;
  CapturedLog log("info");
  std::thread finisher([&] {
    while (!gate.closed()) std::this_thread::yield();
    EXPECT_FALSE(log.contains(kStepLines[0]));  // the proposal under way is still running
    proposal.reset();
  });
  ShutdownWorld w;
  w.run(s);
  finisher.join();
  EXPECT_TRUE(log.contains(kStepLines[0]));
  EXPECT_FALSE(gate.enter());

  // Work that does not end in time is reported, and the shutdown goes on.
  util::ShutdownGate stuck;
  auto held = stuck.enter();
  EXPECT_FALSE(stuck.close(std::chrono::milliseconds(1)));
  EXPECT_FALSE(stuck.enter());
}

// Files written while it lives stop at `bytes` (the write fails with EFBIG instead of SIGXFSZ).
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = saved_;
    limited.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limited);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, old_handler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit saved_{};
  sighandler_t old_handler_{};
};

TEST(GracefulShutdown, AnInterruptedTowerWriteLeavesThePreviousFileWhole) {
  test_support::TempDir dir;
  const std::string path = dir.sub("tower.bin");
  auto engine = shutdown_tower_engine(77);
  ASSERT_TRUE(runtime::run_to_completion(write_tower_snapshot(engine, path)));
  const Bytes before = shutdown_read_file(path);

  // A longer tower whose write is cut off part-way, as a crash or a full disk would.
  {
    auto guard = engine->try_write();
    auto tower = (*guard)->tower.try_write();
    (*tower)->root_slot = 90;
    for (std::uint64_t slot = 91; slot < 101; ++slot) {
      (*tower)->votes.push_back(vornic::TowerVote{slot, {}, 2, 1, 1.0, 0});
    }
  }
  Result<std::string> written = std::string();
  {
    FileSizeLimit limit(before.size() + 50);
    written = runtime::run_to_completion(write_tower_snapshot(engine, path));
  }
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().starts_with("write tower snapshot " + path + ": ")) << written.error();
  EXPECT_EQ(shutdown_read_file(path), before);
  EXPECT_EQ(vornic::decode_tower_disk_state(shutdown_read_file(path))->root_slot, 77U);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);

  // A partial temporary that a killed writer left behind does not block the next write.
  { std::ofstream(dir.sub(".tower.bin.tmp-0011223344556677"), std::ios::binary) << "partial"; }
  ASSERT_TRUE(runtime::run_to_completion(write_tower_snapshot(engine, path)));
  EXPECT_EQ(vornic::decode_tower_disk_state(shutdown_read_file(path))->votes.size(), 10U);
}

TEST(GracefulShutdown, FailuresAreLoggedAndTheStepsGoOn) {
  test_support::TempDir dir;
  const std::string blocker = dir.sub("file");
  { std::ofstream(blocker) << "x"; }
  auto engine = shutdown_tower_engine(1);
  ShutdownWorld w;
  auto set = std::make_shared<validator::SetLock>();
  validator::ValidatorKey own{};
  own[0] = 9;
  (**set->try_write()).validators = {validator::ValidatorInfo(own, 5, true)};
  ShutdownServices s;  // no peer registry, no DeFi service
  s.manager = std::make_shared<validator::ValidatorSetManager>(nullptr, set, nullptr);
  s.own_key = own;
  s.persist_tower = [&] { return write_tower_snapshot(engine, blocker + "/sub/tower.bin"); };
  s.persist_tokens = []() -> runtime::Task<Status> { co_return Err(std::string("CONTRACT_KV_CF not found")); };

  CapturedLog log("info");
  w.run(s);
  EXPECT_FALSE(log.contains("peers of shutdown"));
  EXPECT_TRUE((**set->try_read()).validators[0].is_online);
  EXPECT_TRUE(log.has("[SHUTDOWN] Failed to persist tower state: create tower directory " + blocker + "/sub: ",
                      Level::warn));
  EXPECT_FALSE(log.contains("DeFi"));
  EXPECT_TRUE(log.has("[SHUTDOWN] QMX Token persist failed: CONTRACT_KV_CF not found", Level::warn));
  EXPECT_TRUE(log.contains(kStepLines[4]));

  // Own record missing: the count line but no offline line.
  ShutdownWorld w2;
  s.peer_count = [] { return std::size_t{0}; };
  s.own_key[0] = 1;
  CapturedLog second("info");
  w2.run(s);
  EXPECT_TRUE(second.contains("📡 Notifying 0 peers of shutdown"));
  EXPECT_FALSE(second.contains("Marked self as offline"));
}

}  // namespace
}  // namespace velta::startup
