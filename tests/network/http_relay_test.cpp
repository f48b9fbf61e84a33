#include "network/http_relay.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "blockchain/block_json.hpp"
#include "http/client.hpp"
#include "network/fake_http_peer.hpp"
#include "network/http_relay_body.hpp"
#include "network/peer_manager.hpp"
#include "network/http_relay_targets.hpp"
#include "testing/captured_log.hpp"
#include "util/env.hpp"

namespace velta::network {
namespace {

using testing::FakeHttpPeer;
using velta::test_support::CapturedLog;

constexpr const char* kVotePath = "/consensus/votes/relay";
constexpr const char* kBlockPath = "/consensus/blocks/relay";
constexpr const char* kBinPath = "/consensus/blocks/relay-bin";

vornic::VoteMessage sample_vote(std::string signature = "sig-1") {
  vornic::VoteMessage v;
  v.block_hash = std::string(64, 'a');
  v.parent_hash = std::string(64, 'b');
  v.block_index = 42;
  v.validator_pubkey = "ValidatorKeyLongerThanTwelve";
  v.vote = true;
  v.signature = std::move(signature);
  return v;
}

blockchain::Block sample_block(std::string hash = "block-hash-0123456789") {
  blockchain::Block b;
  b.slot = 7;
  b.hash = std::move(hash);
  b.signature = "signed";
  return b;
}

// A relay whose tasks run on a private io_context driven by the test, whose pauses are
// recorded and return at once, and whose clock the test sets.
struct RelayHarness {
  explicit RelayHarness(std::vector<std::string> targets, std::size_t permits = 64)
      : vote_permits(permits), block_permits(permits) {
    HttpRelayServices s;
    s.spawn = [this](runtime::Task<void> task) { boost::asio::co_spawn(ctx, std::move(task), boost::asio::detached); };
    s.vote_targets = [this, targets]() -> runtime::Task<std::vector<std::string>> {
      ++target_lookups;
      co_return targets;
    };
    s.block_targets = s.vote_targets;
    s.vote_client = *http::HttpClient::create({std::chrono::seconds(20), 4});
    s.block_client = s.vote_client;
    s.vote_in_flight = &vote_permits;
    s.block_in_flight = &block_permits;
    s.pause = [this](runtime::Duration d) -> runtime::Task<void> {
      pauses.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
      co_return;
    };
    s.now = [this] { return clock; };
    s.encode_block = [this](const blockchain::Block&) -> Result<Bytes> { return block_bytes; };
    relay = std::make_shared<HttpRelay>(std::move(s));
  }

  void run() {
    ctx.restart();
    ctx.run();
  }

  boost::asio::io_context ctx;
  runtime::Semaphore vote_permits;
  runtime::Semaphore block_permits;
  std::shared_ptr<HttpRelay> relay;
  std::vector<long> pauses;
  int target_lookups = 0;
  runtime::Clock::time_point clock{};
  Bytes block_bytes = Bytes(100, 1);
};

TEST(HttpVoteRelay, PeerAnswering500ThreeTimesGetsThreeTriesAndOneRejectedLine) {
  CapturedLog log("debug");
  FakeHttpPeer peer({kVotePath});
  peer.set_fallback(500);
  RelayHarness h({peer.url(kVotePath)});
  h.relay->relay_vote(sample_vote());
  h.run();
  const auto got = peer.received();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].content_type, "application/json");
  EXPECT_EQ(got[0].body, vornic::serialize_vote_message_json(sample_vote()));
  EXPECT_EQ(h.pauses, (std::vector<long>{150, 150}));
  EXPECT_EQ(log.count("[HTTP VOTE RELAY] peer " + peer.url(kVotePath) +
                      " rejected slot=42 validator=ValidatorKey status=500 Internal Server Error after 3 tries"),
            1u);
}

TEST(HttpVoteRelay, PeerAnswering204IsDeliveredAtTheFirstTry) {
  CapturedLog log("debug");
  FakeHttpPeer peer({kVotePath});
  peer.set_fallback(204);
  RelayHarness h({peer.url(kVotePath)});
  h.relay->relay_vote(sample_vote());
  h.run();
  EXPECT_EQ(peer.received().size(), 1u);
  EXPECT_TRUE(h.pauses.empty());
  EXPECT_TRUE(log.contains("[HTTP VOTE RELAY] delivered slot=42 validator=ValidatorKey to " + peer.url(kVotePath) +
                           " (try 1)"));
}

TEST(HttpVoteRelay, TransportErrorAfterThreeTriesIsTheFailedLine) {
  CapturedLog log("debug");
  const std::string dead = "http://127.0.0.1:1/consensus/votes/relay";
  RelayHarness h({dead});
  h.relay->relay_vote(sample_vote());
  h.run();
  EXPECT_EQ(h.pauses, (std::vector<long>{150, 150}));
  EXPECT_EQ(log.count("[HTTP VOTE RELAY] failed slot=42 validator=ValidatorKey to " + dead), 1u);
  EXPECT_TRUE(log.contains("after 3 tries"));
}

TEST(HttpVoteRelay, SeenWindowDecidesWhichVotesStartARelay) {
  RelayHarness h({});  // no targets: only the relay starts are counted
  struct Step {
    const char* name;
    bool own;
    const char* signature;
    int advance_s;
    int started;  // relay starts expected after the step
  } steps[] = {
      {"forwarded, first", false, "s1", 0, 1},
      {"forwarded again within 120 s", false, "s1", 60, 1},
      {"own vote already recorded", true, "s1", 0, 2},
      {"forwarded 121 s after the first", false, "s1", 61, 3},
      {"empty signature", false, "", 0, 4},
      {"empty signature again", false, "", 0, 5},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    h.clock += std::chrono::seconds(s.advance_s);
    if (s.own) {
      h.relay->relay_vote(sample_vote(s.signature));
    } else {
      h.relay->relay_forwarded_vote(sample_vote(s.signature));
    }
    h.run();
    EXPECT_EQ(h.target_lookups, s.started);
  }
}

TEST(HttpVoteRelay, SwitchedOffOnlyByTheFiveSpellings) {
  RelayHarness h({});
  int expected = 0;
  for (const char* value : {"false", "FALSE", "no", "NO", "0", "False", "yes"}) {
    SCOPED_TRACE(value);
    util::env_set("VELTA_HTTP_VOTE_RELAY", value);
    const bool on = std::string(value) == "False" || std::string(value) == "yes";
    h.relay->relay_vote(sample_vote(std::string("sig-") + value));
    h.run();
    expected += on ? 1 : 0;
    EXPECT_EQ(h.target_lookups, expected);
  }
  util::env_remove("VELTA_HTTP_VOTE_RELAY");
}

TEST(HttpVoteRelay, NoFreePermitSkipsEveryTargetWithATraceLine) {
  CapturedLog log("trace");
  std::vector<std::string> targets;
  for (int i = 0; i < 10; ++i) targets.push_back("http://127.0.0.1:1/t" + std::to_string(i));
  RelayHarness h(targets, 8);
  std::vector<runtime::SemaphorePermit> held;
  while (auto p = h.vote_permits.try_acquire()) held.push_back(std::move(*p));
  h.relay->fan_out_vote(sample_vote(), targets);
  h.run();
  EXPECT_EQ(log.count("[HTTP VOTE RELAY] bounded relay queue full; skipping"), 10u);
  EXPECT_TRUE(h.pauses.empty());
}

TEST(HttpRelayBody, BodyFormByBlockLength) {
  const struct {
    std::size_t n;
    bool ok;
    bool compressed;
  } cases[] = {{65'535, true, false}, {65'536, true, true}, {524'288, true, true}, {524'289, false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    const std::string bytes(c.n, 'x');
    auto body = encode_block_relay_body(bytes);
    ASSERT_EQ(body.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(body.error(), "block relay body 524289 exceeds 524288 byte limit");
      continue;
    }
    EXPECT_EQ(body->compressed, c.compressed);
    EXPECT_EQ(is_compressed_relay_body(body->bytes), c.compressed);
    EXPECT_EQ(*decode_block_relay_body(body->bytes), bytes);
  }
}

TEST(HttpRelayBody, IncompressibleBytesGoRaw) {
  std::string bytes(100'000, '\0');
  std::uint64_t x = 88172645463325252ull;
  for (auto& c : bytes) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    c = static_cast<char>(x);
  }
  auto body = encode_block_relay_body(bytes);
  ASSERT_TRUE(body);
  EXPECT_FALSE(body->compressed);
  EXPECT_EQ(body->bytes, bytes);
}

TEST(HttpRelayBody, DecodingTable) {
  auto frame = [](std::string_view magic, std::uint64_t declared, std::string_view rest) {
    std::string out(magic);
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((declared >> (8 * i)) & 0xff));
    out.append(rest);
    return out;
  };
  const std::string payload(70'000, 'q');
  const std::string good = encode_block_relay_body(payload)->bytes;
  const std::string zframe = good.substr(kCompressedRelayHeader);
  const struct {
    const char* name;
    std::string body;
    std::string result;  // the decoded bytes, or the error text
    bool ok;
  } cases[] = {
      {"empty", "", "", true},
      {"four bytes of magic", "VLBZ", "VLBZ", true},
      {"another version byte", "VLBZ2abc", "VLBZ2abc", true},
      {"plain at the limit", std::string(524'288, 'p'), std::string(524'288, 'p'), true},
      {"plain above the limit", std::string(524'289, 'p'), "raw block relay body 524289 exceeds 524288 byte limit", false},
      {"truncated header", "VLBZ1abc", "truncated compressed block relay header", false},
      {"declared above the limit", frame("VLBZ1", 524'289, zframe), "compressed block declares 524289 bytes, limit is 524288",
       false},
      {"short decompression", frame("VLBZ1", 70'001, zframe), "compressed block length mismatch: declared 70001, decoded 70000",
       false},
      {"long decompression", frame("VLBZ1", 69'999, zframe), "zstd block decompression failed: Destination buffer is too small",
       false},
      {"compressed", good, payload, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = decode_block_relay_body(c.body);
    ASSERT_EQ(got.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*got, c.result);
    } else {
      EXPECT_EQ(got.error(), c.result);
    }
  }
}

TEST(HttpBlockRelay, CompressedBodyRefusedWith400IsResentRawInTheSameAttempt) {
  CapturedLog log("debug");
  FakeHttpPeer peer({kBinPath, kBlockPath});
  peer.script(kBinPath, {400, 200});
  RelayHarness h({peer.url(kBlockPath)});
  h.block_bytes = Bytes(65'536, 3);
  h.relay->relay_block(sample_block());
  h.run();
  const auto got = peer.received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(is_compressed_relay_body(got[0].body));
  EXPECT_EQ(got[0].content_type, "application/octet-stream");
  EXPECT_EQ(got[1].body, std::string(65'536, '\3'));
  EXPECT_TRUE(h.pauses.empty());
  EXPECT_TRUE(log.contains("[HTTP BLOCK RELAY] compressed slot=7 txs=0 65536 -> "));
  EXPECT_FALSE(log.contains("materialized"));
}

TEST(HttpBlockRelay, RawBodyRefusedWith400GetsNoRawFallback) {
  FakeHttpPeer peer({kBinPath});
  peer.set_fallback(400);
  RelayHarness h({peer.url(kBlockPath)});
  h.relay->relay_block(sample_block());
  h.run();
  EXPECT_EQ(peer.received().size(), 3u);  // one primary request per attempt
  EXPECT_EQ(h.pauses, (std::vector<long>{300, 600, 1200}));
}

TEST(HttpBlockRelay, PeerWithout404GetsTheJsonBodyAtTheRouteWithoutBin) {
  FakeHttpPeer peer({kBinPath, kBlockPath});
  peer.script(kBinPath, {404});
  RelayHarness h({peer.url(kBlockPath)});
  const blockchain::Block block = sample_block();
  h.relay->relay_block(block);
  h.run();
  const auto got = peer.received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].path, kBlockPath);
  EXPECT_EQ(got[1].content_type, "application/json");
  EXPECT_EQ(*blockchain::deserialize_block_json(got[1].body), block);
}

TEST(HttpBlockRelay, Peer202IsRetriedThreeTimesWithGrowingPauses) {
  CapturedLog log("debug");
  FakeHttpPeer peer({kBinPath});
  peer.set_fallback(202);
  RelayHarness h({peer.url(kBlockPath)});
  h.relay->relay_block(sample_block());
  h.run();
  EXPECT_EQ(peer.received().size(), 3u);
  EXPECT_EQ(h.pauses, (std::vector<long>{300, 600, 1200}));
  EXPECT_EQ(log.count("status=202 Accepted (try"), 3u);
  EXPECT_EQ(h.block_permits.available(), 64u);  // given back once the task ends
}

TEST(HttpBlockRelay, OverTheLimitIsNotRelayedToAnyone) {
  CapturedLog log("warn");
  FakeHttpPeer peer({kBinPath});
  RelayHarness h({peer.url(kBlockPath)});
  h.block_bytes = Bytes(524'289, 0);
  h.relay->relay_block(sample_block());
  h.run();
  EXPECT_TRUE(peer.received().empty());
  EXPECT_TRUE(log.contains("[HTTP BLOCK RELAY] failed to frame slot=7 hash=block-hash-0: block relay body 524289 exceeds "
                           "524288 byte limit"));
}

TEST(HttpBlockRelay, WhichBlocksStartARelay) {
  RelayHarness h({});
  blockchain::Block stub = sample_block("stub");
  stub.is_snapshot_stub = true;
  blockchain::Block shell = sample_block("shell");
  shell.signature.clear();
  shell.tx_root = std::string(64, '0');
  blockchain::Block rooted = shell;
  rooted.hash = "rooted";
  rooted.tx_root = std::string(64, '1');
  const struct {
    const char* name;
    blockchain::Block block;
    int started;
  } cases[] = {
      {"snapshot stub", stub, 0},      {"empty shell", shell, 0},           {"empty hash", sample_block(""), 0},
      {"non-zero tx_root", rooted, 1}, {"same hash again", rooted, 1},      {"another hash", sample_block("h2"), 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    h.relay->relay_block(c.block);
    h.run();
    EXPECT_EQ(h.target_lookups, c.started);
  }
}

TEST(HttpRelayTargets, PortMapOfRegistryRecords) {
  const auto now = PeerClock::now();
  auto record = [&](std::optional<std::string> quic, std::optional<std::string> udp, std::optional<std::uint16_t> http,
                    std::optional<std::uint16_t> adv_quic) {
    PeerInfo p = PeerInfo::with_addresses("n", quic ? SocketAddr::parse(*quic) : std::nullopt,
                                          udp ? SocketAddr::parse(*udp) : std::nullopt, now);
    p.advertised_http_port = http;
    p.advertised_quic_port = adv_quic;
    return p;
  };
  const struct {
    const char* name;
    PeerInfo peer;
    std::optional<std::string> url;
  } cases[] = {
      {"map 9001", record("10.0.0.5:9001", {}, {}, {}), "http://10.0.0.5:8902/consensus/votes/relay"},
      {"http port wins", record("10.0.0.5:9001", {}, 8899, {}), "http://10.0.0.5:8900/consensus/votes/relay"},
      {"1124 minus 100", record("10.0.0.5:1124", {}, {}, {}), "http://10.0.0.5:1025/consensus/votes/relay"},
      {"1123 maps below 1024", record("10.0.0.5:1123", {}, {}, {}), std::nullopt},
      {"9005 minus 100", record("10.0.0.5:9005", {}, {}, {}), "http://10.0.0.5:8906/consensus/votes/relay"},
      {"8896 table", record("10.0.0.5:8896", {}, {}, {}), "http://10.0.0.5:8081/consensus/votes/relay"},
      {"advertised QUIC port", record("10.0.0.5:5555", {}, {}, 9000), "http://10.0.0.5:8900/consensus/votes/relay"},
      {"port below 100", record("10.0.0.5:99", {}, {}, {}), std::nullopt},
      {"gossip address only", record({}, "10.0.0.6:8001", {}, {}), std::nullopt},
      {"gossip address and http port", record({}, "10.0.0.6:8001", 8080, {}), "http://10.0.0.6:8081/consensus/votes/relay"},
      {"IPv6 in brackets", record("[2001:db8::1]:9002", {}, {}, {}), "http://[2001:db8::1]:8903/consensus/votes/relay"},
      {"http port 65535 saturates", record("10.0.0.5:9001", {}, 65535, {}), "http://10.0.0.5:65535/consensus/votes/relay"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(peer_relay_url(c.peer, kVoteRelayPath), c.url);
  }
  // A seed and a peer giving the same URL appear once.
  const auto merged = merge_relay_targets({"http://10.0.0.5:8902/consensus/votes/relay"},
                                          {record("10.0.0.5:9001", {}, {}, {})}, kVoteRelayPath);
  EXPECT_EQ(merged, (std::vector<std::string>{"http://10.0.0.5:8902/consensus/votes/relay"}));
}

// The configured relay peers.
class RelayPeerEnv : public ::testing::Test {
 protected:
  void TearDown() override {
    for (const char* v : kVars) util::env_remove(v);
  }
  static constexpr const char* kVars[] = {"VELTA_HTTP_VOTE_RELAY_PEERS", "VELTA_HTTP_BLOCK_RELAY_PEERS",
                                          "VELTA_SYNC_HTTP_EXTRA_PEERS", "VELTA_RECOVERY_SNAPSHOT_PEERS"};
};

TEST_F(RelayPeerEnv, EntryTable) {
  const struct {
    const char* entry;
    std::optional<std::string> authority;
  } cases[] = {
      {"192.0.2.7", "192.0.2.7:8901"},
      {"192.0.2.7:9000", "192.0.2.7:9000"},
      {"https://192.0.2.7:8443/api/", "192.0.2.7:8443"},
      {"http://host.example", "host.example:8901"},
      {" \"192.0.2.7:1\" ", "192.0.2.7:1"},
      {"'192.0.2.7'", "192.0.2.7:8901"},
      {"user:pw@192.0.2.7:5", "192.0.2.7:5"},
      {"  ", std::nullopt},
      {"\"\"", std::nullopt},
      {"http:///path", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    EXPECT_EQ(relay_peer_authority(c.entry), c.authority);
  }
  EXPECT_EQ(block_relay_url("https://192.0.2.7:8443/api/"), "http://192.0.2.7:8443/consensus/blocks/relay");
}

TEST_F(RelayPeerEnv, VoteListsMergeBlockListsFallBack) {
  util::env_set("VELTA_SYNC_HTTP_EXTRA_PEERS", "10.0.0.1:1,10.0.0.2:2");
  EXPECT_EQ(http_vote_relay_targets(), (std::vector<std::string>{"http://10.0.0.1:1/consensus/votes/relay",
                                                                 "http://10.0.0.2:2/consensus/votes/relay"}));
  EXPECT_EQ(http_block_relay_peers(), (std::set<std::string>{"http://10.0.0.1:1/consensus/blocks/relay",
                                                             "http://10.0.0.2:2/consensus/blocks/relay"}));
  util::env_set("VELTA_HTTP_VOTE_RELAY_PEERS", "10.0.0.1:1 , ,");
  util::env_set("VELTA_HTTP_BLOCK_RELAY_PEERS", "   ");
  EXPECT_EQ(http_vote_relay_targets().size(), 2u);  // the same peer twice gives one URL
  EXPECT_EQ(http_block_relay_peers(), (std::set<std::string>{"http://10.0.0.1:1/consensus/blocks/relay"}));
  util::env_set("VELTA_HTTP_BLOCK_RELAY_PEERS", "10.0.0.9");
  EXPECT_EQ(http_block_relay_peers(), (std::set<std::string>{"http://10.0.0.9:8901/consensus/blocks/relay"}));
  util::env_set("VELTA_HTTP_VOTE_RELAY_PEERS", ",, ,");
  util::env_remove("VELTA_SYNC_HTTP_EXTRA_PEERS");
  EXPECT_TRUE(http_vote_relay_targets().empty());
}

}  // namespace
}  // namespace velta::network
