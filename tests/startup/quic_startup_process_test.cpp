// The QUIC bring-up of a running devnet validator: its lines in order, the certificate it makes,
// and a listener that cannot bind, which leaves the node running without the QUIC transport.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "testing/node_process.hpp"

namespace velta::startup {
namespace {

namespace fs = std::filesystem;
namespace np = test_support;

constexpr const char* kNodeUp = "[STARTUP] Node is up";

class QuicStartupProcess : public np::NodeProcessFixture {
 protected:
  // Starts the node, waits until it is up and answers health, and stops it; the log.
  std::string run_until_up(std::vector<std::string> extra_env = {}) {
    const pid_t pid = start({"--config", config_path()}, std::move(extra_env));
    EXPECT_GT(pid, 0);
    if (pid <= 0) return {};
    const bool up = wait_until(pid, [&] { return log_text().find(kNodeUp) != std::string::npos && get_json("/api/health"); });
    auto [stopped, took] = stop(pid);
    EXPECT_TRUE(up) << stopped.output;
    EXPECT_EQ(stopped.status, 0) << stopped.output;
    return stopped.output;
  }
};

TEST_F(QuicStartupProcess, TransportIsRegisteredAndLinkedBeforeTheListenerLoopStarts) {
  const std::string log = run_until_up();
  const std::vector<std::string> in_order = {
      "📣 Advertised Address:",
      "🌐 [MAIN] DiscoveryManager + PEX loop spawned",
      "✅ [listen_for_peers_quic] Endpoint bound successfully. Now initializing transport stack...",
      "QUIC endpoint bound on 0.0.0.0:" + std::to_string(config_["port"].get<int>()),
      "Global QuicTransport registered (ports: QUIC " + std::to_string(config_["port"].get<int>()) + " / UDP " +
          std::to_string(config_["udp_port"].get<int>()) + ")",
      "Linked QuicTransport to GossipNetworkGDP",
      "QUIC broadcast cache updater started.",
      "Peer maintenance loop started.",
      "[QUIC] Listener loop spawned safely AFTER transport registration.",
      "Preparing to start UDP gossip listener on port " + std::to_string(config_["udp_port"].get<int>()),
      kNodeUp,
  };
  std::size_t at = 0;
  for (const std::string& line : in_order) {
    const std::size_t found = log.find(line, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << log;
    at = found;
  }
  // The certificate of the node id, made in the workspace's config folder.
  bool certificate = false;
  for (const auto& entry : fs::directory_iterator(dir_ / "config")) {
    const std::string name = entry.path().filename().string();
    certificate = certificate || (name.rfind("validator_", 0) == 0 && name.find("_cert.pem") != std::string::npos);
  }
  EXPECT_TRUE(certificate);
}

TEST_F(QuicStartupProcess, TakenQuicPortLeavesTheNodeServingHttpWithoutTheTransport) {
  // The test holds the configured QUIC port. Port allocation, not strict, moves the node to a
  // free port of the QUIC range, and the QUIC_PORT override moves it back, so the listener asks
  // for the held port.
  int held = -1;
  std::uint16_t port = 0;
  for (std::uint16_t p = 9001; p < 9990 && held < 0; ++p) {
    if (!np::can_bind(SOCK_STREAM, p)) continue;
    held = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(p);
    if (::bind(held, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
      port = p;
    } else {
      ::close(held);
      held = -1;
    }
  }
  ASSERT_GE(held, 0);
  write_config([port](nlohmann::json& config) { config["port"] = port; });
  const std::string log = run_until_up({"STRICT_PORTS=false", "QUIC_PORT=" + std::to_string(port)});
  ::close(held);
  EXPECT_NE(log.find("Overriding allocated QUIC port"), std::string::npos) << log;
  EXPECT_NE(log.find("Failed to start QUIC listener via listen_for_peers_quic: "), std::string::npos) << log;
  for (const char* absent : {"Global QuicTransport registered", "Linked QuicTransport to GossipNetworkGDP",
                             "Listener loop spawned", "Peer maintenance loop started."}) {
    EXPECT_EQ(log.find(absent), std::string::npos) << absent;
  }
}

}  // namespace
}  // namespace velta::startup
