#include "network/handshake_context.hpp"

#include <gtest/gtest.h>

#include "runtime/testing.hpp"
#include "testing/captured_log.hpp"

namespace velta::network {
namespace {

// A coroutine of its own: the broadcast may outlive the function object that started it.
runtime::Task<void> counted_broadcast(std::shared_ptr<int> count, std::size_t expected, validator::ValidatorSet set) {
  EXPECT_EQ(set.validators.size(), expected);
  ++*count;
  co_return;
}

TEST(HandshakeValidatorBroadcast, TheClientBroadcastsAnySetTheServerSkipsAnEmptyOne) {
  struct Case {
    const char* name;
    bool manager;
    std::size_t validators;
    int client_broadcasts, server_broadcasts;
    bool skip_logged;
  };
  const Case cases[] = {
      {"no manager", false, 0, 0, 0, false},
      {"empty set", true, 0, 1, 0, true},
      {"one validator", true, 1, 1, 1, false},
  };
  for (const auto& c : cases) {
    std::shared_ptr<validator::ValidatorSetManager> manager;
    if (c.manager) {
      manager = std::make_shared<validator::ValidatorSetManager>(nullptr, std::make_shared<validator::SetLock>(),
                                                                 nullptr);
      auto guard = manager->cached_set->try_write();
      (*guard)->validators.resize(c.validators);
    }
    auto count = std::make_shared<int>(0);
    const std::size_t expected = c.validators;
    const ValidatorSetBroadcast broadcast = [count, expected](validator::ValidatorSet set) {
      return counted_broadcast(count, expected, std::move(set));
    };
    int& broadcasts = *count;
    std::vector<runtime::Task<void>> spawned;
    const std::function<void(runtime::Task<void>)> spawn = [&](runtime::Task<void> t) {
      spawned.push_back(std::move(t));
    };
    test_support::CapturedLog log;
    runtime::run_to_completion(spawn_client_validator_broadcast(manager, spawn, broadcast));
    EXPECT_EQ(broadcasts, 0) << c.name;  // not waited for
    for (auto& task : spawned) runtime::run_to_completion(std::move(task));
    EXPECT_EQ(broadcasts, c.client_broadcasts) << c.name;

    broadcasts = 0;
    runtime::run_to_completion(server_validator_broadcast(manager, broadcast));
    EXPECT_EQ(broadcasts, c.server_broadcasts) << c.name;
    EXPECT_EQ(log.contains("[HANDSHAKE SNAPSHOT] Skipping broadcast – validator set currently empty"), c.skip_logged)
        << c.name;
  }
}

TEST(NodeHandshakeContext, ItsOwnValuesPassItsChecksAndSlotZeroIsKnown) {
  const auto ctx = node_handshake_context([](runtime::Task<void>) {});
  EXPECT_GT(ctx->slot_zero_unix_ms, 0u);  // the compiled-in genesis time
  EXPECT_FALSE(check_consensus_params("Server", *ctx, ctx->genesis_hash, ctx->slot_zero_unix_ms, ctx->slot_duration_ms,
                                      kHandshakeTicksPerSlot, ctx->slots_per_epoch,
                                      ctx->config_fingerprint(ctx->genesis_hash)));
  EXPECT_NE(ctx->genesis_hash, Bytes32{});
  EXPECT_TRUE(ctx->allowlisted("11111111111111111111111111111111"));  // no allowlist without a configuration
}

}  // namespace
}  // namespace velta::network
