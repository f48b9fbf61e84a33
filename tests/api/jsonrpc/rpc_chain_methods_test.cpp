#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "api/jsonrpc/rpc_read_methods.hpp"
#include "api/jsonrpc/rpc_read_sources.hpp"
#include "blockchain/genesis_block.hpp"
#include "rpc_support.hpp"
#include "staking/validator_info.hpp"
#include "storage/schema.hpp"
#include "util/base58.hpp"

namespace velta::api {
namespace {

using nlohmann::json;

// A reply's result, or its error object.
json chain_answer(std::shared_ptr<const RpcContext> ctx, const std::string& method, const char* params = nullptr) {
  json request{{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}};
  std::string body = request.dump();
  if (params != nullptr) body.insert(body.size() - 1, std::string(R"(,"params":)") + params);
  json reply = test::rpc_json(std::move(ctx), body);
  return reply.contains("error") ? reply["error"] : reply["result"];
}

json chain_error(std::int64_t code, const std::string& message) { return json{{"code", code}, {"message", message}}; }

blockchain::Block chain_block(std::uint64_t index, std::uint64_t slot, std::string hash, std::size_t txs = 0) {
  blockchain::Block b = test::body_block(index, slot, std::move(hash));
  b.previous_hash = "prev-" + std::to_string(index);
  b.timestamp = 1000 + slot;
  b.leader_pubkey = "leader";
  b.transactions.resize(txs);
  return b;
}

TEST(RpcBlockMethods, MemoryThenLedger) {
  test::QueryStores stores;
  test::RpcWorld w;
  w.world.ledger = stores.open_ledger();
  {
    auto chain = w.world.chain->try_write();
    (*chain)->chain.push_back(chain_block(0, 0, "h0"));
    (*chain)->chain.push_back(chain_block(1, 3, "h3"));
    blockchain::Block seven = chain_block(2, 7, "h7", 3);
    seven.state_root = "root7";
    (*chain)->chain.push_back(seven);
    (*chain)->chain.push_back(chain_block(3, 9, "first9"));
    (*chain)->chain.push_back(chain_block(4, 9, "second9"));
  }
  test::store_block(*w.world.ledger->db, chain_block(20, 12, "ledger12"));
  blockchain::Block stub = chain_block(21, 13, "stub13");
  stub.is_snapshot_stub = true;
  test::store_block(*w.world.ledger->db, stub);
  const auto ctx = w.context();

  EXPECT_EQ(chain_answer(ctx, "getBlock", "[7]"),
            json::parse(R"({"blockHeight":2,"blockTime":1007,"blockhash":"h7","leader":"leader","parentSlot":6,)"
                        R"("previousBlockhash":"prev-2","signature":"sig","state_root":"root7","transactions":3})"));
  EXPECT_EQ(chain_answer(ctx, "getBlock", "[0]")["parentSlot"], 0);
  EXPECT_TRUE(chain_answer(ctx, "getBlock", "[0]")["state_root"].is_null());
  EXPECT_EQ(chain_answer(ctx, "getBlock", "[9]")["blockhash"], "first9");
  EXPECT_EQ(chain_answer(ctx, "getBlockTime", "[9]"), 1009);
  EXPECT_EQ(chain_answer(ctx, "getBlock", "[12]")["blockhash"], "ledger12");
  EXPECT_TRUE(chain_answer(ctx, "getBlockTime", "[12]").is_null());
  EXPECT_TRUE(chain_answer(ctx, "getBlock", "[13]").is_null());
  EXPECT_TRUE(chain_answer(ctx, "getBlock", R"([5, {"encoding":"json"}])").is_null());
  EXPECT_TRUE(chain_answer(ctx, "getBlock", "[18446744073709551615]").is_null());

  for (const char* bad : {"[]", R"(["5"])", "[-1]", "[5.5]", "[5e0]", R"({"slot":5})", "[18446744073709551616]"}) {
    EXPECT_EQ(chain_answer(ctx, "getBlock", bad), chain_error(-32602, "Expected [slot] params")) << bad;
    EXPECT_EQ(chain_answer(ctx, "getBlockTime", bad), chain_error(-32602, "Expected [slot] params")) << bad;
  }
  EXPECT_EQ(chain_answer(ctx, "getBlock"), chain_error(-32602, "Expected [slot] params"));
}

ApiBlockSummary chain_summary_block(std::uint64_t timestamp, std::size_t txs) {
  ApiBlockSummary b;
  b.timestamp = timestamp;
  b.transactions = std::make_shared<const std::vector<ApiTransactionSummary>>(txs);
  return b;
}

TEST(RpcHealthMethods, HealthTable) {
  struct Case {
    const char* name;
    std::uint64_t chain_length;
    std::vector<ApiBlockSummary> blocks;  // oldest first
    json reply;
  };
  const std::uint64_t now = 1'000'000;
  const Case cases[] = {
      {"30 s", 5, {chain_summary_block(now - 30, 1)}, "ok"},
      {"31 s", 5, {chain_summary_block(now - 31, 1)},
       chain_error(-32603, "Node is behind: last block was 31s ago (slot 77 height 5)")},
      {"newest block without transactions", 5, {chain_summary_block(now - 31, 1), chain_summary_block(now, 0)},
       chain_error(-32603, "Node is behind: last block was 31s ago (slot 77 height 5)")},
      {"one block", 1, {chain_summary_block(now, 1)},
       chain_error(-32603, "Node is initializing \u2014 chain has no blocks beyond genesis")},
      {"never refreshed", 0, {}, chain_error(-32603, "Node is initializing \u2014 chain has no blocks beyond genesis")},
      {"no recent transaction", 2, {chain_summary_block(now, 0)},
       chain_error(-32603, "Node is behind: last block was 1000000s ago (slot 77 height 2)")},
      {"block time ahead of the clock", 2, {chain_summary_block(now + 500, 1)}, "ok"},
  };
  for (const auto& c : cases) {
    test::RpcWorld w;
    w.now_secs = now;
    w.world.snapshot->current_slot = 77;
    w.world.snapshot->window_length = c.chain_length;
    w.world.snapshot->recent_blocks = c.blocks;
    EXPECT_EQ(chain_answer(w.context(), "getHealth"), c.reply) << c.name;
  }
  test::RpcWorld w;
  w.world.snapshot.reset();
  EXPECT_EQ(chain_answer(w.context(), "getHealth"), chain_error(-32603, "Snapshot not ready"));
}

TEST(RpcHealthMethods, VersionGolden) {
  test::RpcWorld w;
  EXPECT_EQ(test::rpc_http(w.context(), R"({"jsonrpc":"2.0","id":1,"method":"getVersion","params":[1]})").body,
            R"({"jsonrpc":"2.0","id":1,"result":{"feature-set":0,"velta-core":"1.0.0","velta-version":"0.1.0"}})");
}

TEST(RpcHealthMethods, GenesisHashIsFixedOnceEstablished) {
  test_support::TempDir dir("velta-rpc-genesis");
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  test::RpcWorld w;
  auto ctx = w.context();
  ctx->reads.genesis_hash = RpcReadSources::process().genesis_hash;
  const json first = chain_answer(ctx, "getGenesisHash");
  std::filesystem::create_directories("config");
  std::ofstream("config/genesis_hash.txt") << std::string(64, 'f');
  const json second = chain_answer(ctx, "getGenesisHash");
  std::filesystem::current_path(previous);
  EXPECT_EQ(first, blockchain::builtin_canonical_genesis_hash());
  EXPECT_EQ(second, first);
}

TEST(RpcClusterMethods, EpochInfo) {
  struct Case {
    std::uint64_t slot;
    std::uint64_t epoch;
    std::uint64_t index;
  };
  for (const Case& c : {Case{172'800, 1, 0}, Case{172'799, 0, 172'799}, Case{0, 0, 0}}) {
    test::RpcWorld w;
    w.world.snapshot->current_slot = c.slot;
    w.world.snapshot->height = 40;
    w.manager_slot = c.slot + 100;  // not consulted while the snapshot reads
    EXPECT_EQ(chain_answer(w.context(), "getEpochInfo"),
              (json{{"absoluteSlot", c.slot}, {"blockHeight", 40}, {"epoch", c.epoch}, {"slotIndex", c.index},
                    {"slotsInEpoch", 172800}, {"transactionCount", nullptr}}));
  }
  test::RpcWorld w;
  w.world.snapshot.reset();
  w.manager_slot = 345'601;
  store_cached_block_height(12);
  const json info = chain_answer(w.context(), "getEpochInfo");
  EXPECT_EQ(info["absoluteSlot"], 345'601);
  EXPECT_EQ(info["epoch"], 2);
  EXPECT_EQ(info["blockHeight"], 12);
}

TEST(RpcClusterMethods, TransactionCountWalksTheFamily) {
  test::RpcWorld w;
  EXPECT_EQ(chain_answer(w.context(), "getTransactionCount"), 0);  // no database, so no family
  test::QueryStores stores;
  w.world.database = stores.database;
  storage::Store& db = stores.database->db();
  const std::uint64_t rows = kRpcWalkChunk * 2 + 3;  // three chunks
  for (std::uint64_t i = 0; i < rows; ++i) {
    ASSERT_TRUE(db.put(db.cf(storage::CONFIRMED_TX_CF), storage::as_bytes("tx-" + std::to_string(i)),
                       storage::as_bytes(std::string("v"))));
  }
  EXPECT_EQ(chain_answer(w.context(), "getTransactionCount"), rows);
}

std::string chain_put_validator(storage::Store& db, std::uint64_t stake) {
  const auto kp = crypto::ed25519_generate();
  staking::ValidatorInfo info(kp.public_key, stake);
  auto bytes = codec::compact_encode(info);
  EXPECT_TRUE(db.put(db.cf(storage::VALIDATORS_CF), ByteView(kp.public_key.data(), 32), *bytes));
  return util::base58_encode(ByteView(kp.public_key.data(), 32));
}

TEST(RpcClusterMethods, VoteAccounts) {
  test::QueryStores stores;
  test::RpcWorld w;
  w.world.database = stores.database;
  storage::Store& db = stores.database->db();
  chain_put_validator(db, 0);
  std::vector<std::string> listed{chain_put_validator(db, 5), chain_put_validator(db, 9), chain_put_validator(db, 1)};
  ASSERT_TRUE(db.put(db.cf(storage::VALIDATORS_CF), storage::as_bytes(std::string("junk")),
                     storage::as_bytes(std::string("not a record"))));
  std::sort(listed.begin(), listed.end());
  const json result = chain_answer(w.context(), "getVoteAccounts");
  ASSERT_EQ(result["current"].size(), 3u);
  for (std::size_t i = 0; i < listed.size(); ++i) {
    EXPECT_EQ(result["current"][i]["votePubkey"], listed[i]);
    EXPECT_EQ(result["current"][i]["nodePubkey"], listed[i]);
  }
  json first = result["current"][0];
  first.erase("votePubkey");
  first.erase("nodePubkey");
  first.erase("activatedStake");
  EXPECT_EQ(first, json::parse(R"({"commission":10,"epochVoteAccount":true,"lastVote":0})"));
  EXPECT_EQ(result["delinquent"], json::array());
}

TEST(RpcClusterMethods, ClusterNodes) {
  test::RpcWorld w;
  const json self = json::parse(R"({"featureSet":null,"gossip":null,"pubkey":"node-self","rpc":null,)"
                                R"("shredVersion":0,"tpu":null,"version":"0.1.0"})");
  EXPECT_EQ(chain_answer(w.context(), "getClusterNodes"), json::array({self}));

  w.peers = w.world.peers;
  for (int i = 0; i < 150; ++i) {
    auto quic = network::SocketAddr::parse("10.0.0." + std::to_string(i % 250) + ":9001");
    w.peers->peers().insert_or_assign("peer-" + std::to_string(i),
                                      network::PeerInfo::with_addresses("peer-" + std::to_string(i), quic, std::nullopt,
                                                                        network::PeerClock::time_point{}));
  }
  const json nodes = chain_answer(w.context(), "getClusterNodes");
  ASSERT_EQ(nodes.size(), 101u);
  EXPECT_EQ(nodes[0], self);
  EXPECT_TRUE(nodes[1]["gossip"].is_null());
  EXPECT_TRUE(nodes[1]["version"].is_null());
  EXPECT_EQ(nodes[1]["rpc"].get<std::string>().substr(0, 12), "http://10.0.");

  w.peers->peers().clear();
  w.peers->peers().insert_or_assign(
      "v6", network::PeerInfo::with_addresses("v6", network::SocketAddr::parse("[2001:db8::7]:9000"),
                                              network::SocketAddr::parse("[2001:db8::7]:8001"),
                                              network::PeerClock::time_point{}));
  w.peers->peers().insert_or_assign(
      "gossip-only", network::PeerInfo::with_addresses("gossip-only", std::nullopt,
                                                       network::SocketAddr::parse("10.1.1.1:8001"),
                                                       network::PeerClock::time_point{}));
  std::map<std::string, json> by_key;
  for (const json& n : chain_answer(w.context(), "getClusterNodes")) by_key[n["pubkey"]] = n;
  EXPECT_EQ(by_key["v6"]["tpu"], "[2001:db8::7]:9000");
  EXPECT_EQ(by_key["v6"]["gossip"], "[2001:db8::7]:8001");
  EXPECT_EQ(by_key["v6"]["rpc"], "http://2001:db8::7:8899");
  EXPECT_TRUE(by_key["gossip-only"]["tpu"].is_null());
  EXPECT_TRUE(by_key["gossip-only"]["rpc"].is_null());
}

TEST(RpcClusterMethods, LeaderSchedule) {
  test::RpcWorld w;
  (*w.world.chain->try_write())->current_slot = 172'805;
  std::vector<std::string> leaders(172'800);
  leaders[0] = leaders[1] = leaders[4] = "A";
  leaders[3] = "B";
  w.schedules[1] = leaders;
  EXPECT_EQ(chain_answer(w.context(), "getLeaderSchedule", "[5]"),
            json::parse(R"({"A":[172800,172801,172804],"B":[172803]})"));
  w.schedules[1] = std::vector<std::string>(10);
  EXPECT_EQ(chain_answer(w.context(), "getLeaderSchedule"), json::object());
  w.schedules.clear();
  EXPECT_TRUE(chain_answer(w.context(), "getLeaderSchedule").is_null());
}

}  // namespace
}  // namespace velta::api
