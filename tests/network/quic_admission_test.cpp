#include "network/quic_admission.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "network/memory_connection.hpp"
#include "registry_fixture.hpp"
#include "runtime/test_clock.hpp"
#include "runtime/testing.hpp"
#include "testing/captured_log.hpp"

namespace velta::network::quic_admission_test {
namespace {

using namespace std::chrono_literals;

struct AdmissionRig {
  testing::HandClockRegistry reg;
  std::shared_ptr<QuicConnection> connection = make_memory_connection(*SocketAddr::parse("10.0.0.2:9001"));
  bool keep = true;
  std::vector<std::pair<std::string, std::uint64_t>> overrides;
  int refreshes = 0;
  int spawned = 0;
  std::optional<std::uint64_t> peer_genesis;

  std::shared_ptr<AdmissionServices> services() {
    auto s = std::make_shared<AdmissionServices>();
    s->registry = reg.manager;
    s->own_id = "own-key";
    s->run_handshake = [](std::shared_ptr<QuicConnection>) -> runtime::Task<Result<std::string, std::string>> {
      co_return std::string("peer-key");
    };
    s->register_connection = [this](std::string, SocketAddr, std::shared_ptr<QuicConnection>) -> runtime::Task<bool> {
      co_return keep;
    };
    s->validator_allowed = [](std::string_view) { return true; };
    s->ensure_registered = [](std::string) -> runtime::Task<Status> { co_return Status{}; };
    s->directory_stake = [](std::string id) -> runtime::Task<Result<std::uint64_t>> {
      co_return id == "own-key" ? std::uint64_t{2'000'000'000} : std::uint64_t{0};
    };
    s->genesis_stake = [this](std::string_view id) -> std::optional<std::uint64_t> {
      return id == "peer-key" ? peer_genesis : std::nullopt;
    };
    s->configured_stake = [](std::string_view) -> std::optional<std::uint64_t> { return std::nullopt; };
    s->override_stake = [this](std::string id, std::uint64_t stake) -> runtime::Task<Status> {
      overrides.emplace_back(id, stake);
      co_return Status{};
    };
    s->refresh = [this]() -> runtime::Task<Status> {
      ++refreshes;
      co_return Status{};
    };
    s->is_validator = true;
    s->min_stake = [] { return std::uint64_t{1'000'000'000}; };
    s->spawn = [this](runtime::Task<void>) {
      ++spawned;
      return true;
    };
    return s;
  }
};

TEST(QuicAdmissionTest, TieBreakerLoserDoesNoFurtherWork) {
  AdmissionRig rig;
  rig.keep = false;
  rig.peer_genesis = 5;
  test_support::CapturedLog log;
  auto done = runtime::run_to_completion(handshake_new_connection(rig.services(), rig.connection));
  EXPECT_TRUE(done);
  EXPECT_TRUE(rig.overrides.empty());
  EXPECT_EQ(rig.spawned, 0);
  EXPECT_FALSE(rig.reg.peers().get("peer-key"));
  EXPECT_EQ(log.count("ValidatorAnnouncement"), 0u);
}

TEST(QuicAdmissionTest, GenesisStakeAndRegistration) {
  AdmissionRig rig;
  rig.peer_genesis = 0;
  auto done = runtime::run_to_completion(handshake_new_connection(rig.services(), rig.connection));
  EXPECT_TRUE(done);
  ASSERT_EQ(rig.overrides.size(), 1u) << "a genesis validator gets its genesis stake, 0 included";
  EXPECT_EQ(rig.overrides[0].second, 0u);
  EXPECT_EQ(rig.spawned, 2) << "the refresh and the slot comparison";
  auto rec = rig.reg.get("peer-key");
  EXPECT_EQ(rec.score.load(), kHandshakePeerScore);
  EXPECT_TRUE(rec.quic_state && rec.quic_state->connection == rig.connection);
}

TEST(QuicAdmissionTest, RoleAndStakeDecideTheAnnouncement) {
  struct Case {
    std::optional<std::string> node_type;
    std::uint64_t own_stake;
    bool sent;
  };
  const Case cases[] = {
      {"Validator", 2'000'000'000, true},
      {"VALIDATOR", 2'000'000'000, true},
      {"fullnode", 2'000'000'000, false},
      {std::nullopt, 999'999'999, false},
  };
  for (const auto& c : cases) {
    AdmissionRig rig;
    auto s = rig.services();
    s->node_type = c.node_type;
    s->directory_stake = [&](std::string id) -> runtime::Task<Result<std::uint64_t>> {
      co_return id == "own-key" ? c.own_stake : std::uint64_t{0};
    };
    test_support::CapturedLog log;
    runtime::run_to_completion(handshake_new_connection(s, rig.connection));
    EXPECT_EQ(log.count("📢 Sent ValidatorAnnouncement over QUIC to peer-key"), c.sent ? 1u : 0u)
        << c.node_type.value_or("-") << " " << c.own_stake;
    EXPECT_EQ(log.count("min=1000000000"), c.sent ? 0u : 1u);
  }
}

TEST(QuicAdmissionTest, SlotComparisonSeedsOnce) {
  for (bool seeded : {true, false}) {
    AdmissionRig rig;
    auto s = rig.services();
    s->current_slot = [] { return std::optional<std::uint64_t>(10); };
    s->query_peer_slot = [](std::shared_ptr<QuicConnection>,
                            std::string peer) -> runtime::Task<Result<std::uint64_t, std::string>> {
      EXPECT_EQ(peer, "peer-key");
      co_return std::uint64_t{50};
    };
    s->seed_startup_slot = [&](std::uint64_t) { return seeded; };
    boost::asio::io_context ctx;
    auto clock = std::make_shared<runtime::TestClock>();
    runtime::use_test_clock(ctx, clock);
    test_support::CapturedLog log;
    boost::asio::co_spawn(ctx, immediate_slot_sync_task(s, rig.connection, "peer-key"), boost::asio::detached);
    runtime::run_to_completion(ctx, clock->advance(300ms));
    EXPECT_TRUE(log.contains("🚀 [NewPeer] Peer has higher slot! Startup seeding from 10 to 50 (once)"));
    EXPECT_EQ(log.count("✅ [NewPeer] Applied startup slot seed to 50"), seeded ? 1u : 0u);
    EXPECT_EQ(log.count("↩️ [NewPeer] Startup seed already applied or disabled"), seeded ? 0u : 1u);
  }
}

}  // namespace
}  // namespace velta::network::quic_admission_test
