#include "api/cluster_validators.hpp"

#include <gtest/gtest.h>

#include "peer_support.hpp"
#include "query_support.hpp"
#include "util/base58.hpp"

namespace velta::api {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;


struct ClusterRig : test::PeerRig {
  std::shared_ptr<blockchain::ChainLock> chain = std::make_shared<blockchain::ChainLock>();
  validator::SharedSetLock set = std::make_shared<validator::SetLock>();
  std::string node_id = test::validator_text_of(1);

  ClusterValidatorSources cluster() {
    ClusterValidatorSources s;
    s.status = sources().status;
    s.status.chain.chain = [this] { return chain; };
    s.status.node_id = [this] { return node_id; };
    s.validator_set = [this] { return set; };
    return s;
  }
  json ask() { return test::reply_body(test::run(handle_cluster_validators(cluster()))); }
};

TEST(ClusterValidators, EmptySetAndSelf) {
  ClusterRig rig;
  EXPECT_EQ(rig.ask(), json({{"source_pubkey", test::validator_text_of(1)}, {"epoch", 0}, {"total_stake", 0}, {"validator_count", 0},
                             {"online_count", 0}, {"timestamp", 1'700'000'000}, {"validators", json::array()}}));

  {
    auto w = rig.set->try_write();
    (*w)->validators = {staking::ValidatorInfo(test::validator_key_of(1), 500), staking::ValidatorInfo(test::validator_key_of(2), 7)};
    (*w)->validators[0].slash_count = 2;
    (*w)->total_stake = 507;
    (*w)->epoch = 3;
  }
  {
    auto w = rig.chain->try_write();
    blockchain::Block b = test::body_block(41, 60);
    (*w)->chain.push_back(b);
    (*w)->latest_block_hash = b.hash;
    (*w)->finalized_slot = 58;
  }
  // Self is matched by exact text even when the registry holds the same identity; skipped
  // identities still count as active peers.
  rig.add_gossip(test::validator_text_of(1));
  rig.add_gossip("bootstrap_1");
  rig.add_gossip("10.0.0.1:8000");
  rig.add("stale", 400s);

  const std::string body = test::run(handle_cluster_validators(rig.cluster())).body;
  const std::string self = R"({"pubkey":")" + test::validator_text_of(1) +
                           R"(","stake":500,"is_self":true,"is_online":true,"last_seen_secs":null,"ip":null,)"
                           R"("http_url":null,"advertised_quic_port":null,"advertised_udp_port":null,)"
                           R"("advertised_http_port":null,"block_height":41,"finalized_slot":58,"latest_block_hash":")" +
                           test::hash_of(60) + R"(","slash_count":2,"peer_count":3})";
  const std::string unknown = R"({"pubkey":")" + test::validator_text_of(2) +
                              R"(","stake":7,"is_self":false,"is_online":false,"last_seen_secs":null,"ip":null,)"
                              R"("http_url":null,"advertised_quic_port":null,"advertised_udp_port":null,)"
                              R"("advertised_http_port":null,"block_height":0,"finalized_slot":null,)"
                              R"("latest_block_hash":null,"slash_count":0,"peer_count":null})";
  EXPECT_EQ(body, R"({"source_pubkey":")" + test::validator_text_of(1) +
                      R"(","epoch":3,"total_stake":507,"validator_count":2,"online_count":1,"timestamp":1700000000,)"
                      R"("validators":[)" + self + "," + unknown + "]}");

  // An id that is not a set key marks nothing as self.
  rig.node_id = "configured-id";
  const json other = rig.ask();
  for (const auto& v : other["validators"]) {
    EXPECT_FALSE(v["is_self"]);
    EXPECT_TRUE(v["peer_count"].is_null());
  }
}

TEST(ClusterValidators, PeerViewMergeAndOnlineRule) {
  ClusterRig rig;
  {
    auto w = rig.set->try_write();
    for (std::uint8_t n : {2, 3, 4}) (*w)->validators.emplace_back(test::validator_key_of(n), 10);
  }
  // Two records of validator 2: the fresher one's address and ports, the higher height.
  auto& old_record = rig.add("peer-a", 50s);
  old_record.validator_pubkey = test::validator_text_of(2);
  old_record.udp_addr = *network::SocketAddr::parse("10.0.0.1:8001");
  old_record.advertised_http_port = 8080;
  old_record.best_block_index = 900;
  auto& fresh = rig.add("peer-b", 10s);
  fresh.validator_pubkey = test::validator_text_of(2);
  fresh.quic_addr = *network::SocketAddr::parse("10.0.0.2:9001");
  fresh.advertised_http_port = 1023;
  fresh.advertised_quic_port = 9001;
  fresh.best_block_index = 100;
  // Validator 3 heard 90 s ago, validator 4 91 s ago (neither active).
  auto& at90 = rig.add(test::validator_text_of(3), 90s);
  at90.udp_addr = *network::SocketAddr::parse("10.0.0.3:8001");
  at90.advertised_http_port = 8081;
  rig.add(test::validator_text_of(4), 91s);

  const json reply = rig.ask();
  const json& v2 = reply["validators"][0];
  EXPECT_EQ(v2["ip"], "10.0.0.2");
  EXPECT_EQ(v2["last_seen_secs"], 10);
  EXPECT_EQ(v2["block_height"], 900);
  EXPECT_EQ(v2["advertised_quic_port"], 9001);
  EXPECT_EQ(v2["advertised_http_port"], 1023);
  EXPECT_TRUE(v2["http_url"].is_null());  // port 1023
  EXPECT_TRUE(v2["is_online"]);
  const json& v3 = reply["validators"][1];
  EXPECT_EQ(v3["http_url"], "http://10.0.0.3:8081");
  EXPECT_TRUE(v3["is_online"]);
  EXPECT_FALSE(reply["validators"][2]["is_online"]);
  EXPECT_EQ(reply["validators"][2]["last_seen_secs"], 91);
  EXPECT_EQ(reply["online_count"], 2);

  // At 91 s a validator is online while the registry reports it active (an open connection).
  rig.add_quic(test::validator_text_of(4), true, 91s);
  const json active = rig.ask()["validators"][2];
  EXPECT_TRUE(active["is_online"]);
  EXPECT_EQ(active["last_seen_secs"], 91);
  EXPECT_EQ(active["ip"], "10.0.0.7");
}

}  // namespace
}  // namespace velta::api
