#include "network/quic_server_endpoint.hpp"

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include "network/quic/quic_test_support.hpp"
#include "runtime/task_group.hpp"

namespace velta::network {
namespace {

using quic::testing::QuicFixture;

// Connects and keeps the connection in `kept`, so that it stays open.
runtime::Task<void> dial(std::shared_ptr<quic::Endpoint> from, SocketAddr to, std::shared_ptr<QuicConnection>* kept) {
  auto connected = co_await from->connect(to, "127.0.0.1");
  if (connected) *kept = std::move(*connected);
}

class ListenForPeers : public QuicFixture {
 protected:
  ListenForPeers() { udp_.socket = std::make_shared<GossipUdpSocket>(SocketFd(), 0); }

  Result<std::shared_ptr<quic::Endpoint>> listen(const std::string& cert, const std::string& key,
                                                 const std::string& bind, UdpSocketSlot& udp) {
    auto keep_first = [this](std::shared_ptr<quic::Endpoint> endpoint) {
      if (registered_) return false;
      registered_ = std::move(endpoint);
      return true;
    };
    return run(listen_for_peers_quic(runtime_->executor(), cert, key, bind, client_config(), keep_first, udp));
  }
  Result<std::shared_ptr<quic::Endpoint>> listen(const std::string& bind, UdpSocketSlot& udp) {
    return listen(certificate_.cert_path, certificate_.key_path, bind, udp);
  }
  Result<std::shared_ptr<quic::Endpoint>> listen(const std::string& bind) { return listen(bind, udp_); }

  UdpSocketSlot udp_;
  std::shared_ptr<quic::Endpoint> registered_;
};

TEST_F(ListenForPeers, FailuresRegisterNothing) {
  std::ofstream(dir_.sub("rsa_only_key.pem")) << "-----BEGIN RSA PRIVATE KEY-----\nAAAA\n-----END RSA PRIVATE KEY-----\n";
  auto taken = server();
  ASSERT_TRUE(taken);
  const std::string taken_at = "127.0.0.1:" + std::to_string(taken->local_address().port);
  struct Case {
    std::string cert;
    std::string key;
    std::string bind;
    std::string error;  // a part of the error text
  };
  const std::vector<Case> cases = {
      {dir_.sub("missing_cert.pem"), certificate_.key_path, "127.0.0.1:0", "missing_cert.pem"},
      {certificate_.cert_path, dir_.sub("rsa_only_key.pem"), "127.0.0.1:0", "No private key found"},
      {certificate_.cert_path, certificate_.key_path, "::1:0", "invalid socket address syntax"},
      {certificate_.cert_path, certificate_.key_path, taken_at, ""},
  };
  for (const auto& c : cases) {
    auto listened = listen(c.cert, c.key, c.bind, udp_);
    ASSERT_FALSE(listened) << c.bind;
    EXPECT_NE(listened.error().find(c.error), std::string::npos) << listened.error();
  }
  EXPECT_EQ(registered_, nullptr);
}

TEST_F(ListenForPeers, FirstEndpointStaysRegisteredAndAccepts) {
  // Without the gossip socket the call fails, yet the endpoint it bound stays registered.
  UdpSocketSlot unbound;
  auto refused = listen("127.0.0.1:0", unbound);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "UDP socket must be bound before starting QUIC listener: ❌ UDP_SOCKET not initialized");
  const auto first = registered_;
  ASSERT_NE(first, nullptr);
  const std::uint16_t port = first->local_address().port;

  // A second endpoint elsewhere is returned but not registered (the slot keeps the first); the
  // first one's port stays taken.
  auto second = listen("127.0.0.1:0");
  ASSERT_TRUE(second) << second.error();
  EXPECT_NE(*second, first);
  EXPECT_EQ(registered_, first);
  EXPECT_FALSE(listen("127.0.0.1:" + std::to_string(port)));

  // The registered endpoint takes connections.
  auto dialer = client();
  std::shared_ptr<QuicConnection> outbound;
  run([&]() -> runtime::Task<void> {
    runtime::TaskGroup dialling(co_await boost::asio::this_coro::executor, 1);
    dialling.try_spawn(dial(dialer, first->local_address(), &outbound));
    auto incoming = co_await first->accept();
    EXPECT_TRUE(incoming);
    if (incoming) {
      auto established = co_await incoming->established();
      EXPECT_TRUE(established) << (established ? "" : established.error().to_string());
    }
    co_await dialling.stop();
  }());
}

}  // namespace
}  // namespace velta::network
