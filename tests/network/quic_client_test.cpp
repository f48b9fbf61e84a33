#include "network/quic_client.hpp"

#include <gtest/gtest.h>

#include "network/quic/quic_test_support.hpp"

namespace velta::network {
namespace {

using quic::testing::QuicFixture;

class QuicClientTest : public QuicFixture {};

TEST_F(QuicClientTest, TheClientEndpointIsMadeOnceAndTheUnifiedOneIsPreferredOnceRegistered) {
  PinStoreCache pins(dir_.sub("pins"));
  OutboundEndpoints endpoints(runtime_->executor(), quic::testing::loopback(), pins);
  auto first = endpoints.outbound();
  ASSERT_TRUE(first) << first.error();
  auto again = endpoints.client_only();
  ASSERT_TRUE(again);
  EXPECT_EQ(*first, *again);

  auto unified = server();
  endpoints.register_server_endpoint(unified);
  endpoints.register_server_endpoint(server());  // set once
  EXPECT_EQ(*endpoints.outbound(), unified);
  EXPECT_EQ(*endpoints.client_only(), *first);
}

TEST_F(QuicClientTest, LabelledPinsAreKeyedByServerNameAndPeerPinsByAddress) {
  PinStoreCache pins(dir_.sub("pins"));
  auto labelled = setup_labelled_client("reconnect", pins);
  auto per_peer = setup_client("10.0.0.1:9001", pins);
  ASSERT_TRUE(labelled && per_peer);
  quic::PeerCertificate certificate{"10.0.0.2", {}, Hash32{1}};
  EXPECT_FALSE(labelled->verifier(certificate));
  EXPECT_FALSE(per_peer->verifier(certificate));
  EXPECT_TRUE(pins.load(pin_file_path("reconnect")).entries.contains("10.0.0.2"));
  EXPECT_TRUE(pins.load(pin_file_path("global")).entries.contains("10.0.0.1:9001"));

  // Bound to a node id, the per-peer pin refuses another certificate.
  ASSERT_TRUE(bind_node_id("own", "10.0.0.1:9001", "Peer", pins));
  certificate.sha256 = Hash32{2};
  EXPECT_EQ(per_peer->verifier(certificate), std::optional<std::string>("TOFU pin mismatch"));
}

TEST(RelayRoutedPeers, MarkAndClear) {
  const SocketAddr peer = *SocketAddr::parse("[2001:db8::1]:9001");
  EXPECT_FALSE(is_relay_routed(peer));
  mark_relay_routed(peer, true);
  EXPECT_TRUE(is_relay_routed(peer));
  mark_relay_routed(peer, false);
  EXPECT_FALSE(is_relay_routed(peer));
  mark_relay_routed(peer, false);  // removing an absent address changes nothing
  EXPECT_FALSE(is_relay_routed(peer));
}

}  // namespace
}  // namespace velta::network
