#include "network/connection_cleanup.hpp"

#include <gtest/gtest.h>

#include "network/memory_connection.hpp"
#include "registry_fixture.hpp"
#include "testing/captured_log.hpp"

namespace velta::network {
namespace {

using namespace std::chrono_literals;
using testing::addr;
using testing::RegistryRig;

struct CleanupCase {
  const char* name;
  bool record_holds_failed;  // else the record holds `other` (or nothing, below)
  bool record_has_connection;
  bool table_holds_failed;
  bool cleared;
  bool table_entry_after;
};

TEST(ConnectionCleanup, ClearsOnlyTheSelectedConnection) {
  const CleanupCase cases[] = {
      {"current, table the same", true, true, true, true, false},
      {"current, another transport entry", true, true, false, true, true},
      {"stale: a newer connection selected", false, true, true, false, true},
      {"no connection selected", false, false, true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RegistryRig rig;
    test_support::CapturedLog log;
    auto failed = make_memory_connection();
    auto other = make_memory_connection();
    PeerInfo p("Peer2222", rig.now);
    p.quic_addr = addr("10.0.0.9:9001");
    std::shared_ptr<QuicConnection> selected;
    if (c.record_has_connection) selected = c.record_holds_failed ? failed : other;
    p.quic_state = QuicPeerState{addr("10.0.0.9:9001"), selected, true};
    rig.add(p);
    auto in_table = c.table_holds_failed ? failed : other;
    rig.run([&]() -> runtime::Task<void> {
      (co_await rig.transport->active_connections.write())->emplace("Peer2222", in_table);
    }());

    EXPECT_EQ(rig.run(cleanup_connection(rig.manager, "Peer2222", failed->identity())), c.cleared);
    const auto after = rig.get("Peer2222");
    ASSERT_TRUE(after.quic_state);
    EXPECT_EQ(after.quic_state->addr, addr("10.0.0.9:9001"));
    EXPECT_EQ(after.quic_addr, addr("10.0.0.9:9001"));
    EXPECT_EQ(after.quic_state->connection, c.cleared ? nullptr : selected);
    EXPECT_EQ(rig.table_entry("Peer2222") != nullptr, c.table_entry_after);
    if (c.cleared) {
      EXPECT_TRUE(log.has("Cleared selected QUIC connection for Peer2222 (connection=" +
                              std::to_string(failed->identity()),
                          util::log::Level::info));
    } else {
      const std::string current =
          c.record_has_connection ? "Some(" + std::to_string(other->identity()) + ")" : std::string("None");
      EXPECT_TRUE(log.has("Ignoring stale cleanup for Peer2222 connection=" + std::to_string(failed->identity()) +
                              " current=" + current,
                          util::log::Level::debug));
    }
  }
}

TEST(ConnectionCleanup, AnUnknownPeerLogsNothing) {
  RegistryRig rig;
  test_support::CapturedLog log;
  auto conn = make_memory_connection();
  rig.run([&]() -> runtime::Task<void> {
    (co_await rig.transport->active_connections.write())->emplace("Ghost", conn);
  }());
  EXPECT_FALSE(rig.run(cleanup_connection(rig.manager, "Ghost", conn->identity())));
  EXPECT_TRUE(log.lines().empty());
  EXPECT_EQ(rig.table_entry("Ghost"), conn);
}

}  // namespace
}  // namespace velta::network
