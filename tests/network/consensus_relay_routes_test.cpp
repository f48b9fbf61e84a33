#include "network/consensus_relay_routes.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>
#include <zstd.h>

#include "blockchain/block_hash.hpp"
#include "blockchain/state/chain_state.hpp"
#include "codec/compact.hpp"
#include "http/server.hpp"
#include "network/http_client.hpp"
#include "network/http_relay_body.hpp"
#include "network/node_routes.hpp"
#include "network/socket_bind.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task_group.hpp"
#include "runtime/test_clock.hpp"
#include "runtime/testing.hpp"
#include "testing/captured_log.hpp"
#include "tx_fabric/support.hpp"
#include "util/env.hpp"

namespace velta::network {
namespace {

using relay_test_json = nlohmann::json;

// Services whose every reach is recorded: votes admitted and relayed, blocks handed to the
// intake and relayed on, transactions submitted.
struct RelayRecorder {
  std::atomic<int> admitted{0};
  std::atomic<int> votes_relayed{0};
  std::atomic<int> blocks_relayed{0};
  std::atomic<int> intake_calls{0};
  std::atomic<int> submitted{0};
  Status intake_answer;
  std::string submit_error;  // empty: accepted
  std::vector<std::size_t> batch_sizes;  // batches handed to batch admission
  std::uint64_t latest = 0;
  std::uint64_t finalized = 0;
  std::uint64_t margin = 1024;
  vornic::EngineHandle engine = std::make_shared<runtime::RwLock<vornic::VornicBft>>(nullptr, nullptr);
  std::shared_ptr<blockchain::ChainLock> chain = std::make_shared<blockchain::ChainLock>();

  std::shared_ptr<const ConsensusRelayServices> services() {
    ConsensusRelayServices s;
    s.engine = [this] { return engine; };
    s.admit_vote = [this](vornic::VornicBft&, vornic::SignedVote) -> runtime::Task<Result<vornic::VoteAdmission>> {
      ++admitted;
      co_return vornic::VoteAdmission::Accepted;
    };
    s.latest_chain_slot = [this] { return latest; };
    s.finalized_slot = [this] { return finalized; };
    s.ancient_margin = [this] { return margin; };
    s.relay_vote_onward = [this](vornic::VoteMessage) { ++votes_relayed; };
    s.relay_block_onward = [this](blockchain::Block) { ++blocks_relayed; };
    s.chain = [this] { return chain; };
    s.handle_proposed_block = [this](blockchain::Block, std::string source) -> runtime::Task<Status> {
      EXPECT_EQ(source, "http-block-relay");
      ++intake_calls;
      co_return intake_answer;
    };
    s.submit_transaction = [this](transaction::Transaction tx) -> runtime::Task<Status> {
      EXPECT_EQ(tx.origin, transaction::TxOrigin::Network);
      ++submitted;
      if (submit_error.empty()) co_return Status{};
      co_return Err(submit_error);
    };
    s.submit_transaction_batch =
        [this](std::vector<transaction::Transaction> txs) -> runtime::Task<Result<BatchAdmissionCounts>> {
      batch_sizes.push_back(txs.size());
      if (txs.empty()) co_return Err(batch_size_error(kRelayBatchMax));
      const auto n = static_cast<std::uint32_t>(txs.size());
      co_return BatchAdmissionCounts{n / 2, 0, n - n / 2, 0};
    };
    s.current_slot = [] { return std::uint64_t{0}; };
    return std::make_shared<const ConsensusRelayServices>(std::move(s));
  }
};

crypto::Ed25519KeyPair relay_test_key() {
  std::array<std::uint8_t, 32> seed{};
  seed[0] = 7;
  return crypto::ed25519_keypair_from_seed(std::span<const std::uint8_t, 32>(seed));
}

vornic::VoteMessage signed_message(std::uint64_t slot) {
  Hash32 hash{};
  hash[0] = 1;
  Hash32 parent{};
  parent[0] = 2;
  return vornic::vote_message_from_signed_vote(vornic::new_signed_vote(slot, hash, parent, 0, relay_test_key(), true));
}

blockchain::Block good_block() {
  blockchain::Block b;
  b.index = 0;
  b.slot = 9;
  b.signature = "sig";
  b.hash = blockchain::compute_block_hash(b);
  return b;
}

relay_test_json body_json(const http::Response& r) { return relay_test_json::parse(r.body); }

// ---- Served routes ----

struct RelayPortServer {
  explicit RelayPortServer(std::shared_ptr<const http::RouteSet> routes) {
    runtime::RuntimeOptions o;
    o.thread_name = "relay-routes";
    o.worker_threads = 2;
    rt = std::move(*runtime::Runtime::create(o));
    tasks = std::make_unique<runtime::TaskGroup>(rt->executor(), 16);
    auto listener = bind_host_port("127.0.0.1", 0, SocketKind::tcp_listener);
    port = *local_port(listener->get());
    tasks->try_spawn(http::serve_listener(listener->release(), std::move(routes), http::full_server_options("consensus-http")));
  }
  ~RelayPortServer() {
    tasks.reset();
    rt->shutdown();
  }
  std::unique_ptr<runtime::Runtime> rt;
  std::unique_ptr<runtime::TaskGroup> tasks;
  std::uint16_t port = 0;
};

std::shared_ptr<const http::RouteSet> main_port_tree(std::shared_ptr<const ConsensusRelayServices> services,
                                                     runtime::TaskGroup& background) {
  NodeRouteInputs inputs;
  inputs.security = security::make_api_security(security::default_security_config());
  inputs.handlers = consensus_relay_handlers(services);
  inputs.extra_guards = consensus_relay_body_guards();
  return std::make_shared<const http::RouteSet>(build_http_routes(std::move(inputs), background));
}

TEST(ConsensusRelayRoutes, RefusalTablePerPort) {
  RelayRecorder rec;
  auto services = rec.services();
  RelayPortServer consensus(std::make_shared<const http::RouteSet>(consensus_port_routes(services)));
  runtime::RuntimeOptions o;
  o.worker_threads = 1;
  auto bg_rt = std::move(*runtime::Runtime::create(o));
  auto background = std::make_unique<runtime::TaskGroup>(bg_rt->executor(), 16);
  RelayPortServer main(main_port_tree(services, *background));

  const std::string vote = vornic::serialize_vote_message_json(signed_message(5));
  const std::string json = "Content-Type: application/json\r\n";
  const struct {
    const char* name;
    bool main_port;
    std::string head;  // request line and headers, without the final blank line
    std::string body;
    int status;
    const char* body_text;  // nullptr: not compared
  } cases[] = {
      {"transaction route absent on the consensus port", false,
       "POST /consensus/transactions/relay HTTP/1.1\r\nContent-Length: 2\r\n" + json, "{}", 404, ""},
      {"GET on a POST route", false, "GET /consensus/blocks/relay HTTP/1.1\r\n", "", 405, "HTTP method not allowed"},
      {"extra segment", false, "POST /consensus/blocks/relay/x HTTP/1.1\r\nContent-Length: 2\r\n" + json, "{}", 404, ""},
      {"vote limit exceeded", false, "POST /consensus/votes/relay HTTP/1.1\r\nContent-Length: 65537\r\n" + json, "", 413,
       "The request payload is too large"},
      {"chunked without a length", false,
       "POST /consensus/votes/relay HTTP/1.1\r\nTransfer-Encoding: chunked\r\n" + json, "0\r\n\r\n", 411,
       "A content-length header is required"},
      {"text/plain", false,
       "POST /consensus/votes/relay HTTP/1.1\r\nContent-Type: text/plain\r\nContent-Length: " +
           std::to_string(vote.size()) + "\r\n",
       vote, 415, "The request's content-type is not supported"},
      {"not a vote", false, "POST /consensus/votes/relay HTTP/1.1\r\nContent-Length: 2\r\n" + json, "{}", 400, nullptr},
      {"health is not served here", false, "GET /api/health HTTP/1.1\r\n", "", 404, ""},
      {"vote with trailing slash", false,
       "POST /consensus/votes/relay/ HTTP/1.1\r\nContent-Length: " + std::to_string(vote.size()) + "\r\n", vote, 200,
       nullptr},
      {"transaction relay above its limit on main", true,
       "POST /consensus/transactions/relay HTTP/1.1\r\nContent-Length: 524289\r\n" + json, "", 413, nullptr},
      {"transaction relay reaches the handler on main", true,
       "POST /consensus/transactions/relay HTTP/1.1\r\nContent-Length: 2\r\n" + json, "{}", 400, nullptr},
      {"vote on main", true, "POST /consensus/votes/relay HTTP/1.1\r\nContent-Length: " + std::to_string(vote.size()) +
                                 "\r\n" + json,
       vote, 200, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::HttpClient client(c.main_port ? main.port : consensus.port);
    ASSERT_TRUE(client.send(c.head + "Host: t\r\n\r\n" + c.body));
    auto reply = client.read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    if (c.body_text) {
      EXPECT_EQ(reply->body, c.body_text);
    }
  }
  EXPECT_EQ(rec.admitted.load(), 2);  // only the two whole votes reached admission
  EXPECT_EQ(rec.submitted.load(), 0);

  // The deserialize refusal names the decoder's error.
  testing::HttpClient client(consensus.port);
  auto reply = client.request("POST", "/consensus/votes/relay", json, "{}");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body.rfind("Request body deserialize error: ", 0), 0u) << reply->body;
  background.reset();
  bg_rt->shutdown();
}

// ---- Handlers ----

http::Response run_handler(runtime::Task<http::Response> task) { return runtime::run_to_completion(std::move(task)); }

TEST(BlockRelayBin, FramingTable) {
  RelayRecorder rec;
  auto services = rec.services();
  const blockchain::Block block = good_block();
  const Bytes compact = *codec::compact_encode(block);
  const std::string plain(compact.begin(), compact.end());
  std::string padded_plain = plain;
  padded_plain.push_back('\0');
  const struct {
    const char* name;
    std::string body;
    int status;
    std::string message_start;
  } cases[] = {
      {"empty", "", 400, "invalid binary block: "},
      {"four bytes", "VLBZ", 400, "invalid binary block: "},
      {"other version byte", "VLBZ2xxxxxxxxxxxx", 400, "invalid binary block: "},
      {"plain above the limit", std::string(524'289, 'p'), 400,
       "invalid block relay frame: raw block relay body 524289 exceeds 524288 byte limit"},
      {"truncated header", "VLBZ1abc", 400, "invalid block relay frame: truncated compressed block relay header"},
      {"trailing byte", padded_plain, 400, "invalid binary block: "},
      {"plain block", plain, 200, ""},
  };
  rec.chain = std::make_shared<blockchain::ChainLock>();
  {
    auto guard = runtime::run_to_completion(rec.chain->write());
    guard->chain.push_back(block);
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = run_handler(handle_block_relay_bin(c.body, *services));
    EXPECT_EQ(reply.status, c.status);
    if (c.status == 400) {
      const auto j = body_json(reply);
      EXPECT_EQ(j["status"], "error");
      EXPECT_EQ(j["message"].get<std::string>().rfind(c.message_start, 0), 0u) << j.dump();
      EXPECT_EQ(reply.body.find("\"message\""), 1u);  // keys in ascending order
    }
  }
  // The compressed form of the same block gives the same reply.
  std::string frame = "VLBZ1";
  for (int i = 0; i < 8; ++i) frame.push_back(static_cast<char>((std::uint64_t{plain.size()} >> (8 * i)) & 0xff));
  std::string z(ZSTD_compressBound(plain.size()), '\0');
  z.resize(ZSTD_compress(z.data(), z.size(), plain.data(), plain.size(), 1));
  const auto from_plain = run_handler(handle_block_relay_bin(plain, *services));
  const auto from_frame = run_handler(handle_block_relay_bin(frame + z, *services));
  EXPECT_EQ(from_plain.status, 200);
  EXPECT_EQ(from_frame.body, from_plain.body);
  std::string long_frame = frame + z;
  long_frame[5] = static_cast<char>(long_frame[5] - 1);  // declares one byte fewer than the frame holds
  EXPECT_EQ(body_json(run_handler(handle_block_relay_bin(long_frame, *services)))["message"]
                .get<std::string>()
                .rfind("invalid block relay frame: zstd block decompression failed: ", 0),
            0u);
  EXPECT_EQ(rec.blocks_relayed.load(), 3);
}

TEST(RelayedBlock, HandOffTable) {
  RelayRecorder rec;
  auto services = rec.services();
  blockchain::Block stub = good_block();
  stub.is_snapshot_stub = true;
  blockchain::Block header = good_block();
  header.signature.clear();
  header.tx_root = std::string(64, '0');
  blockchain::Block bad_hash = good_block();
  bad_hash.hash = "not-the-hash";
  velta::test_support::CapturedLog log("warn");

  auto expect = [&](const blockchain::Block& b, int status, const relay_test_json& want) {
    auto reply = run_handler(handle_relayed_block(b, *services));
    EXPECT_EQ(reply.status, status);
    EXPECT_EQ(reply.body, want.dump());
  };
  expect(stub, 400, {{"message", "proposal body is not materialized"}, {"status", "error"}});
  expect(header, 400, {{"message", "proposal body is not materialized"}, {"status", "error"}});
  {
    auto reply = run_handler(handle_relayed_block(bad_hash, *services));
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(body_json(reply)["message"].get<std::string>().rfind("invalid block proposal: block.hash mismatch", 0), 0u);
  }
  EXPECT_EQ(rec.intake_calls.load(), 0);

  const blockchain::Block b = good_block();
  rec.intake_answer = Err(std::string("parent unknown"));
  expect(b, 422, {{"hash", b.hash}, {"message", "parent unknown"}, {"slot", 9}, {"status", "error"}});
  EXPECT_TRUE(log.contains("[HTTP BLOCK RELAY] rejected slot=9 hash=" + b.hash.substr(0, 12) + ": parent unknown"));

  rec.intake_answer = Status{};
  expect(b, 202, {{"hash", b.hash}, {"slot", 9}, {"status", "staged"}});
  EXPECT_EQ(rec.blocks_relayed.load(), 0);
  {
    auto guard = runtime::run_to_completion(rec.chain->write());
    guard->chain.push_back(b);
  }
  expect(b, 200, {{"hash", b.hash}, {"slot", 9}, {"status", "materialized"}});
  EXPECT_EQ(rec.blocks_relayed.load(), 1);
}

TEST(RelayedBlock, StagedWhileAWriterHoldsTheChainBeyondTwoSeconds) {
  RelayRecorder rec;
  auto services = rec.services();
  const blockchain::Block b = good_block();
  {
    auto guard = runtime::run_to_completion(rec.chain->write());
    guard->chain.push_back(b);
  }
  auto clock = std::make_shared<runtime::TestClock>();
  boost::asio::io_context ctx;
  runtime::use_test_clock(ctx, clock);
  auto writer = runtime::run_to_completion(ctx, rec.chain->write());
  std::optional<http::Response> reply;
  auto call = [](std::shared_ptr<const ConsensusRelayServices> s, blockchain::Block block,
                 std::optional<http::Response>& out) -> runtime::Task<void> {
    out.emplace(co_await handle_relayed_block(std::move(block), *s));
  };
  boost::asio::co_spawn(ctx, call(services, b, reply), boost::asio::detached);
  runtime::run_to_completion(ctx, clock->advance(std::chrono::milliseconds(1999)));
  EXPECT_FALSE(reply);
  runtime::run_to_completion(ctx, clock->advance(std::chrono::milliseconds(1)));
  while (!reply) ctx.run_one();
  EXPECT_EQ(reply->status, 202);
  EXPECT_EQ(body_json(*reply)["status"], "staged");
}

TEST(VoteRelay, AncientGateTable) {
  const struct {
    const char* name;
    std::uint64_t latest, finalized, margin, slot;
    bool dropped;
  } cases[] = {
      {"below the cutoff", 5'200, 5'000, 1'024, 3'975, true},
      {"at the cutoff", 5'200, 5'000, 1'024, 3'976, false},
      {"latest below finalized", 4'500, 5'000, 1'024, 3'475, true},
      {"latest below finalized, at cutoff", 4'500, 5'000, 1'024, 3'476, false},
      {"margin 0", 5'200, 5'000, 0, 1, false},
      {"finalized 0", 5'200, 0, 1'024, 1, false},
      {"margin above both", 5'200, 5'000, 9'000, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RelayRecorder rec;
    rec.latest = c.latest;
    rec.finalized = c.finalized;
    rec.margin = c.margin;
    auto services = rec.services();
    const auto message = signed_message(c.slot);
    auto reply = run_handler(handle_vote_relay(message, *services));
    EXPECT_EQ(reply.status, 200);
    const auto j = body_json(reply);
    EXPECT_EQ(j["outcome"], c.dropped ? "AncientDropped" : "Recorded");
    EXPECT_EQ(j["validator"], message.validator_pubkey);
    EXPECT_EQ(rec.admitted.load(), c.dropped ? 0 : 1);
    EXPECT_EQ(rec.votes_relayed.load(), c.dropped ? 0 : 1);
  }
}

TEST(VoteRelay, LockWaitTable) {
  const struct {
    std::optional<std::string> text;
    long ms;
  } cases[] = {{std::nullopt, 8000}, {"499", 8000}, {" 750 ", 750}, {"+600", 600}, {"-1", 8000}, {"abc", 8000}, {"500", 500}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.value_or("unset"));
    EXPECT_EQ(vote_relay_lock_timeout(c.text).count(), c.ms);
  }
}

TEST(VoteRelay, RefusalsNeitherAdmitNorRelay) {
  RelayRecorder rec;
  auto services = rec.services();
  auto bad_signature = signed_message(5);
  bad_signature.block_index = 6;  // no longer what was signed
  const struct {
    const char* name;
    vornic::VoteMessage message;
    std::string text;
  } cases[] = {
      {"bad signature", bad_signature, "invalid vote signature"},
      {"unparsable key", [] { auto m = signed_message(5); m.validator_pubkey = "0OIl"; return m; }(), "invalid vote signature"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = run_handler(handle_vote_relay(c.message, *services));
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(body_json(reply)["message"], c.text);
  }
  EXPECT_EQ(rec.admitted.load(), 0);
  EXPECT_EQ(rec.votes_relayed.load(), 0);
  // Bad BLS material is dropped without a refusal.
  auto with_bls = signed_message(5);
  with_bls.bls_pubkey = std::string(98, 'a');
  EXPECT_EQ(run_handler(handle_vote_relay(with_bls, *services)).status, 200);
}

TEST(VoteRelay, EngineBusyBeyondTheWaitIs503AfterTheOnwardRelay) {
  RelayRecorder rec;
  auto services = rec.services();
  util::env_set("VELTA_VOTE_RELAY_LOCK_TIMEOUT_MS", "600");
  auto clock = std::make_shared<runtime::TestClock>();
  boost::asio::io_context ctx;
  runtime::use_test_clock(ctx, clock);
  auto writer = runtime::run_to_completion(ctx, rec.engine->write());
  std::optional<http::Response> reply;
  auto call = [](std::shared_ptr<const ConsensusRelayServices> s, vornic::VoteMessage m,
                 std::optional<http::Response>& out) -> runtime::Task<void> {
    out.emplace(co_await handle_vote_relay(std::move(m), *s));
  };
  boost::asio::co_spawn(ctx, call(services, signed_message(5), reply), boost::asio::detached);
  runtime::run_to_completion(ctx, clock->advance(std::chrono::milliseconds(600)));
  while (!reply) ctx.run_one();
  util::env_remove("VELTA_VOTE_RELAY_LOCK_TIMEOUT_MS");
  EXPECT_EQ(reply->status, 503);
  EXPECT_EQ(reply->body, R"({"message":"timed out reading consensus state","status":"error"})");
  EXPECT_EQ(rec.votes_relayed.load(), 1);
  EXPECT_EQ(rec.admitted.load(), 0);
}

TEST(RecentVotes, LimitAndThresholdTables) {
  const struct {
    std::optional<std::string> text;
    std::uint64_t limit;
  } limits[] = {{std::nullopt, 32}, {"0", 1}, {"1000", 512}, {"+7", 7}, {"-1", 32}, {"abc", 32}, {"", 32}, {"+", 32}};
  for (const auto& c : limits) {
    SCOPED_TRACE(c.text.value_or("none"));
    EXPECT_EQ(recent_votes_limit(c.text), c.limit);
  }
  const std::pair<std::uint64_t, std::uint64_t> thresholds[] = {
      {0, 0}, {1, 1}, {3, 2}, {100, 67}, {UINT64_MAX, 12297829382473034410ull}};
  for (const auto& [total, want] : thresholds) EXPECT_EQ(recent_votes_quorum_threshold(total), want) << total;
}

TEST(RecentVotes, NewestSlotsFirstAndDoubleVotesOnce) {
  RelayRecorder rec;
  const auto key = relay_test_key();
  std::array<std::uint8_t, 32> other{};
  other[0] = 9;
  {
    auto engine = runtime::run_to_completion(rec.engine->write());
    engine->validator_set = std::make_shared<runtime::RwLock<genesis::ValidatorSet>>();
    auto set = runtime::run_to_completion(engine->validator_set->write());
    set->validators.emplace_back(key.public_key, 70);
    set->validators.emplace_back(other, 30);
    set->validators.emplace_back(std::array<std::uint8_t, 32>{}, 0);
    set->total_stake = 100;
    auto pool = runtime::run_to_completion(engine->vote_pool.write());
    for (std::uint64_t slot : {5, 9, 7}) {
      Hash32 h{};
      h[0] = static_cast<std::uint8_t>(slot);
      (*pool)[slot].push_back(vornic::new_signed_vote(slot, h, Hash32{}, 0, key, true));
      h[1] = 1;  // a second vote of the same validator for another block
      (*pool)[slot].push_back(vornic::new_signed_vote(slot, h, Hash32{}, 0, key, true));
    }
  }
  auto services = rec.services();
  auto reply = run_handler(handle_recent_votes(std::string("2"), *services));
  ASSERT_EQ(reply.status, 200);
  const auto j = body_json(reply);
  ASSERT_EQ(j["recent"].size(), 2u);
  EXPECT_EQ(j["recent"][0]["slot"], 9);
  EXPECT_EQ(j["recent"][1]["slot"], 7);
  EXPECT_EQ(j["recent"][0]["signer_count"], 1);
  EXPECT_EQ(j["recent"][0]["signed_stake"], 70);
  EXPECT_EQ(j["recent"][0]["quorum_reached"], true);  // 70 >= 67
  EXPECT_EQ(j["recent"][0]["has_all_registered_validators"], false);
  EXPECT_EQ(j["registered_validator_count"], 2);
  EXPECT_EQ(j["observer_or_zero_stake_validators"].size(), 1u);
  EXPECT_EQ(j["vote_pool_slot_count"], 3);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(reply.body.find("{\"last_vote_slot\""), 0u);
  EXPECT_LT(reply.body.find("\"local_validator\""), reply.body.find("\"observer_or_zero_stake_validators\""));
  EXPECT_LT(reply.body.find("\"total_stake\""), reply.body.find("\"vote_pool_slot_count\""));
}

TEST(TransactionRelay, BatchBoundsAndInvalidSignatures) {
  RelayRecorder rec;
  auto services = rec.services();
  auto empty = run_handler(handle_transaction_batch_relay({}, *services));
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(empty.body, R"({"message":"relay batch size must be in 1..=8192","status":"error"})");
  auto too_many = run_handler(handle_transaction_batch_relay(std::vector<transaction::Transaction>(8'193), *services));
  EXPECT_EQ(too_many.status, 400);
  auto unsigned_batch = run_handler(handle_transaction_batch_relay(std::vector<transaction::Transaction>(3), *services));
  EXPECT_EQ(unsigned_batch.status, 200);
  EXPECT_EQ(unsigned_batch.body,
            R"({"accepted":0,"duplicates":0,"invalid_signature":3,"rejected":3,"status":"ok"})");
  EXPECT_EQ(rec.submitted.load(), 0);
}

TEST(TransactionRelay, ValidTransactionsAreSubmittedInChunksOfSixtyFour) {
  RelayRecorder rec;
  ConsensusRelayServices s = *rec.services();
  // The submissions in flight together; a wave ends when none is left.
  int in_flight = 0, peak = 0;
  std::vector<int> waves;
  s.submit_transaction = [&](transaction::Transaction tx) -> runtime::Task<Status> {
    EXPECT_EQ(tx.origin, transaction::TxOrigin::Network);
    peak = std::max(peak, ++in_flight);
    co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
    if (--in_flight == 0) {
      waves.push_back(peak);
      peak = 0;
    }
    if (tx.amount % 10 == 0) co_return Err(std::string("DUPLICATE"));
    co_return Status{};
  };
  std::vector<transaction::Transaction> batch;
  for (std::uint8_t i = 0; i < 130; ++i) batch.push_back(tx_fabric::test::signed_transfer(i, i + 1u));
  batch.insert(batch.begin() + 70, transaction::Transaction{});  // unsigned: never submitted
  auto reply = run_handler(handle_transaction_batch_relay(std::move(batch), s));
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, R"({"accepted":117,"duplicates":13,"invalid_signature":1,"rejected":1,"status":"ok"})");
  EXPECT_EQ(waves, (std::vector<int>{64, 64, 2}));
}

TEST(TransactionRelay, BinaryBatchFraming) {
  RelayRecorder rec;
  auto services = rec.services();
  const Bytes two = *codec::compact_encode(std::vector<transaction::Transaction>(2));
  Bytes count_three = two;
  count_three[0] = 3;
  Bytes trailing = two;
  trailing.push_back(0);
  const struct {
    const char* name;
    Bytes body;
    int status;
    std::string start;
  } cases[] = {
      {"empty", {}, 400, "{\"message\":\"invalid binary transaction batch: "},
      {"count 3 with two", count_three, 400, "{\"message\":\"invalid binary transaction batch: "},
      {"trailing byte", trailing, 400,
       R"({"message":"invalid binary transaction batch: Slice had bytes remaining after deserialization")"},
      {"no transactions", Bytes(8, 0), 503, R"({"message":"transaction batch size must be in 1..=8192")"},
      {"two transactions", two, 200, R"({"accepted":1,"duplicates":0,"invalid_signature":0,"rejected":1,"status":"ok"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = run_handler(handle_transaction_batch_relay_bin(std::string(c.body.begin(), c.body.end()), *services));
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body.rfind(c.start, 0), 0u) << reply.body;
  }
  EXPECT_EQ(rec.batch_sizes, (std::vector<std::size_t>{0, 2}));
}

}  // namespace
}  // namespace velta::network
