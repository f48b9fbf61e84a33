// The peer JSON probes, the address normalisers and the block fetches over HTTP (with the curl
// path), against fake peers on 127.0.0.1.
#include "sync/peer_probes.hpp"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "sync/fake_sync_peer.hpp"
#include "testing/scoped_env.hpp"
#include "testing/temp_dir.hpp"

namespace velta::sync {
namespace {

using namespace std::chrono_literals;
using sync_test::blocks_body;
using sync_test::drive_until;
using sync_test::FakeSyncPeer;
using sync_test::run_on;
using sync_test::test_block;


TEST(PeerProbes, PeerJsonRoutesInOrder) {
  struct Case {
    const char* name;
    std::vector<std::tuple<std::string, std::string, std::uint16_t>> routes;  // path, body, status
    std::optional<PeerTip> tip;
    std::string error;
    std::vector<std::string> asked;
  };
  const Case cases[] = {
      {"chain_len extends the height",
       {{"/api/chain_info", R"({"last_block_slot":500,"block_height":40,"chain_len":10,"lowest_available_index":100})", 200}},
       PeerTip{500, 109}, "", {"/api/chain_info"}},
      {"chain_len 0 with fallback",
       {{"/api/chain_info", R"({"last_block_slot":500,"block_height":40,"chain_len":0,"fallback":true})", 200}},
       PeerTip{500, 40}, "", {"/api/chain_info"}},
      {"empty object", {{"/api/chain_info", "{}", 200}}, PeerTip{0, 0}, "", {"/api/chain_info"}},
      {"not JSON", {{"/api/chain_info", "nope", 200}}, PeerTip{0, 0}, "", {"/api/chain_info"}},
      {"slot 0 goes on to /health",
       {{"/api/chain_info", R"({"last_block_slot":0,"block_height":7})", 200},
        {"/health", R"({"last_block_slot":70,"block_height":7})", 200}},
       PeerTip{70, 7}, "", {"/api/chain_info", "/health"}},
      {"a negative slot counts as absent",
       {{"/api/chain_info", "{}", 503},
        {"/health", R"({"last_block_slot":-3,"block_height":12})", 200},
        {"/slot", R"({"slot_progress":{"last_block_slot":900},"block_height":30})", 200}},
       PeerTip{900, 30}, "", {"/api/chain_info", "/health", "/slot"}},
      {"ledger slots status ignored",
       {{"/ledger/slots", R"({"current_slot":0,"block_height":0})", 500}}, PeerTip{0, 0}, "",
       {"/api/chain_info", "/health", "/slot", "/ledger/slots"}},
      {"missing fields",
       {{"/ledger/slots", R"({"current_slot":5})", 200}}, std::nullopt,
       "No last_block_slot/block_height in peer response", {"/api/chain_info", "/health", "/slot", "/ledger/slots"}},
  };
  for (const auto& c : cases) {
    boost::asio::io_context ctx{1};
    FakeSyncPeer peer(ctx);
    for (const auto& [path, body, status] : c.routes) peer.on_json(path, body, status);
    auto tip = run_on(ctx, probe_peer_json(peer.address()));
    if (c.tip) {
      ASSERT_TRUE(tip) << c.name << ": " << tip.error();
      EXPECT_EQ(*tip, *c.tip) << c.name;
    } else {
      ASSERT_FALSE(tip) << c.name;
      EXPECT_EQ(tip.error(), c.error) << c.name;
    }
    EXPECT_EQ(peer.targets, c.asked) << c.name;
  }
}

TEST(PeerProbes, LatestHashAndJsonProbe) {
  boost::asio::io_context ctx{1};
  FakeSyncPeer peer(ctx);
  peer.on_json("/health", R"({"latest_block_hash":""})");
  peer.on_json("/api/chain_info", R"({"node":{"node_id":"n1"}})");
  EXPECT_EQ(run_on(ctx, probe_peer_latest_block_hash(peer.address())), std::optional<std::string>(""));
  auto doc = run_on(ctx, curl_json_probe(" " + peer.address() + "/ ", "api/chain_info", 2s));
  ASSERT_TRUE(doc);
  EXPECT_EQ(peer_node_id_from_json(*doc), std::optional<std::string>("n1"));
  EXPECT_EQ(peer.targets.back(), "/api/chain_info");
  peer.on_json("/health", R"({"latest_block_hash":7})");
  EXPECT_EQ(run_on(ctx, probe_peer_latest_block_hash(peer.address())), std::nullopt);
}

TEST(PeerProbes, NodeIdFromJson) {
  using nlohmann::json;
  const std::pair<json, std::optional<std::string>> cases[] = {
      {json{{"node", {{"node_id", "   "}}}, {"pubkey", " abc "}}, "abc"},
      {json{{"node", {{"node_id", " n "}}}, {"node_id", "m"}}, "n"},
      {json{{"node_id", 5}, {"validator_id", "v"}}, "v"},
      {json{{"id", "i"}}, "i"},
      {json{{"id", ""}}, std::nullopt},
      {json::array({1}), std::nullopt},
  };
  for (const auto& [doc, expected] : cases) EXPECT_EQ(peer_node_id_from_json(doc), expected) << doc.dump();
}

TEST(PeerProbes, AddressNormalisers) {
  const std::pair<const char*, const char*> peer_addresses[] = {
      {"  https://user@10.0.0.1:8899// ", "10.0.0.1:8899"},
      {"HTTP://10.0.0.1:8899", "HTTP://10.0.0.1:8899"},
      {"http://http://h:1", "http://h:1"},
      {"///", ""},
      {"a@b@ h:3", " h:3"},
  };
  for (const auto& [text, expected] : peer_addresses) EXPECT_EQ(normalize_peer_address(text), expected) << text;

  const std::pair<const char*, std::optional<SyncPeerEntry>> entries[] = {
      {" http://node1@10.0.0.5:8899/ ", SyncPeerEntry{"10.0.0.5:8899", "node1"}},
      {"http://https://h:1//", SyncPeerEntry{"h:1", std::nullopt}},
      {"x@y@ 10.0.0.3:1 ", SyncPeerEntry{"10.0.0.3:1", "x@y"}},
      {"@h:2", SyncPeerEntry{"@h:2", std::nullopt}},
      {"  ", std::nullopt},
      {"https:///", std::nullopt},
  };
  for (const auto& [text, expected] : entries) EXPECT_EQ(normalize_sync_peer_entry(text), expected) << text;
}

TEST(PeerProbes, MaxBlocksPerRequest) {
  const std::tuple<std::optional<std::string>, std::optional<std::string>, std::uint64_t> cases[] = {
      {"5", std::nullopt, 16},       {"100000", std::nullopt, 2000}, {"500", std::nullopt, 500},
      {" +300 ", std::nullopt, 300}, {"-1", std::nullopt, 2000},     {"-1", "rpc", 250},
      {std::nullopt, " RPC ", 250},  {"40", "rpc", 40},              {"1.5", std::nullopt, 2000},
  };
  for (const auto& [value, node_type, expected] : cases) {
    test_support::ScopedEnv env{{"VELTA_SYNC_MAX_BLOCKS_PER_REQUEST", value},
                                {"NODE_TYPE", node_type},
                                {"VELTA_LOW_RESOURCE", std::nullopt},
                                {"VELTA_LOW_RESOURCE_SYNC", std::nullopt}};
    EXPECT_EQ(sync_max_blocks_per_request(), expected) << value.value_or("unset");
  }
  test_support::ScopedEnv low{{"VELTA_SYNC_MAX_BLOCKS_PER_REQUEST", std::nullopt},
                              {"NODE_TYPE", std::nullopt},
                              {"VELTA_LOW_RESOURCE_SYNC", " Yes "}};
  EXPECT_EQ(sync_max_blocks_per_request(), 250u);
}

// PATH holds only a stand-in curl that prints `output` and exits with `code`.
struct PathCurl {
  test_support::TempDir dir;
  test_support::ScopedEnv path;
  PathCurl(const std::string& output, int code, bool present = true) : path("PATH", dir.path().string()) {
    if (!present) return;
    const auto file = dir.path() / "curl";
    std::ofstream(file) << "#!/bin/sh\nprintf '%s' '" << output << "'\nexit " << code << "\n";
    ::chmod(file.c_str(), 0755);
  }
};

TEST(BlockFetch, BySlotWithTheCurlPath) {
  const auto a = test_block(7, std::string(64, 'a'));
  const auto b = test_block(8, std::string(64, 'b'), a.hash);
  {  // An empty list is an answer: curl is not run (it would fail).
    boost::asio::io_context ctx{1};
    FakeSyncPeer peer(ctx);
    peer.on_json("/api/blocks_by_slot", "[]");
    PathCurl curl("", 7);
    auto got = run_on(ctx, fetch_blocks_by_slot("http://" + peer.address() + "/", 7, 9));
    ASSERT_TRUE(got) << got.error();
    EXPECT_TRUE(got->empty());
    EXPECT_EQ(peer.targets, std::vector<std::string>{"/api/blocks_by_slot?from=7&to=9"});
  }
  {  // 503, then curl recovers two blocks.
    boost::asio::io_context ctx{1};
    FakeSyncPeer peer(ctx);
    peer.on_json("/api/blocks_by_slot", "{}", 503);
    PathCurl curl(blocks_body({a, b}), 0);
    auto got = run_on(ctx, fetch_blocks_by_slot(peer.address(), 7, 9));
    ASSERT_TRUE(got) << got.error();
    ASSERT_EQ(got->size(), 2u);
    EXPECT_EQ((*got)[1].hash, b.hash);
  }
  {  // 503 and no curl.
    boost::asio::io_context ctx{1};
    FakeSyncPeer peer(ctx);
    peer.on_json("/api/blocks_by_slot", "{}", 503);
    PathCurl curl("", 0, false);
    auto got = run_on(ctx, fetch_blocks_by_slot(peer.address(), 7, 9));
    const std::string url = "http://" + peer.address() + "/api/blocks_by_slot?from=7&to=9";
    EXPECT_EQ(got.error(), "Peer " + peer.address() + " returned HTTP 503 Service Unavailable; curl fallback failed: " +
                               "failed to run curl for " + url + ": No such file or directory");
  }
  {  // An object instead of an array from both paths.
    boost::asio::io_context ctx{1};
    FakeSyncPeer peer(ctx);
    peer.on_json("/api/blocks_by_slot", "{}");
    PathCurl curl("{}", 0);
    auto got = run_on(ctx, fetch_blocks_by_slot(peer.address(), 7, 9));
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().starts_with("failed to parse block response from " + peer.address() + ": ")) << got.error();
    EXPECT_NE(got.error().find("; curl fallback failed: failed to parse curl JSON response from http://"),
              std::string::npos);
  }
}

TEST(BlockFetch, ByHeightAndByHash) {
  boost::asio::io_context ctx{1};
  FakeSyncPeer peer(ctx);
  const auto a = test_block(7, "h a&b\r\n");
  peer.on_json("/api/blocks_by_height", "[]", 404);
  peer.on_json("/api/block_by_hash?hash=h%20a%26b%0D%0A", blocks_body({a}));
  peer.on_json("/api/block_by_hash?hash=obj", sync_test::blocks_body({a}).substr(1, blocks_body({a}).size() - 2));
  auto height = run_on(ctx, fetch_blocks_by_height(peer.address(), 1, 5));
  EXPECT_EQ(height.error(), "Peer returned status: 404 Not Found");
  EXPECT_EQ(peer.targets.back(), "/api/blocks_by_height?from=1&to=5");

  auto found = run_on(ctx, fetch_block_by_hash(" http://" + peer.address() + "// ", a.hash));
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(found->front().hash, a.hash);
  auto object = run_on(ctx, fetch_block_by_hash(peer.address(), "obj"));
  EXPECT_TRUE(object.error().starts_with("failed to parse block_by_hash response from " + peer.address() + ": "));
  auto missing = run_on(ctx, fetch_block_by_hash(peer.address(), "zz"));
  EXPECT_EQ(missing.error(), "Peer " + peer.address() + " returned HTTP 404 Not Found");

  std::string closed;
  {
    boost::asio::ip::tcp::acceptor probe(ctx, {boost::asio::ip::make_address("127.0.0.1"), 0});
    closed = "127.0.0.1:" + std::to_string(probe.local_endpoint().port());
  }
  auto refused = run_on(ctx, fetch_block_by_hash(closed, "zz"));
  EXPECT_TRUE(refused.error().starts_with("block_by_hash fetch from " + closed + " failed: ")) << refused.error();
}

}  // namespace
}  // namespace velta::sync
