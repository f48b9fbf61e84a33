#include "api/network_diagnostics.hpp"

#include <gtest/gtest.h>

#include "peer_support.hpp"

namespace velta::api {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

TEST(NetworkDiagnostics, TimeStampsCarryAsManyFractionDigitsAsNeeded) {
  using std::chrono::system_clock;
  const system_clock::time_point base(std::chrono::seconds(1'700'000'000));
  EXPECT_EQ(rfc3339_utc(base), "2023-11-14T22:13:20+00:00");
  EXPECT_EQ(rfc3339_utc(base + std::chrono::milliseconds(120)), "2023-11-14T22:13:20.120+00:00");
  EXPECT_EQ(rfc3339_utc(base + std::chrono::microseconds(5)), "2023-11-14T22:13:20.000005+00:00");
  EXPECT_EQ(rfc3339_utc(base + std::chrono::nanoseconds(7)), "2023-11-14T22:13:20.000000007+00:00");
}

TEST(NetworkDiagnostics, EmptyTable) {
  test::PeerRig rig;
  const http::Response reply = network_diagnostics_report(rig.sources());
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(test::reply_body(reply), json({{"detailed_peer_analysis", json::array()},
                                           {"peer_manager_stats",
                                            {{"connected_peers", 0},
                                             {"peers_with_gossip_state", 0},
                                             {"peers_with_quic_state", 0},
                                             {"total_peers", 0}}},
                                           {"timestamp", "2023-11-14T22:13:20+00:00"}}));
}

TEST(NetworkDiagnostics, EachSignalBesideItsDiagnosis) {
  test::PeerRig rig;
  rig.add_quic("open", true).score.store(-4);
  rig.add_quic("closed-50", false, 50s);
  rig.add("address-100", 100s).quic_addr = network::SocketAddr::parse("10.0.0.3:9001");
  rig.add_gossip("gossip-10", 10s);
  rig.add_gossip("gossip-50", 50s);
  rig.add("nothing-5", 5s);
  rig.add_quic("quic-29", false, 29s);
  rig.add_quic("quic-30", false, 30s);
  rig.add("seen-60", 60s);
  rig.add("seen-61", 61s);
  const json doc = test::reply_body(network_diagnostics_report(rig.sources()));
  EXPECT_EQ(doc["peer_manager_stats"], json({{"connected_peers", 2},
                                             {"peers_with_gossip_state", 2},
                                             {"peers_with_quic_state", 4},
                                             {"total_peers", 10}}));
  std::map<std::string, json> by_id;
  for (const auto& p : doc["detailed_peer_analysis"]) by_id[p["peer_id"]] = p;
  ASSERT_EQ(by_id.size(), 10u);
  const struct {
    const char* id;
    const char* diagnosis;
    bool active, should, stale, connection;
  } cases[] = {
      {"open", "connection_active", true, true, false, true},
      {"closed-50", "has_quic_state_but_no_active_connection", false, false, false, true},
      {"address-100", "has_address_but_no_connection_established", false, false, true, false},
      {"gossip-10", "connection_active", true, false, false, false},
      {"gossip-50", "no_connection_info", false, false, false, false},
      {"nothing-5", "no_connection_info", false, false, false, false},
      {"quic-29", "has_quic_state_but_no_active_connection", false, true, false, true},
      {"quic-30", "has_quic_state_but_no_active_connection", false, false, false, true},
      {"seen-60", "no_connection_info", false, false, false, false},
      {"seen-61", "no_connection_info", false, false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const json& p = by_id[c.id];
    EXPECT_EQ(p["connection_analysis"],
              json({{"diagnosis", c.diagnosis}, {"should_be_connected", c.should}, {"stale_connection", c.stale}}));
    EXPECT_EQ(p["is_connected_method"], c.active);
    EXPECT_EQ(p["quic_connection_active"], c.connection);
  }
  EXPECT_EQ(by_id["open"]["score"], -4);
  EXPECT_EQ(by_id["open"].dump().find("\"connection_analysis\""), 1u);
  EXPECT_EQ(by_id["gossip-10"]["quic_addr"], nullptr);
  EXPECT_EQ(by_id["gossip-10"]["udp_addr"], nullptr);
  EXPECT_EQ(by_id["address-100"]["quic_addr"], "10.0.0.3:9001");
  EXPECT_EQ(by_id["address-100"]["last_seen_seconds"], 100);
}

}  // namespace
}  // namespace velta::api
