// Localnet3 validators on loopback over UDP gossip: each logs its identity audit, a start-up
// hello reaches its bootstrap peer, and an envelope of another cluster is dropped.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "network/gossip_envelope.hpp"
#include "network/udp_frame.hpp"
#include "testing/node_process.hpp"

namespace velta::startup {
namespace {

using test_support::Localnet3Cluster;

// Sends `datagram` to 127.0.0.1:`port` from a fresh socket; the local port it left from.
std::uint16_t send_udp(std::uint16_t port, const Bytes& datagram) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return 0;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::uint16_t local = 0;
  if (::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)) ==
      static_cast<ssize_t>(datagram.size())) {
    sockaddr_in from{};
    socklen_t len = sizeof(from);
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&from), &len) == 0) local = ntohs(from.sin_port);
  }
  ::close(fd);
  return local;
}

// Node n lists `id` in its health reply's peer sample with the UDP address `udp`.
bool lists_peer_with_udp(const Localnet3Cluster& cluster, int n, const std::string& id, const std::string& udp) {
  auto health = cluster.get_json(n, "/api/health");
  if (!health || !health->contains("peers") || !(*health)["peers"].contains("sample")) return false;
  for (const auto& peer : (*health)["peers"]["sample"]) {
    if (peer.value("id", "") == id && peer["udp"].is_string() && peer["udp"] == udp) return true;
  }
  return false;
}

TEST(Localnet3Udp, HelloAuditAndForeignClusterDrop) {
  Localnet3Cluster cluster;
  // No configured QUIC peers: node 1 can learn of node 2 only from its UDP hello.
  for (int n = 1; n <= Localnet3Cluster::kNodes; ++n) {
    cluster.config(n)["local_peers"] = nlohmann::json::array();
    cluster.write_config(n);
  }
  ASSERT_TRUE(cluster.start(1));
  ASSERT_TRUE(cluster.wait_for_log(1, "Starting UDP gossip listener on port " + std::to_string(cluster.udp_port(1))))
      << cluster.log_text(1);
  const std::string bootstrap = "BOOTSTRAP_NODES=127.0.0.1:" + std::to_string(cluster.udp_port(1));
  ASSERT_TRUE(cluster.start(2, {bootstrap}));
  ASSERT_TRUE(cluster.start(3));

  for (int n = 1; n <= Localnet3Cluster::kNodes; ++n) {
    ASSERT_TRUE(cluster.wait_for(n, [&] { return !cluster.node_id(n).empty(); })) << cluster.log_text(n);
    EXPECT_TRUE(cluster.wait_for_log(n, "[IDENTITY AUDIT] Local runtime validator pubkey: " + cluster.node_id(n)))
        << cluster.log_text(n);
  }

  // Node 2's start-up hello reaches node 1, which lists node 2 with its gossip address.
  const std::string udp2 = "127.0.0.1:" + std::to_string(cluster.udp_port(2));
  EXPECT_TRUE(cluster.wait_for_log(2, "Sent UDP Hello to 127.0.0.1:" + std::to_string(cluster.udp_port(1))))
      << cluster.log_text(2);
  EXPECT_TRUE(cluster.wait_for(1, [&] { return lists_peer_with_udp(cluster, 1, cluster.node_id(2), udp2); }))
      << cluster.get_json(1, "/api/health").value_or(nlohmann::json()).dump() << "\n" << cluster.log_text(1);

  // An envelope of another cluster sent to node 2's gossip port is dropped with its line.
  network::GossipEnvelope envelope = network::new_envelope(network::GossipMessageData(network::gossip::Ping{}));
  envelope.cluster_id.fill(0x5a);
  const Bytes datagram =
      network::frame_udp_datagram(network::UdpFrameKind::envelope, network::encode_envelope(envelope).value());
  const std::uint16_t from = send_udp(cluster.udp_port(2), datagram);
  ASSERT_NE(from, 0);
  EXPECT_TRUE(cluster.wait_for_log(2, "Ignoring UDP gossip from foreign cluster: 127.0.0.1:" + std::to_string(from)))
      << cluster.log_text(2);
}

// The leader's own votes reach both followers by gossip.
TEST(Localnet3Udp, LeaderVotesReachTheFollowers) {
  Localnet3Cluster cluster;
  ASSERT_TRUE(cluster.start_all());
  auto votes_received = [&](int n) -> std::uint64_t {
    network::testing::HttpClient client(cluster.http_port(n));
    auto reply = client.request("GET", "/metrics");
    if (!reply || reply->status != 200) return 0;
    const std::string& text = reply->body;
    const std::string name = "\nvotes_received_total ";
    const auto at = text.find(name);
    return at == std::string::npos ? 0 : std::stoull(text.substr(at + name.size()));
  };
  for (int n = 1; n <= Localnet3Cluster::kNodes; ++n) {
    ASSERT_TRUE(cluster.wait_for(n, [&] { return cluster.connected_peers(n).value_or(0) == 2; }));
  }
  int rising = 0;
  for (int n = 1; n <= Localnet3Cluster::kNodes; ++n) {
    if (cluster.wait_for(n, [&] { return votes_received(n) > 0; }, std::chrono::seconds(90))) ++rising;
  }
  EXPECT_GE(rising, 2);
}

}  // namespace
}  // namespace velta::startup
