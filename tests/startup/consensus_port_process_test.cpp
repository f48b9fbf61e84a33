// A producing devnet validator relays its blocks to the configured HTTP block-relay peer, and
// judges blocks relayed to it on its consensus port and its main port.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "network/fake_http_peer.hpp"
#include "network/http_client.hpp"
#include "testing/node_process.hpp"

namespace velta::startup {
namespace {

namespace np = test_support;

class ConsensusPortProcess : public np::NodeProcessFixture {
 protected:
  // An HTTP port whose next port (the consensus port) is free too.
  void http_port_with_free_next() {
    for (int attempt = 0; attempt < 1000; ++attempt) {
      const std::uint16_t port = np::free_port();
      const auto next = static_cast<std::uint16_t>(port + 1);
      if (port == 0 || next == config_["port"] || next == config_["udp_port"] || !np::can_bind(SOCK_STREAM, next)) {
        continue;
      }
      config_["http_port"] = port;
      return;
    }
  }
  std::uint16_t consensus_port() const { return static_cast<std::uint16_t>(http_port() + 1); }

  static std::optional<network::testing::HttpReply> post(std::uint16_t port, const std::string& path,
                                                         const std::string& type, const std::string& body) {
    network::testing::HttpClient client(port);
    return client.request("POST", path, "Content-Type: " + type + "\r\n", body);
  }
};

TEST_F(ConsensusPortProcess, ProducedBlocksAreRelayedAndRelayedBlocksAreJudged) {
  network::testing::FakeHttpPeer peer({"/consensus/blocks/relay-bin", "/consensus/blocks/relay"});
  peer.set_fallback(200);
  http_port_with_free_next();
  config_["disable_consensus"] = false;
  write_config();
  const pid_t pid = start({"--config", config_path()},
                          {"DISABLE_AUTO_HEAL=1", "DISABLE_AUTO_SYNC=yes", np::kNoProductionWaits[0],
                           np::kNoProductionWaits[1],
                           "VELTA_HTTP_BLOCK_RELAY_PEERS=127.0.0.1:" + std::to_string(peer.port())});
  ASSERT_GT(pid, 0);

  // A produced block reaches the peer as a framed binary block.
  ASSERT_TRUE(wait_until(pid, [&] { return !peer.received().empty(); })) << log_text();
  const auto sent = peer.received().front();
  EXPECT_EQ(sent.path, "/consensus/blocks/relay-bin");
  EXPECT_EQ(sent.content_type, "application/octet-stream");

  // Sent back to the node once it holds that block: materialized, on either port.
  std::optional<nlohmann::json> answer;
  ASSERT_TRUE(wait_until(pid, [&] {
    auto reply = post(consensus_port(), "/consensus/blocks/relay-bin", "application/octet-stream", sent.body);
    if (!reply || reply->status != 200) return false;
    answer = nlohmann::json::parse(reply->body);
    return true;
  })) << log_text();
  EXPECT_EQ((*answer)["status"], "materialized");
  const std::string hash = (*answer)["hash"].get<std::string>();
  auto committed = get_json("/api/block_by_hash?hash=" + hash);
  ASSERT_TRUE(committed && committed->is_array() && committed->size() == 1) << log_text();
  const nlohmann::json block = (*committed)[0];
  for (const std::uint16_t port : {consensus_port(), http_port()}) {
    SCOPED_TRACE(port);
    auto as_json = post(port, "/consensus/blocks/relay", "application/json", block.dump());
    ASSERT_TRUE(as_json);
    EXPECT_EQ(as_json->status, 200) << as_json->body;
    EXPECT_EQ(as_json->body, nlohmann::json({{"hash", hash}, {"slot", block["slot"]}, {"status", "materialized"}}).dump());

    nlohmann::json stub = block;
    stub["is_snapshot_stub"] = true;
    auto refused_stub = post(port, "/consensus/blocks/relay", "application/json", stub.dump());
    ASSERT_TRUE(refused_stub);
    EXPECT_EQ(refused_stub->status, 400);
    EXPECT_EQ(refused_stub->body, R"({"message":"proposal body is not materialized","status":"error"})");

    nlohmann::json moved = block;
    moved["slot"] = block["slot"].get<std::uint64_t>() + 1;
    auto refused_moved = post(port, "/consensus/blocks/relay", "application/json", moved.dump());
    ASSERT_TRUE(refused_moved);
    EXPECT_EQ(refused_moved->status, 400);
    EXPECT_NE(refused_moved->body.find("invalid block proposal: block.hash mismatch"), std::string::npos)
        << refused_moved->body;
  }
  const auto ended = stop(pid, SIGTERM);
  EXPECT_EQ(ended.first.status, 0) << ended.first.output;
}

}  // namespace
}  // namespace velta::startup
