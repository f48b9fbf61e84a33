#include "network/gossip_dispatch.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "crypto/ed25519.hpp"
#include "network/ip_qos_table.hpp"
#include "network/quic_gossip.hpp"
#include "registry_fixture.hpp"
#include "runtime/testing.hpp"
#include "testing/captured_log.hpp"
#include "metrics/metrics.hpp"
#include "util/base58.hpp"
#include "util/throttle.hpp"

namespace velta::network::gossip_dispatch_test {
namespace {

using namespace std::chrono_literals;
using util::log::Level;

SocketAddr addr(const char* text) { return *SocketAddr::parse(text); }

blockchain::Block block_at(std::uint64_t index, std::string hash, std::string parent, bool stub = false) {
  blockchain::Block b;
  b.index = index;
  b.slot = index;
  b.hash = std::move(hash);
  b.previous_hash = std::move(parent);
  b.is_snapshot_stub = stub;
  return b;
}

GossipMessage message_of(GossipMessageData data, std::uint8_t ttl = 3, std::string sender = "peer-a") {
  GossipMessage m;
  m.sender = std::move(sender);
  m.data = std::move(data);
  m.ttl = ttl;
  return m;
}

// Fake services with a hand-moved clock; spawned tasks are kept, run on demand.
struct Rig {
  testing::HandClockRegistry reg;
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point{} + 1000h;
  IpQosTable qos{[this] { return now; }};
  std::vector<runtime::Task<void>> spawned;
  std::vector<GossipMessage> broadcasts;
  bool staked = true;
  std::optional<std::uint64_t> slot = 100;
  std::vector<std::uint64_t> advanced;
  std::vector<std::uint64_t> persisted;
  std::optional<std::uint64_t> voter_stake = 5'000'000'000;
  std::vector<std::pair<std::uint64_t, std::string>> intake;
  std::map<std::string, std::string> intake_errors;  // by block hash
  std::vector<std::string> cleared;
  std::map<std::string, blockchain::Block> stored;
  std::vector<blockchain::Block> proposals;
  std::shared_ptr<GossipDispatcher> dispatcher;

  GossipDispatchServices services() {
    GossipDispatchServices s;
    s.registry = reg.manager;
    s.own_node_id = [] { return std::string("own-node"); };
    s.own_key_text = "own-key";
    s.udp_gossip_allowed = [] { return true; };
    s.has_consensus_stake = [this]() -> runtime::Task<bool> { co_return staked; };
    s.broadcast = [this](GossipMessage m) -> runtime::Task<Result<void, GossipError>> {
      broadcasts.push_back(std::move(m));
      co_return Result<void, GossipError>{};
    };
    s.spawn = [this](runtime::Task<void> t) {
      spawned.push_back(std::move(t));
      return true;
    };
    s.clock = [this] { return now; };
    s.qos = &qos;
    s.current_slot = [this] { return slot; };
    s.advance_slot = [this](std::uint64_t to) {
      advanced.push_back(to);
      slot = to;
      return true;
    };
    s.persist_slot = [this](std::uint64_t to) {
      persisted.push_back(to);
      return Status{};
    };
    s.voter_stake = [this](std::string) -> runtime::Task<std::optional<std::uint64_t>> { co_return voter_stake; };
    s.min_stake = [] { return std::uint64_t{1'000'000'000}; };
    s.handle_proposed_block = [this](blockchain::Block b, std::string sender) -> runtime::Task<Status> {
      intake.emplace_back(b.index, sender);
      if (auto it = intake_errors.find(b.hash); it != intake_errors.end()) co_return Err(it->second);
      co_return Status{};
    };
    s.clear_block_in_flight = [this](std::string_view h) { cleared.emplace_back(h); };
    s.stored_block = [this](std::string h) -> runtime::Task<std::optional<blockchain::Block>> {
      auto it = stored.find(h);
      if (it == stored.end()) co_return std::nullopt;
      co_return it->second;
    };
    s.cached_proposals = [this]() -> runtime::Task<std::vector<blockchain::Block>> { co_return proposals; };
    s.directory_stake = [](std::string) -> runtime::Task<Result<std::uint64_t>> { co_return std::uint64_t{0}; };
    s.genesis_stake = [](std::string_view) -> std::optional<std::uint64_t> { return std::nullopt; };
    s.configured_stake = [](std::string_view) -> std::optional<std::uint64_t> { return std::nullopt; };
    s.validator_allowed = [](std::string_view) { return true; };
    return s;
  }

  Rig() { dispatcher = std::make_shared<GossipDispatcher>(services()); }

  void handle(GossipMessage m, const char* source = "10.0.0.9:8001") {
    runtime::run_to_completion(dispatcher->handle_gossip_message(std::move(m), addr(source)));
  }
  void run_spawned() {
    auto tasks = std::move(spawned);
    spawned.clear();
    for (auto& t : tasks) runtime::run_to_completion(std::move(t));
  }
};

TEST(GossipDispatchTest, TtlGatesAndDeduplication) {
  Rig rig;
  rig.handle(message_of(gossip::Ping{}, 0));
  EXPECT_TRUE(rig.broadcasts.empty());
  test_support::CapturedLog log;
  rig.handle(message_of(gossip::TextMessage{"one"}, 1));
  EXPECT_TRUE(rig.broadcasts.empty()) << "TTL 1 is handled, never relayed";
  EXPECT_EQ(log.count("[Gossip] Processing message from peer-a"), 1u);
  rig.handle(message_of(gossip::Ping{}, 3));
  rig.handle(message_of(gossip::Ping{}, 3));
  ASSERT_EQ(rig.broadcasts.size(), 1u);
  EXPECT_EQ(rig.broadcasts[0].ttl, 2);
  rig.handle(message_of(gossip::Ping{}, 4));
  EXPECT_EQ(rig.broadcasts.size(), 2u) << "another TTL is another key";
}

TEST(GossipDispatchTest, TheOldestKeyIsEvicted) {
  Rig rig;
  rig.staked = false;
  for (std::size_t i = 0; i <= kGossipDedupCapacity; ++i) {
    rig.handle(message_of(gossip::TextMessage{std::to_string(i)}, 1));
  }
  test_support::CapturedLog log;
  rig.handle(message_of(gossip::TextMessage{"0"}, 1));
  rig.handle(message_of(gossip::TextMessage{"5"}, 1));
  EXPECT_EQ(log.count("[Gossip] Processing message"), 1u);
}

TEST(GossipDispatchTest, TransportSwitch) {
  struct Case {
    const char* value;
    bool handled;
  };
  for (const Case c : {Case{"False", true}, Case{"No", true}, Case{"false", false}, Case{"0", false}}) {
    ::setenv("VELTA_ALLOW_UDP_GOSSIP", c.value, 1);
    Rig rig;
    auto s = rig.services();
    s.udp_gossip_allowed = nullptr;
    rig.dispatcher = std::make_shared<GossipDispatcher>(s);
    rig.handle(message_of(gossip::Ping{}));
    EXPECT_EQ(rig.broadcasts.size(), c.handled ? 1u : 0u) << c.value;
  }
  ::unsetenv("VELTA_ALLOW_UDP_GOSSIP");
}

TEST(GossipDispatchTest, RegisteredSenderBucket) {
  Rig rig;
  rig.staked = false;
  PeerInfo peer = PeerInfo::with_addresses("peer-a", std::nullopt, std::nullopt, rig.reg.t);
  peer.qos_bucket = new_peer_token_bucket(rig.reg.t);
  rig.reg.add(std::move(peer));
  test_support::CapturedLog log;
  for (int i = 0; i < 490; ++i) rig.handle(message_of(gossip::TextMessage{std::to_string(i)}));
  EXPECT_EQ(log.count("[Gossip] Processing message"), 488u);
  EXPECT_EQ(log.count("[DoS] Rate Limit (Gossip) exceeded for peer-a"), 2u);
  rig.reg.t += 1s;
  for (int i = 1000; i < 1060; ++i) rig.handle(message_of(gossip::TextMessage{std::to_string(i)}));
  // 576 tokens were left; one second adds 100,000: 49 more now, about 48.8 a second after.
  EXPECT_EQ(log.count("[Gossip] Processing message"), 488u + 49u);
}

TEST(GossipDispatchTest, KnownPeerMerge) {
  struct Case {
    const char* name;
    std::set<std::string> peers;
    const char* source;
    std::size_t merged;
  };
  std::set<std::string> many;
  for (int i = 0; i < 40; ++i) many.insert("8.8.8." + std::to_string(i) + ":8001");
  const Case cases[] = {
      {"ports", {"8.8.8.8:7999", "8.8.8.8:8000", "8.8.8.8:9999", "8.8.8.8:10000"}, "10.0.0.9:8001", 2},
      {"private from public", {"10.1.1.1:8001"}, "8.8.4.4:8001", 0},
      {"private from private", {"10.1.1.1:8001"}, "10.0.0.9:8001", 1},
      {"self, sender, malformed", {"own-node", "peer-a", "nonsense"}, "10.0.0.9:8001", 0},
      {"at most 32 looked at", many, "10.0.0.9:8001", 32},
  };
  for (const auto& c : cases) {
    Rig rig;
    auto m = message_of(gossip::TextMessage{c.name});
    m.known_peers = c.peers;
    rig.handle(m, c.source);
    EXPECT_EQ(rig.spawned.size(), c.merged) << c.name;
  }
}

TEST(GossipDispatchTest, RelayStepByKindAndStake) {
  struct Case {
    const char* name;
    GossipMessageData data;
    bool staked;
    bool relayed;
  };
  const Case cases[] = {
      {"ping, unstaked", gossip::Ping{}, false, true},
      {"block range, unstaked", gossip::RequestBlockRange{1, 2}, false, false},
      {"block range, staked", gossip::RequestBlockRange{1, 2}, true, true},
      {"proposed block", gossip::ProposedBlock{block_at(5, "h5", "h4")}, true, false},
      {"block response", gossip::BlockResponse{block_at(5, "h5", "h4"), "h5"}, true, false},
      {"chain", gossip::BlockResponseChain{{block_at(5, "h5", "h4")}, "h5"}, true, false},
      {"shred", gossip::AnnounceShred{}, true, false},
      {"forward for me", gossip::Forward{"x", "own-key", {}}, true, false},
      {"forward for another", gossip::Forward{"x", "y", {}}, true, true},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.staked = c.staked;
    rig.handle(message_of(c.data));
    EXPECT_EQ(rig.broadcasts.size(), c.relayed ? 1u : 0u) << c.name;
  }
}

TEST(GossipDispatchTest, Transactions) {
  struct Case {
    const char* name;
    Status answer;
    Level level;
    const char* line;
  };
  const Case cases[] = {
      {"rejected", Err(std::string("Invalid transaction: insufficient balance")), Level::warn,
       "[GOSSIP] Failed to process incoming transaction: Invalid transaction: insufficient balance"},
      {"duplicate", Err(std::string("Invalid transaction: Duplicate transaction in pipeline")), Level::trace,
       "[GOSSIP] Failed to process incoming transaction: Duplicate transaction ignored"},
      {"accepted", Status{}, Level::trace, "[GOSSIP] Successfully processed incoming transaction"},
  };
  for (const auto& c : cases) {
    Rig rig;
    auto s = rig.services();
    s.route_transaction = [&](transaction::Transaction) -> runtime::Task<Status> { co_return c.answer; };
    rig.dispatcher = std::make_shared<GossipDispatcher>(s);
    auto m = message_of(gossip::Tx{}, 3);
    m.known_peers = {"peer-b"};
    test_support::CapturedLog log;
    rig.handle(m);
    rig.run_spawned();
    EXPECT_TRUE(log.has(c.line, c.level)) << c.name;
    ASSERT_EQ(rig.broadcasts.size(), 2u) << c.name << ": the rebroadcast and the relay task";
    EXPECT_EQ(rig.broadcasts[0].sender, "peer-a");
    EXPECT_EQ(rig.broadcasts[1].sender, "own-node");
    EXPECT_EQ(rig.broadcasts[1].ttl, 2);
    EXPECT_TRUE(rig.broadcasts[1].known_peers.empty());
  }
}

// ---- Votes ----

crypto::Ed25519KeyPair voter() { return testing::test_keypair(77); }

vornic::VoteMessage vote_for(std::uint64_t slot) {
  Hash32 block{};
  block.fill(3);
  return vornic::vote_message_from_signed_vote(vornic::new_signed_vote(slot, block, Hash32{}, 0, voter(), true));
}

TEST(GossipDispatchTest, VoteGates) {
  struct Case {
    const char* name;
    vornic::VoteMessage vote;
    std::optional<std::uint64_t> stake;
    bool spawned;
    const char* line;
  };
  auto bad_key = vote_for(100);
  bad_key.validator_pubkey = "0OIl";
  const Case cases[] = {
      {"drift 4096", vote_for(100 + 4096), 5'000'000'000, true, "[SLOT-SKEW]"},
      {"drift 4097", vote_for(100 + 4097), 5'000'000'000, false, "[VOTE-REJECT] Absurd slot drift"},
      {"unstaked", vote_for(100), std::nullopt, false, "[VOTE-REJECT] Dropping vote from non-voting peer"},
      {"below minimum", vote_for(100), 5, false, "[VOTE-REJECT] Dropping vote from non-voting peer"},
      {"bad base58", bad_key, 5'000'000'000, false, "[QoS] Failed to verify vote signature from 10.0.0.9"},
  };
  auto throttle_now = std::chrono::steady_clock::time_point{} + 1000h;
  for (const auto& c : cases) {
    throttle_now += 31s;  // the no-stake warning is one line per 30 s for all voters
    util::throttle_registry().set_clock([&] { return throttle_now; });
    Rig rig;
    rig.staked = false;
    rig.voter_stake = c.stake;
    test_support::CapturedLog log;
    rig.handle(message_of(gossip::Vote{c.vote}));
    EXPECT_EQ(rig.spawned.size(), c.spawned ? 1u : 0u) << c.name;
    EXPECT_TRUE(log.contains(c.line)) << c.name;
    EXPECT_TRUE(rig.broadcasts.empty()) << "a vote is not relayed by an unstaked node";
    util::throttle_registry().set_clock({});
  }
}

TEST(GossipDispatchTest, SlotSkewWarnsOncePerMinute) {
  Rig rig;
  test_support::CapturedLog log;
  rig.handle(message_of(gossip::Vote{vote_for(104)}));
  EXPECT_EQ(log.count("[SLOT-SKEW]"), 0u) << "4 slots ahead";
  for (auto s : {105, 106}) rig.handle(message_of(gossip::Vote{vote_for(s)}));
  EXPECT_EQ(log.count("[SLOT-SKEW]"), 1u);
  rig.now += 61s;
  rig.handle(message_of(gossip::Vote{vote_for(107)}));
  EXPECT_EQ(log.count("[SLOT-SKEW]"), 2u);
}

TEST(GossipDispatchTest, VoteTask) {
  struct Case {
    const char* name;
    bool times_out;
    Result<VoteOutcome> answer;
    const char* line;
    std::int32_t score;
  };
  const Case cases[] = {
      {"recorded", false, VoteOutcome::Recorded, "✅ [VOTE-TASK] process_vote recorded slot 100", 15},
      {"refused", false, Result<VoteOutcome>(Err(std::string("Equivocation"))),
       "⚠️ Vote processing failed for slot 100: Equivocation", 15},
      {"lock busy", true, VoteOutcome::Recorded, "⚠️ [UDP-Vote] BFT read lock timeout after 500ms", 10},
  };
  for (const auto& c : cases) {
    Rig rig;
    auto s = rig.services();
    s.engine = [&](std::optional<runtime::Duration> wait,
                   std::function<runtime::Task<void>(const EngineSession&)> work) -> runtime::Task<EngineAccess> {
      EXPECT_EQ(wait, runtime::Duration(500ms));
      if (c.times_out) co_return EngineAccess::kTimedOut;
      EngineSession e;
      e.process_vote = [&](vornic::SignedVote) -> runtime::Task<Result<VoteOutcome>> { co_return c.answer; };
      co_await work(e);
      co_return EngineAccess::kRan;
    };
    auto dispatcher = std::make_shared<GossipDispatcher>(s);
    PeerInfo peer("peer-a", rig.reg.t);
    peer.score.store(10);
    rig.reg.add(std::move(peer));
    test_support::CapturedLog log;
    runtime::run_to_completion(dispatcher->gossip_vote_task(vote_for(100), "peer-a"));
    EXPECT_TRUE(log.contains(c.line)) << c.name;
    EXPECT_EQ(rig.reg.get("peer-a").score.load(), c.score) << c.name;
  }
  Rig rig;
  auto short_hash = vote_for(100);
  short_hash.block_hash = "abcd";
  test_support::CapturedLog log;
  runtime::run_to_completion(rig.dispatcher->gossip_vote_task(short_hash, "peer-a"));
  EXPECT_TRUE(log.has("⚠️ Dropping invalid vote message from peer peer-a: Block hash not 32 bytes", Level::warn));
}

TEST(IpQosTableTest, VerifiedVotesResizeTheBuckets) {
  auto t = std::chrono::steady_clock::time_point{} + 1000h;
  std::optional<std::uint64_t> stake;
  IpQosTable table([&] { return t; }, [&](std::string_view) { return stake; });
  EXPECT_TRUE(table.qos_allow("10.0.0.1", 100'000'000, true));
  EXPECT_FALSE(table.qos_allow("10.0.0.1", 1, true));
  t += 10s;
  stake = 0;
  table.qos_note_verified_vote("10.0.0.1", "v");
  EXPECT_EQ(table.entry("10.0.0.1")->vote_capacity, 1'000'000.0);
  EXPECT_EQ(table.entry("10.0.0.1")->vote_rate, 200'000.0);
  t += 10s;
  stake = 10'000'000'000;
  table.qos_note_verified_vote("10.0.0.1", "v");
  EXPECT_EQ(table.entry("10.0.0.1")->general_rate, 1'000'000'000.0);
  EXPECT_EQ(table.entry("10.0.0.1")->vote_rate, 200'000'000.0);
  t += 601s;
  table.qos_allow("10.0.0.1", 1, false);
  EXPECT_EQ(table.entry("10.0.0.1")->stake, 0u) << "the stake expires after 600 s";
}

TEST(IpQosTableTest, IdleEntriesArePrunedWhenTheTableIsLarge) {
  auto t = std::chrono::steady_clock::time_point{} + 1000h;
  IpQosTable table([&] { return t; });
  for (std::size_t i = 0; i <= kQosPruneAbove; ++i) table.qos_allow("a" + std::to_string(i), 1, false);
  t += 601s;
  table.qos_allow("fresh-1", 1, false);
  EXPECT_EQ(table.size(), 1u);
}

// ---- Slots ----

TEST(GossipDispatchTest, SlotMessages) {
  {
    Rig rig;
    test_support::CapturedLog log;
    rig.handle(message_of(gossip::SlotResponse{100}));
    EXPECT_TRUE(log.contains("[UDP Gossip] Peer peer-a slot (100) <= local slot (100), no sync needed"));
    EXPECT_TRUE(rig.advanced.empty());
    rig.handle(message_of(gossip::SlotResponse{101}));
    EXPECT_EQ(rig.advanced, std::vector<std::uint64_t>{101});
    EXPECT_EQ(rig.persisted, std::vector<std::uint64_t>{101});
  }
  {
    Rig rig;
    rig.handle(message_of(gossip::SlotBroadcast{105, 90, "", 0}));
    EXPECT_EQ(rig.advanced, std::vector<std::uint64_t>{105});
    EXPECT_TRUE(rig.persisted.empty());
  }
  {
    Rig rig;
    rig.slot.reset();
    test_support::CapturedLog log;
    rig.handle(message_of(gossip::SlotResponse{7}));
    EXPECT_TRUE(log.has("[UDP Gossip] No slot manager available for sync", Level::warn));
    EXPECT_TRUE(rig.broadcasts.empty());
  }
}

TEST(GossipDispatchTest, FinalityTask) {
  const auto staked = testing::test_keypair(5);
  const auto light = testing::test_keypair(6);
  struct Case {
    const char* name;
    std::string sender;
    std::uint64_t slot;
    std::string hash;
    std::string line;
  };
  const Case cases[] = {
      {"stranger", "stranger", 50, "aa", "Ignoring finalized_slot 50 from non-consensus sender stranger"},
      {"below minimum", testing::key_text(light), 50, "aa", "Ignoring finalized_slot 50 from non-consensus sender"},
      {"equal", testing::key_text(staked), 40, "aa", ""},
      {"materialized", testing::key_text(staked), 50, "", "✅ [SLOT BROADCAST] Imported finalized slot 50 hash=local50…"},
      {"no hash", testing::key_text(staked), 51, "", "no finalized hash supplied or materialized [local_was=40]"},
  };
  for (const auto& c : cases) {
    Rig rig;
    auto s = rig.services();
    std::vector<std::uint64_t> advanced;
    s.engine = [&](std::optional<runtime::Duration>,
                   std::function<runtime::Task<void>(const EngineSession&)> work) -> runtime::Task<EngineAccess> {
      EngineSession e;
      e.cached_validators = [&]() -> runtime::Task<std::vector<ValidatorStake>> {
        co_return std::vector<ValidatorStake>{{staked.public_key, 2'000'000'000}, {light.public_key, 5}};
      };
      e.finalized_slot = [] { return std::uint64_t{40}; };
      e.materialized_hash = [](std::uint64_t slot) { return slot == 50 ? std::string("local50") : std::string(); };
      e.advance_finalized = [&](std::uint64_t slot, std::string) -> runtime::Task<bool> {
        advanced.push_back(slot);
        co_return true;
      };
      co_await work(e);
      co_return EngineAccess::kRan;
    };
    auto dispatcher = std::make_shared<GossipDispatcher>(s);
    test_support::CapturedLog log;
    runtime::run_to_completion(dispatcher->slot_broadcast_finality_task(c.sender, c.hash, c.slot));
    if (c.line.empty()) {
      EXPECT_EQ(log.count("SLOT BROADCAST"), 0u) << c.name;
    } else {
      EXPECT_TRUE(log.contains(c.line)) << c.name;
    }
    EXPECT_EQ(advanced.size(), c.name == std::string("materialized") ? 1u : 0u) << c.name;
  }
}

// ---- Blocks ----

TEST(GossipDispatchTest, ChainResponsesReachTheIntakeInIndexOrder) {
  Rig rig;
  rig.intake_errors["h6"] = "Block #6 already committed";
  test_support::CapturedLog log;
  runtime::run_to_completion(rig.dispatcher->handle_block_response_chain(
      {block_at(7, "h7", "h6"), block_at(5, "h5", "h4"), block_at(6, "h6", "h5")}, "h7", "peer-a"));
  ASSERT_EQ(rig.intake.size(), 3u);
  EXPECT_EQ(rig.intake[0].first, 5u);
  EXPECT_EQ(rig.intake[1].first, 6u);
  EXPECT_EQ(rig.intake[2].first, 7u);
  EXPECT_TRUE(log.contains("Chain response processed: 3 accepted, 0 skipped (total 3)"));
  EXPECT_EQ(rig.cleared, std::vector<std::string>{"h7"});
}

TEST(GossipDispatchTest, BlockResponseStubAndOrphanRetry) {
  {
    Rig rig;
    runtime::run_to_completion(rig.dispatcher->handle_block_response(block_at(5, "h5", "h4", true), "h5", "peer-a"));
    EXPECT_EQ(rig.cleared, std::vector<std::string>{"h5"});
    EXPECT_TRUE(rig.intake.empty());
  }
  Rig rig;
  rig.proposals = {block_at(6, "h6", "h5"), block_at(9, "h9", "h8"), block_at(7, "h6b", "h5")};
  runtime::run_to_completion(rig.dispatcher->handle_block_response(block_at(5, "h5", "h4"), "h5", "peer-a"));
  ASSERT_EQ(rig.intake.size(), 3u);
  EXPECT_EQ(rig.intake[1], std::make_pair(std::uint64_t{6}, std::string("ORPHAN_RETRY")));
  EXPECT_EQ(rig.intake[2], std::make_pair(std::uint64_t{7}, std::string("ORPHAN_RETRY")));
}

TEST(GossipDispatchTest, BlockRequestServing) {
  Rig rig;
  for (std::uint64_t i = 1; i <= 100; ++i) {
    rig.stored["h" + std::to_string(i)] = block_at(i, "h" + std::to_string(i), "h" + std::to_string(i - 1));
  }
  runtime::run_to_completion(rig.dispatcher->handle_block_request("h100", "peer-a"));
  ASSERT_EQ(rig.broadcasts.size(), 1u);
  const auto& chain = std::get<gossip::BlockResponseChain>(rig.broadcasts[0].data);
  ASSERT_EQ(chain.blocks.size(), 64u);
  EXPECT_EQ(chain.blocks.front().index, 37u);
  EXPECT_EQ(chain.blocks.back().index, 100u);
  test_support::CapturedLog log;
  runtime::run_to_completion(rig.dispatcher->handle_block_request("h100", "peer-b"));
  EXPECT_EQ(rig.broadcasts.size(), 1u) << "served once per 2 s";
  rig.now += 2s;
  runtime::run_to_completion(rig.dispatcher->handle_block_request("h100", "peer-b"));
  EXPECT_EQ(rig.broadcasts.size(), 2u);

  Rig stub;
  stub.stored["hs"] = block_at(3, "hs", "h2", true);
  stub.proposals = {block_at(3, "hs", "h2")};
  runtime::run_to_completion(stub.dispatcher->handle_block_request("hs", "peer-a"));
  EXPECT_TRUE(stub.broadcasts.empty()) << "a stored stub hides the cached copy";
}

TEST(GossipDispatchTest, ProposalHeader) {
  struct Case {
    const char* name;
    bool import_ok;
    std::uint64_t stake;
    int requests;
    int votes;
    const char* line;
  };
  const Case cases[] = {
      {"not the leader", false, 5, 0, 0, "⚠️ Failed to import proposal header: not the scheduled leader"},
      {"unstaked", true, 0, 1, 0, "[PROPOSAL HEADER] Cached slot 9 for sync only"},
      {"staked", true, 5, 1, 1, "🗳️ [PROPOSAL HEADER] Triggering auto_vote_for_slot for slot 9 (stake=5)"},
  };
  for (const auto& c : cases) {
    Rig rig;
    auto s = rig.services();
    int votes = 0;
    std::set<std::string> requested;
    s.should_request_block = [&](std::string_view h) { return !requested.contains(std::string(h)); };
    s.note_block_requested = [&](std::string_view h) { requested.insert(std::string(h)); };
    s.engine = [&](std::optional<runtime::Duration>,
                   std::function<runtime::Task<void>(const EngineSession&)> work) -> runtime::Task<EngineAccess> {
      EngineSession e;
      e.import_proposal = [&](blockchain::Block) -> runtime::Task<Status> {
        if (!c.import_ok) co_return Err(std::string("not the scheduled leader"));
        co_return Status{};
      };
      e.local_vote_stake = [&]() -> runtime::Task<std::uint64_t> { co_return c.stake; };
      e.auto_vote_for_slot = [&](std::uint64_t) -> runtime::Task<void> {
        ++votes;
        co_return;
      };
      co_await work(e);
      co_return EngineAccess::kRan;
    };
    auto dispatcher = std::make_shared<GossipDispatcher>(s);
    test_support::CapturedLog log;
    const auto deduped = metrics::metric_cells().block_requests_deduped_total.load();
    gossip::ProposalHeader h{9, 9, "hh", "hp", "leader", 0};
    runtime::run_to_completion(dispatcher->handle_proposal_header("peer-a", h, false));
    runtime::run_to_completion(dispatcher->handle_proposal_header("peer-a", h, false));
    EXPECT_EQ(static_cast<int>(rig.broadcasts.size()), c.requests) << c.name;
    EXPECT_EQ(votes, 2 * c.votes) << c.name;
    EXPECT_TRUE(log.contains(c.line)) << c.name;
    EXPECT_EQ(metrics::metric_cells().block_requests_deduped_total.load() - deduped, c.import_ok ? 1u : 0u) << c.name;
  }
}

// ---- Validator messages ----

TEST(GossipDispatchTest, ValidatorAnnouncements) {
  const auto key = testing::key_text(testing::test_keypair(9));
  struct Case {
    const char* name;
    std::uint64_t authoritative;
    const char* status;
    bool allowed;
    bool cached;
    const char* line;
  };
  const Case cases[] = {
      {"observer", 0, "active", true, false, "as observer/non-voting (announced_stake=5000000000, authoritative_stake=0"},
      {"inactive", 2'000'000'000, "inactive", true, false, "[VALIDATOR ANNOUNCE] Received from"},
      {"static only", 2'000'000'000, "active", false, false, "due to static-only validator policy"},
      {"added", 2'000'000'000, "active", true, true, "[VALIDATOR ANNOUNCE] Added new validator"},
  };
  for (const auto& c : cases) {
    Rig rig;
    auto s = rig.services();
    s.directory_stake = [&](std::string) -> runtime::Task<Result<std::uint64_t>> { co_return c.authoritative; };
    s.validator_allowed = [&](std::string_view) { return c.allowed; };
    int cached = 0;
    s.cache_validator = [&](std::string, std::uint64_t) -> runtime::Task<std::optional<std::optional<std::uint64_t>>> {
      ++cached;
      co_return std::optional<std::optional<std::uint64_t>>(std::optional<std::uint64_t>{});
    };
    auto dispatcher = std::make_shared<GossipDispatcher>(s);
    test_support::CapturedLog log;
    runtime::run_to_completion(dispatcher->handle_gossip_message(
        message_of(gossip::ValidatorAnnouncement{key, 5'000'000'000, c.status}), addr("10.0.0.9:8001")));
    EXPECT_EQ(cached, c.cached ? 1 : 0) << c.name;
    EXPECT_EQ(rig.spawned.size(), c.cached ? 1u : 0u) << c.name;
    EXPECT_TRUE(log.contains(c.line)) << c.name;
  }
}

gossip::ValidatorRecord signed_record(const crypto::Ed25519KeyPair& key, std::uint64_t stake) {
  gossip::ValidatorRecord r{util::base58_encode(key.public_key), stake, true, 1234, 2, ""};
  Bytes bytes(key.public_key.begin(), key.public_key.end());
  for (auto v : {stake}) for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  bytes.push_back(1);
  for (auto v : {std::uint64_t{1234}, std::uint64_t{2}}) {
    for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  auto sig = crypto::ed25519_sign(key, bytes);
  r.signature_b58 = util::base58_encode(sig);
  return r;
}

TEST(GossipDispatchTest, ValidatorRecords) {
  const auto key = testing::test_keypair(11);
  const auto id = testing::key_text(key);
  struct Case {
    const char* name;
    std::string sender;
    const char* held_quic;
    const char* source;
    const char* expected_quic;
  };
  const Case cases[] = {
      {"loopback moves", id, "127.0.0.1:9001", "10.0.0.9:8001", "10.0.0.9:9001"},
      {"routable stays", id, "10.5.5.5:9001", "10.0.0.9:8001", "10.5.5.5:9001"},
      {"relayed", "relay-peer", "127.0.0.1:9001", "10.0.0.9:8001", "127.0.0.1:9001"},
  };
  for (const auto& c : cases) {
    Rig rig;
    auto s = rig.services();
    s.directory_stake = [](std::string) -> runtime::Task<Result<std::uint64_t>> { co_return std::uint64_t{2'000'000'000}; };
    int deltas = 0;
    s.apply_validator_add = [&](std::string, std::uint64_t) -> runtime::Task<void> {
      ++deltas;
      co_return;
    };
    auto dispatcher = std::make_shared<GossipDispatcher>(s);
    PeerInfo held(id, rig.reg.t);
    held.quic_addr = addr(c.held_quic);
    rig.reg.add(std::move(held));
    runtime::run_to_completion(
        dispatcher->handle_gossip_message(message_of(gossip::ValidatorRecord{signed_record(key, 7)}, 3, c.sender),
                                          addr(c.source)));
    EXPECT_EQ(deltas, 1) << c.name;
    EXPECT_EQ(rig.reg.get(id).quic_addr->to_string(), c.expected_quic) << c.name;
  }
  Rig rig;
  auto bad = signed_record(key, 7);
  bad.stake = 8;
  test_support::CapturedLog log;
  rig.handle(message_of(gossip::ValidatorRecord{bad}));
  EXPECT_TRUE(log.has("[VALIDATOR RECORD] Signature verify failed for", Level::warn));
}

TEST(GossipDispatchTest, ADeltaGoesToTheDirectoryAsReceivedAndIsRelayed) {
  Rig rig;
  auto s = rig.services();
  std::vector<std::tuple<std::string, std::uint64_t, std::uint8_t>> applied;
  s.apply_validator_delta = [&](std::string json, std::uint64_t epoch, std::uint8_t op) -> runtime::Task<void> {
    applied.emplace_back(std::move(json), epoch, op);
    co_return;
  };
  auto dispatcher = std::make_shared<GossipDispatcher>(s);
  runtime::run_to_completion(dispatcher->handle_gossip_message(
      message_of(gossip::ValidatorSetDelta{gossip::ValidatorSetDeltaOp::Remove, "{\"k\":1}", 9}), addr("10.0.0.9:8001")));
  rig.run_spawned();
  ASSERT_EQ(applied.size(), 1U);
  EXPECT_EQ(applied[0], std::make_tuple(std::string("{\"k\":1}"), std::uint64_t{9}, std::uint8_t{1}));
  EXPECT_EQ(rig.broadcasts.size(), 1U);  // relayed
}

// ---- QUIC-stream gossip ----

TEST(QuicGossipTest, DuplicatesAndTail) {
  Rig rig;
  QuicGossipHandler handler(rig.dispatcher, "own-node");
  test_support::CapturedLog log;
  runtime::run_to_completion(handler.handle_quic_gossip(message_of(gossip::Ping{}, 1), nullptr));
  runtime::run_to_completion(handler.handle_quic_gossip(message_of(gossip::Ping{}, 1), nullptr));
  EXPECT_EQ(log.count("📶 ping ← peer-a"), 1u);
  ASSERT_EQ(rig.broadcasts.size(), 1u);
  EXPECT_EQ(rig.broadcasts[0].ttl, 0);
  runtime::run_to_completion(handler.handle_quic_gossip(message_of(gossip::ProposedBlock{block_at(3, "h3", "h2")}), nullptr));
  runtime::run_to_completion(handler.handle_quic_gossip(message_of(gossip::ShredData{}), nullptr));
  EXPECT_EQ(rig.broadcasts.size(), 1u) << "blocks and shreds are never re-gossiped";
}

TEST(QuicGossipTest, TransactionsRelayWhileTheTtlAllows) {
  for (std::uint8_t ttl : {1, 3}) {
    Rig rig;
    QuicGossipHandler handler(rig.dispatcher, "own-node");
    runtime::run_to_completion(handler.handle_quic_gossip(message_of(gossip::Tx{}, ttl), nullptr));
    EXPECT_EQ(rig.spawned.size(), ttl == 1 ? 1u : 2u) << "intake, and the relay task from TTL 2 on";
    rig.run_spawned();
    ASSERT_EQ(rig.broadcasts.size(), ttl == 1 ? 1u : 2u);
    EXPECT_EQ(rig.broadcasts.back().ttl, ttl - 1);
  }
}

TEST(QuicGossipTest, NewPeerAddresses) {
  struct Case {
    const char* ip;
    const char* sender;
    const char* expected;
  };
  const Case cases[] = {
      {"127.0.0.1", "1.2.3.4:5", "1.2.3.4:8005"},  {"127.5.5.5", "1.2.3.4:5", "1.2.3.4:8005"},
      {"0.0.0.0", "1.2.3.4:5", "1.2.3.4:8005"},    {"::", "1.2.3.4:5", "1.2.3.4:8005"},
      {"::1", "1.2.3.4:5", "1.2.3.4:8005"},        {"::1", "not-an-address", "127.0.0.1:8005"},
      {"10.7.7.7", "1.2.3.4:5", "10.7.7.7:8005"},
  };
  for (const auto& c : cases) {
    Rig rig;
    QuicGossipHandler handler(rig.dispatcher, "own-node");
    runtime::run_to_completion(
        handler.handle_quic_gossip(message_of(gossip::NewPeer{"node-x", c.ip, 9005, 8005, ""}, 0, c.sender), nullptr));
    auto rec = rig.reg.peers().get("node-x");
    ASSERT_TRUE(rec) << c.ip;
    EXPECT_EQ(rec->gossip_state->addr.to_string(), c.expected) << c.ip << " " << c.sender;
    EXPECT_EQ(rec->score.load(), 50);
  }
}

TEST(QuicGossipTest, NewPeerAliasesAndSelf) {
  Rig rig;
  rig.reg.add(PeerInfo::with_addresses("bootstrap_0", std::nullopt, addr("10.7.7.7:1"), rig.reg.t));
  rig.reg.add(PeerInfo::with_addresses("10.7.7.7:8001", std::nullopt, addr("10.7.7.7:8001"), rig.reg.t));
  rig.reg.add(PeerInfo::with_addresses("canonical", std::nullopt, addr("10.7.7.7:8002"), rig.reg.t));
  rig.reg.add(PeerInfo("own-node", rig.reg.t));
  QuicGossipHandler handler(rig.dispatcher, "someone-else");
  runtime::run_to_completion(
      handler.handle_quic_gossip(message_of(gossip::NewPeer{"node-y", "10.7.7.7", 9001, 8001, "key-y"}, 0), nullptr));
  EXPECT_TRUE(rig.reg.peers().get("key-y"));
  EXPECT_FALSE(rig.reg.peers().get("bootstrap_0"));
  EXPECT_FALSE(rig.reg.peers().get("10.7.7.7:8001"));
  EXPECT_TRUE(rig.reg.peers().get("canonical"));
  EXPECT_EQ(rig.reg.get("key-y").validator_pubkey, std::optional<std::string>("key-y"));
  runtime::run_to_completion(
      handler.handle_quic_gossip(message_of(gossip::NewPeer{"own-node", "10.8.8.8", 9001, 8001, ""}, 0), nullptr));
  EXPECT_FALSE(rig.reg.peers().get("own-node"));
  EXPECT_EQ(rig.reg.peers().size(), 2u);
}

}  // namespace
}  // namespace velta::network::gossip_dispatch_test
