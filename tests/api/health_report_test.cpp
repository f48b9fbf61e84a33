#include "api/health_report.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "api/api_snapshot.hpp"
#include "blockchain/execution/lumet_pool.hpp"
#include "network/peer_manager.hpp"
#include "network/pin_store.hpp"
#include "runtime/testing.hpp"
#include "support.hpp"
#include "testing/captured_log.hpp"
#include "testing/scoped_env.hpp"
#include "testing/temp_dir.hpp"

namespace velta::api {
namespace {

using nlohmann::json;

HealthTimeouts short_timeouts() {
  HealthTimeouts t;
  t.chain = t.engine = t.peers = std::chrono::milliseconds(30);
  t.stored_hash = std::chrono::milliseconds(200);
  return t;
}

json health(const StatusSources& sources) {
  return json::parse(runtime::run_to_completion(build_health_document(sources, short_timeouts())));
}

TEST(HealthReport, EverythingAbsent) {
  test::ApiWorld w;
  w.with_chain = false;
  w.with_engine = false;
  store_cached_block_height(3);
  test_support::CapturedLog log;
  const json doc = health(w.status_sources());
  EXPECT_EQ(log.count("[/health]"), 0u);
  EXPECT_EQ(doc.size(), 26u);
  EXPECT_EQ(doc["status"], "ok");
  EXPECT_EQ(doc["status_reason"], nullptr);
  EXPECT_EQ(doc["finality_progress"], json({{"tracked", false}}));
  EXPECT_EQ(doc["block_height"], 3);
  EXPECT_EQ(doc["latest_block_hash"], std::string(64, '0'));
  EXPECT_EQ(doc["turbo_finality"],
            json({{"bls_qc_path", "not_initialized"}, {"canonical_vote_path", "ed25519_vornic"}, {"initialized", false}}));
  EXPECT_EQ(doc["lumet"], json({{"enabled", false}}));
  EXPECT_EQ(doc["fabric"], json({{"enabled", false}}));
  EXPECT_EQ(doc["peers"], json({{"connected", 0}, {"sample", json::array()}, {"total", 0}}));
  EXPECT_EQ(doc["sync"]["production_gate_blocks_behind_age_secs"], std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(doc["sync"]["production_gate_blocks_behind_fresh"], false);
  EXPECT_EQ(doc["node"].size(), 13u);
  EXPECT_EQ(doc["consensus_clock"].size(), 41u);
  EXPECT_EQ(doc["consensus_clock"]["protocol_version"], 7);
  EXPECT_EQ(doc["slot_progress"].size(), 10u);
}

// With a Lumet pool registered the report copies its statistics.
TEST(HealthReport, LumetSectionCopiesTheRegisteredPool) {
  auto pipeline = std::make_shared<blockchain::LumetPipeline>(blockchain::LumetConfig{}, nullptr);
  pipeline->transactions_processed = 7;
  ASSERT_TRUE(blockchain::register_lumet_pipeline(pipeline));
  test::ApiWorld w;
  const json doc = health(w.status_sources());
  EXPECT_EQ(doc["lumet"].size(), 11u) << doc["lumet"].dump();
  EXPECT_EQ(doc["lumet"]["enabled"], true);
  EXPECT_EQ(doc["lumet"]["transactions_processed"], 7);
  EXPECT_EQ(doc["lumet"]["lock_shards"], 64);
  EXPECT_EQ(doc["lumet"]["current_wavefront_size"], 8192);
}

// A pinned peer that reports another node id shows in the security section.
TEST(HealthReport, IdentityBindingRejectionsCountTheMismatches) {
  test::ApiWorld w;
  test_support::TempDir dir;
  network::PinStoreCache pins(dir.path());
  network::PinStore store;
  store.entries["10.0.0.5:9001"] = network::PinRecord{"10.0.0.5:9001", std::string(64, 'a'), 1, 1, "Pinned"};
  pins.save(network::pin_file_path(network::kGlobalPinLabel), store);
  const std::uint64_t before = health(w.status_sources())["security"]["identity_binding_rejections"];
  EXPECT_FALSE(network::bind_node_id("self", "10.0.0.5:9001", "Reported", pins));
  EXPECT_EQ(health(w.status_sources())["security"], json({{"identity_binding_rejections", before + 1}}));
}

TEST(HealthReport, BusyChainLockGivesTheCachedHeightAndTheStoredHash) {
  test::ApiWorld w;
  store_cached_block_height(77);
  StatusSources s = w.status_sources();
  s.stored_latest_hash = []() -> runtime::Task<std::optional<std::string>> { co_return std::string("stored"); };
  auto writer = w.chain->try_write();
  test_support::CapturedLog log;
  const json doc = health(s);
  EXPECT_EQ(log.count("[/health] Blockchain state lock >30ms; returning cached block height"), 1u);
  EXPECT_EQ(doc["block_height"], 77);
  EXPECT_EQ(doc["latest_block_hash"], "stored");
  EXPECT_EQ(cached_latest_block_hash(), "stored");
}

TEST(HealthReport, EngineFinalityAheadOfTheNewestBlock) {
  test::ApiWorld w;
  {
    auto g = *w.chain->try_write();
    g->chain = {test::body_block(7, 100)};
    g->index_block_hash("x", 9);
  }
  w.finalize(120, "f120");
  const json doc = health(w.status_sources());
  EXPECT_EQ(doc["raw_finalized_slot"], 120);
  EXPECT_EQ(doc["raw_finalized_hash"], "f120");
  EXPECT_EQ(doc["finalized_slot"], 100);
  EXPECT_EQ(doc["finalized_hash"], "");
  EXPECT_EQ(doc["finality_checkpoint"],
            json({{"block_height", 9}, {"hash", ""}, {"slot", 100}, {"source", "canonical-materialized"}}));
  EXPECT_EQ(doc["block_height"], 9);
  EXPECT_EQ(cached_block_height(), 9u);
}

TEST(HealthReport, SlotsBehindFromTheCachedSyncView) {
  for (const auto& [last_block_slot, expected] : {std::pair{170u, 30u}, std::pair{185u, 5u}}) {
    test::ApiWorld w;
    w.with_chain = false;
    StatusSources s = w.status_sources();
    s.chain.runtime_slot = [] { return std::optional<std::uint64_t>(200); };
    blockchain::HIGHEST_BLOCK_SLOT.store(last_block_slot);
    s.sync_view = [] { return CachedSyncView{180, 0, true, 5, 0, 1'000'000 - 30}; };
    const json doc = health(s);
    EXPECT_EQ(doc["sync"]["slots_behind"], expected) << last_block_slot;
    EXPECT_EQ(doc["sync"]["cached_sync_age_secs"], 30);
  }
  test::ApiWorld stale;
  StatusSources s = stale.status_sources();
  s.sync_view = [] { return CachedSyncView{180, 0, true, 5, 0, 1'000'000 - 31}; };
  EXPECT_EQ(health(s)["sync"]["slots_behind"], 0);
}

TEST(HealthReport, PeerSnapshotCacheSample) {
  test::ApiWorld w;
  StatusSources s = w.status_sources();
  s.peer_manager = [] { return std::make_shared<network::PeerManager>(nullptr, nullptr); };
  s.peer_snapshot = []() -> runtime::Task<std::optional<PeerSnapshotView>> {
    PeerSnapshotView v{1, 40, 31, {}};
    for (int i = 0; i < 40; ++i) {
      PeerSnapshotEntry entry;
      entry.id = "p" + std::to_string(i);
      entry.udp = "10.0.0.1:1";
      entry.last_seen_secs = 4;
      entry.connected = true;
      v.entries.push_back(std::move(entry));
    }
    co_return v;
  };
  const json peers = health(s)["peers"];
  EXPECT_EQ(peers["total"], 40);
  EXPECT_EQ(peers["connected"], 31);
  ASSERT_EQ(peers["sample"].size(), 12u);
  EXPECT_EQ(peers["sample"][0], json({{"connected", true}, {"id", "p0"}, {"last_seen_secs", 4}, {"quic", nullptr},
                                      {"udp", "10.0.0.1:1"}}));
  EXPECT_EQ(peers["sample"][11]["id"], "p11");
}

TEST(HealthReport, LivePeerTableSample) {
  test::ApiWorld w;
  auto manager = std::make_shared<network::PeerManager>(nullptr, nullptr);
  const auto now = manager->now();
  manager->peers().insert_or_assign(
      "q", network::PeerInfo::with_addresses("q", network::SocketAddr::parse("10.0.0.2:8897"), std::nullopt, now));
  manager->peers().insert_or_assign(
      "u", network::PeerInfo::with_addresses("u", std::nullopt, network::SocketAddr::parse("10.0.0.3:8001"), now));
  manager->peers().insert_or_assign("bare", network::PeerInfo("bare", now));
  StatusSources s = w.status_sources();
  s.peer_manager = [manager] { return manager; };
  const json peers = health(s)["peers"];
  EXPECT_EQ(peers["total"], 3);
  ASSERT_EQ(peers["sample"].size(), 3u);
  for (const json& entry : peers["sample"]) {
    EXPECT_EQ(entry.size(), 6u);
    if (entry["id"] == "q") {
      EXPECT_EQ(entry["quic"], "10.0.0.2:8897");
      EXPECT_EQ(entry["http"], "http://10.0.0.2:8081");
    } else {
      EXPECT_EQ(entry["quic"], nullptr);
      EXPECT_EQ(entry["http"], nullptr);
    }
  }
}

// Finality standing still past the limit makes the report critical, with the reason; the
// figures show how long it has stood.
TEST(HealthReport, StalledFinalityIsCriticalWithItsReason) {
  using namespace std::chrono_literals;
  const struct {
    std::chrono::nanoseconds still;
    const char* status;
    std::optional<std::string> reason;
  } cases[] = {
      {0s, "ok", std::nullopt},
      {30s, "ok", std::nullopt},
      {30s + 1ms, "critical", "finalized slot 40 has not advanced for 30s (limit 30s)"},
      {5min, "critical", "finalized slot 40 has not advanced for 300s (limit 30s)"},
  };
  for (const auto& c : cases) {
    test::ApiWorld w;
    StatusSources s = w.status_sources();
    s.finality_progress = [&c] { return std::optional(vornic::FinalityProgress::Reading{40, c.still}); };
    const json doc = health(s);
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(c.still).count();
    EXPECT_EQ(doc["status"], c.status) << secs;
    EXPECT_EQ(doc["status_reason"], c.reason ? json(*c.reason) : json(nullptr)) << secs;
    EXPECT_EQ(doc["finality_progress"], json({{"seconds_since_advance", secs},
                                              {"stall_limit_secs", 30},
                                              {"stalled", c.reason.has_value()},
                                              {"tracked", true}}));
  }
  // A failed epoch transition alone degrades; a stall outranks it.
  EXPECT_EQ(health_verdict(std::nullopt, true).status, "degraded");
  EXPECT_EQ(health_verdict(std::nullopt, true).reason, "epoch transition failed");
  EXPECT_EQ(health_verdict(vornic::FinalityProgress::Reading{7, 31s}, true).status, "critical");
}

TEST(HealthReport, PeerHttpUrl) {
  const std::optional<std::string> ip = "10.1.1.1";
  const std::optional<std::string> none;
  const struct {
    std::optional<std::string> quic_ip;
    std::optional<std::uint16_t> quic_port;
    std::optional<std::string> udp_ip;
    std::optional<std::uint16_t> http_port;
    std::optional<std::string> url;
  } cases[] = {
      {ip, 8896, none, std::nullopt, "http://10.1.1.1:8080"},
      {ip, 9000, none, std::nullopt, "http://10.1.1.1:8899"},
      {ip, 9003, none, std::nullopt, "http://10.1.1.1:8903"},
      {ip, 9100, none, std::nullopt, "http://10.1.1.1:9000"},
      {ip, 1100, none, std::nullopt, std::nullopt},
      {ip, 99, none, std::nullopt, std::nullopt},
      {ip, 9000, none, 8085, "http://10.1.1.1:8085"},
      {ip, 9000, none, 80, "http://10.1.1.1:8899"},
      {none, std::nullopt, ip, 8085, "http://10.1.1.1:8085"},
      {none, std::nullopt, ip, std::nullopt, std::nullopt},
      {none, std::nullopt, none, 8085, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(peer_http_url(c.quic_ip, c.quic_port, c.udp_ip, c.http_port), c.url)
        << c.quic_port.value_or(0) << " " << c.http_port.value_or(0);
  }
}

TEST(HealthReport, ShardPartitionedBuilderSwitch) {
  const struct {
    std::optional<std::string> value;
    bool on;
  } cases[] = {{std::nullopt, true}, {"off", false}, {"FaLsE", false}, {"No", false},
               {"0", false},         {" false", true}, {"maybe", true}, {"", true}};
  for (const auto& c : cases) {
    test_support::ScopedEnv env("VELTA_ENABLE_SHARD_PARTITIONED_BLOCK_BUILDER", c.value);
    EXPECT_EQ(shard_partitioned_builder_enabled(), c.on) << c.value.value_or("unset");
  }
}

TEST(HealthReport, LatestHashCacheSkipsZeroHashes) {
  const auto before = cached_latest_block_hash();
  remember_latest_block_hash(std::string(64, '0'));
  remember_latest_block_hash("");
  EXPECT_EQ(cached_latest_block_hash(), before);
  remember_latest_block_hash("000a");
  EXPECT_EQ(cached_latest_block_hash(), "000a");
}

}  // namespace
}  // namespace velta::api
