// A lone validator inside the process: its block, its own vote and the next finalization pass
// finalize the slot durably, and a restarted engine resumes from it. No network.
#include <gtest/gtest.h>

#include "storage/records.hpp"
#include "testing/captured_log.hpp"
#include "testing/scoped_cwd.hpp"
#include "vornic/engine/finalization_loop.hpp"
#include "vornic/engine/finalization_pass.hpp"
#include "vornic/engine/leader_vote.hpp"
#include "vornic/engine/rehydrate.hpp"
#include "vornic/engine/support.hpp"

namespace velta::vornic {
namespace {

using namespace engine_test;

TEST(LoneValidator, ItsBlockVoteAndNextPassFinalizeDurablyAndARestartResumes) {
  ScopedOwnVoteServices own_services{gate_only(true)};
  test_support::TempDir dir;
  test_support::ScopedCwd cwd{dir.path()};
  const auto own = seeded_key(1);
  const auto key = std::make_shared<const crypto::KeyPair>(own);
  store_global_finalized_slot(0);
  finalize_in_progress().store(0);

  // The produced block at slot 1, stored on the chain.
  auto produced = linear_chain(1);
  const std::string hash = produced.back().hash;
  {
    auto chain = reset_global_chain(produced);
    run(chain->write())->index_block_hash(hash, 1);
  }
  {
    auto db = open_engine_db(dir);
    EngineHandle handle = std::make_shared<runtime::RwLock<VornicBft>>(key, db);
    VornicBft* engine = &*run(handle->write());
    engine->current_slot = std::make_shared<std::atomic<std::uint64_t>>(1);
    run(engine->validator_set->write())->validators = {validator_of(own)};

    run(create_leader_vote_for_block(*engine, 1, h32('1'), h32('0')));
    test_support::CapturedLog log;
    auto guard = run(handle->read());
    run(vote_sweep_pass(const_cast<VornicBft&>(*guard)));
    EXPECT_EQ(*run(engine->finalized_slot.read()), 1u) << ::testing::PrintToString(log.messages());
    EXPECT_EQ(storage::get_last_finalized_slot(*db).value(), std::optional<std::uint64_t>(1));
    EXPECT_EQ(storage::get_finalized_hash(*db, 1).value(), std::optional<std::string>(hash));
  }

  auto reopened = open_engine_db(dir);
  EngineHandle restarted = std::make_shared<runtime::RwLock<VornicBft>>(key, reopened);
  run(rehydrate_bft_state(restarted));
  VornicBft* engine = &*run(restarted->write());
  EXPECT_EQ(*run(engine->finalized_slot.read()), 1u);
  EXPECT_EQ(run(engine->finalized_hash_by_slot.read())->at(1), hash);
}

}  // namespace
}  // namespace velta::vornic
