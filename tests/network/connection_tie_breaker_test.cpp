#include "network/connection_tie_breaker.hpp"

#include <gtest/gtest.h>

#include "network/memory_connection.hpp"
#include "network/peer_admission.hpp"
#include "registry_fixture.hpp"

namespace velta::network {
namespace {

using namespace std::chrono_literals;
using testing::addr;
using testing::RegistryRig;

TEST(TieBreaker, IdsCompareAsUnsignedBytesWithAProperPrefixFirst) {
  EXPECT_TRUE(id_sorts_before("abc", "abd"));
  EXPECT_TRUE(id_sorts_before("ab", "abc"));
  EXPECT_FALSE(id_sorts_before("abc", "ab"));
  EXPECT_TRUE(id_sorts_before("z", "\xc3\xa9"));  // 0xc3 sorts after 'z' as an unsigned byte
  EXPECT_FALSE(id_sorts_before("abc", "abc"));
}

TEST(TieBreaker, TheEightRowsOfALiveExistingConnection) {
  const struct {
    bool am_lower, ex, nw;
    bool keep;
    const char* reason;
  } rows[] = {
      {true, false, false, true, kTieBreakerSameDirection},
      {true, false, true, true, kTieBreakerKeepExisting},
      {true, true, false, false, kTieBreakerReplacement},
      {true, true, true, true, kTieBreakerSameDirection},
      {false, false, false, true, kTieBreakerSameDirection},
      {false, false, true, false, kTieBreakerReplacement},
      {false, true, false, true, kTieBreakerKeepExisting},
      {false, true, true, true, kTieBreakerSameDirection},
  };
  const auto now = PeerClock::time_point{} + 1000h;
  for (const auto& row : rows) {
    SCOPED_TRACE(::testing::Message() << row.am_lower << row.ex << row.nw);
    auto existing = make_memory_connection();
    auto offered = make_memory_connection();
    PeerInfo record("Peer2222", now);
    record.quic_state = QuicPeerState{addr("10.0.0.2:9001"), existing, row.ex};
    const auto outcome = break_connection_tie(record, row.am_lower ? "Own1" : "Zzz9", *offered, row.nw, now);
    EXPECT_EQ(outcome == TieBreak::keep_existing, row.keep);
    auto& closed = row.keep ? offered : existing;
    auto& open = row.keep ? existing : offered;
    ASSERT_TRUE(closed->close_error());
    EXPECT_EQ(closed->close_error()->code, row.keep ? kCloseKeptExisting : kCloseReplaced);
    EXPECT_EQ(closed->close_error()->reason, row.reason);
    EXPECT_TRUE(open->is_open());
    if (row.keep) {
      EXPECT_EQ(record.dial_suppressed_until, now + 5s);
    } else {
      EXPECT_FALSE(record.dial_suppressed_until);
    }
  }
}

TEST(TieBreaker, ADeadExistingConnectionIsReplacedWithoutAClose) {
  RegistryRig rig("Own11111");
  auto old_pair = make_memory_connection_pair(addr("10.0.0.1:9001"), addr("10.0.0.2:9001"));
  PeerInfo record("Peer2222", rig.now);
  record.quic_state = QuicPeerState{addr("10.0.0.2:9001"), old_pair.first, false};
  rig.add(record);
  old_pair.second->close(0, "peer went away");
  auto fresh = make_memory_connection(addr("10.0.0.2:9001"));
  EXPECT_TRUE(rig.run(register_connection(rig.manager, rig.store, "Peer2222", addr("10.0.0.2:9001"), fresh, false)));
  // The old connection only shows the peer's own close: nobody closed it here.
  EXPECT_EQ(old_pair.first->close_error()->kind, ConnectionErrorKind::ApplicationClosed);
  EXPECT_EQ(rig.get("Peer2222").quic_state->connection, fresh);
  EXPECT_EQ(rig.get("Peer2222").dial_suppressed_until, rig.now + 10s);
}

// Two nodes dial each other at once; each registers both connections in some order.
TEST(TieBreaker, TwoWiredRegistriesBothKeepTheConnectionTheLowerNodeOpened) {
  for (int order = 0; order < 4; ++order) {
    SCOPED_TRACE(order);
    RegistryRig a("Alpha111");
    RegistryRig b("Bravo222");
    const auto a_addr = addr("10.0.0.1:9001");
    const auto b_addr = addr("10.0.0.2:9001");
    auto by_a = make_memory_connection_pair(a_addr, b_addr);  // first: A's end, second: B's end
    auto by_b = make_memory_connection_pair(b_addr, a_addr);  // first: B's end, second: A's end
    auto on_a = [&](bool outbound) {
      return a.run(register_connection(a.manager, a.store, "Bravo222", b_addr, outbound ? by_a.first : by_b.second,
                                       !outbound));
    };
    auto on_b = [&](bool outbound) {
      return b.run(register_connection(b.manager, b.store, "Alpha111", a_addr, outbound ? by_b.first : by_a.second,
                                       !outbound));
    };
    const bool a_outbound_first = order & 1;
    const bool b_outbound_first = order & 2;
    on_a(a_outbound_first);
    on_b(b_outbound_first);
    on_a(!a_outbound_first);
    on_b(!b_outbound_first);
    EXPECT_EQ(a.get("Bravo222").quic_state->connection, by_a.first);
    EXPECT_EQ(b.get("Alpha111").quic_state->connection, by_a.second);
    EXPECT_TRUE(by_a.first->is_open());
    EXPECT_FALSE(by_b.first->is_open());
  }
}

}  // namespace
}  // namespace velta::network
