#include "network/pin_store.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testing/captured_log.hpp"
#include "testing/scoped_env.hpp"
#include "testing/temp_dir.hpp"
#include "util/clock.hpp"

namespace velta::network {
namespace {

using util::log::Level;

const std::string kGlobalPins = "data/validator_global/pins.json";

PinRecord pin(std::string addr, std::string fp, std::uint64_t learned, std::uint64_t seen,
              std::optional<std::string> node_id = std::nullopt) {
  return PinRecord{std::move(addr), std::move(fp), learned, seen, std::move(node_id)};
}

PinStore store_of(std::initializer_list<PinRecord> records) {
  PinStore s;
  for (const auto& r : records) s.entries[r.addr] = r;
  return s;
}

Hash32 digest(std::uint8_t fill) {
  Hash32 d{};
  d.fill(fill);
  return d;
}

void write_text(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

TEST(PinStoreFile, ReadingRules) {
  const std::string rec = R"({"addr":"1.2.3.4:9001","sha256_fp":"ab","learned_at":1,"last_seen":2,"node_id":"N"})";
  struct Case {
    std::string text;
    std::optional<std::size_t> entries;  // nothing: the file reads as invalid
  };
  const Case cases[] = {
      {R"({"entries":{"1.2.3.4:9001":)" + rec + "}}", 1},
      {" \t\r\n{\"entries\":{}}\n ", 0},
      {R"({"version":3,"entries":{"a":)" + rec + R"(},"more":[1,{"x":null}]})", 1},
      {R"({"entries":{"a":{"addr":"a","sha256_fp":"","learned_at":0,"last_seen":0,"extra":true}}})", 1},
      {R"([{"a":)" + rec + R"(,"b":)" + rec + "}]", 2},
      {"[]", std::nullopt},
      {R"([{},{}])", std::nullopt},
      {R"({"entries":{}}{"entries":{}})", std::nullopt},
      {R"({"entries":{}} x)", std::nullopt},
      {R"({"entries":{},"entries":{}})", std::nullopt},
      {R"({"other":{}})", std::nullopt},
      {R"("entries")", std::nullopt},
      {"", std::nullopt},
      {R"({"entries":{"a":{"addr":"a","sha256_fp":"f","learned_at":1}}})", std::nullopt},
      {R"({"entries":{"a":{"addr":"a","sha256_fp":"f","learned_at":1,"last_seen":2}}})", 1},
      {R"({"entries":{"a":{"addr":"a","sha256_fp":"f","learned_at":1.5,"last_seen":2}}})", std::nullopt},
      {R"({"entries":{"a":{"addr":"a","sha256_fp":"f","learned_at":1.0,"last_seen":2}}})", std::nullopt},
      {R"({"entries":{"a":{"addr":"a","sha256_fp":"f","learned_at":-1,"last_seen":2}}})", std::nullopt},
      {R"({"entries":{"a":{"addr":"a","sha256_fp":"f","learned_at":1,"last_seen":18446744073709551615}}})", 1},
      {R"({"entries":{"a":{"addr":"a","sha256_fp":"f","learned_at":1,"last_seen":18446744073709551616}}})",
       std::nullopt},
      {R"({"entries":{"a":{"addr":"a","addr":"a","sha256_fp":"f","learned_at":1,"last_seen":2}}})", std::nullopt},
      {R"({"entries":{"a":{"addr":"a","sha256_fp":"f","learned_at":1,"last_seen":2,"node_id":7}}})", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto store = parse_pin_store(c.text);
    ASSERT_EQ(store.has_value(), c.entries.has_value()) << c.text;
    if (store) {
      EXPECT_EQ(store->entries.size(), *c.entries) << c.text;
    }
  }
}

TEST(PinStoreFile, RepeatedAddressKeepsTheLaterRecordAndNodeIdMayBeAbsentOrNull) {
  const auto store = parse_pin_store(
      R"({"entries":{"k":{"addr":"first","sha256_fp":"1","learned_at":1,"last_seen":1,"node_id":"A"},)"
      R"("k":{"addr":"second","sha256_fp":"2","learned_at":2,"last_seen":3},)"
      R"("n":{"addr":"n","sha256_fp":"3","learned_at":4,"last_seen":5,"node_id":null}}})");
  ASSERT_TRUE(store);
  // Lookups go by the key; the record's addr is not compared with it.
  PinStore expected;
  expected.entries["k"] = pin("second", "2", 2, 3);
  expected.entries["n"] = pin("n", "3", 4, 5);
  EXPECT_EQ(*store, expected);
}

TEST(PinStoreFile, WriterIsTwoSpaceIndentedInFieldOrderAndReadsBack) {
  const PinStore store = store_of({pin("10.0.0.1:9001", "aa", 5, 6, "Node1"), pin("[::1]:9001", "", 0, 0)});
  const std::string text = write_pin_store(store);
  EXPECT_EQ(text,
            "{\n"
            "  \"entries\": {\n"
            "    \"10.0.0.1:9001\": {\n"
            "      \"addr\": \"10.0.0.1:9001\",\n"
            "      \"sha256_fp\": \"aa\",\n"
            "      \"learned_at\": 5,\n"
            "      \"last_seen\": 6,\n"
            "      \"node_id\": \"Node1\"\n"
            "    },\n"
            "    \"[::1]:9001\": {\n"
            "      \"addr\": \"[::1]:9001\",\n"
            "      \"sha256_fp\": \"\",\n"
            "      \"learned_at\": 0,\n"
            "      \"last_seen\": 0,\n"
            "      \"node_id\": null\n"
            "    }\n"
            "  }\n"
            "}");
  EXPECT_EQ(parse_pin_store(text), store);
  EXPECT_EQ(write_pin_store(PinStore{}), "{\n  \"entries\": {}\n}");
}

TEST(PinStoreFile, MissingOrInvalidFilesLoadEmptyWithoutALogLine) {
  test_support::TempDir dir;
  write_text(dir / "bad.json", "{\"entries\":");
  test_support::CapturedLog log;
  EXPECT_EQ(PinStore::load(dir.sub("missing.json")), PinStore{});
  EXPECT_EQ(PinStore::load(dir.sub("bad.json")), PinStore{});
  EXPECT_TRUE(log.lines().empty());
}

TEST(PinStoreFile, SaveCreatesTheFolderAndReportsAFailure) {
  test_support::TempDir dir;
  const PinStore store = store_of({pin("a:1", "ff", 1, 2)});
  ASSERT_TRUE(PinStore::save(store, dir.sub("deep/er/pins.json")));
  EXPECT_EQ(PinStore::load(dir.sub("deep/er/pins.json")), store);
  write_text(dir / "file", "x");
  test_support::CapturedLog log;
  EXPECT_FALSE(PinStore::save(store, dir.sub("file/pins.json")));
  EXPECT_TRUE(log.has("Failed to write TOFU pin store " + dir.sub("file/pins.json") + ": ", Level::error));
}

TEST(PinStoreCache, CopiesAreTheCallersAndASaveIsSeenAtOnce) {
  test_support::TempDir dir;
  PinStoreCache cache(dir.path());
  EXPECT_EQ(cache.load(kGlobalPins), PinStore{});
  // A file that appears after the first lookup is not read.
  write_text(dir / kGlobalPins, write_pin_store(store_of({pin("x:1", "01", 1, 1)})));
  PinStore copy = cache.load(kGlobalPins);
  EXPECT_EQ(copy, PinStore{});
  copy.entries["y:2"] = pin("y:2", "02", 2, 2);
  EXPECT_EQ(cache.load(kGlobalPins), PinStore{});

  cache.save(kGlobalPins, copy);
  EXPECT_EQ(cache.load(kGlobalPins), copy);
  cache.flush();
  EXPECT_EQ(PinStore::load(dir.sub(kGlobalPins)), copy);
}

TEST(PinStoreCache, EachPathTextIsReadOnce) {
  test_support::TempDir dir;
  const PinStore on_disk = store_of({pin("x:1", "01", 1, 1)});
  write_text(dir / kGlobalPins, write_pin_store(on_disk));
  PinStoreCache cache(dir.path());
  EXPECT_EQ(cache.load(kGlobalPins), on_disk);
  std::filesystem::remove(dir / kGlobalPins);
  EXPECT_EQ(cache.load(kGlobalPins), on_disk);
  EXPECT_EQ(cache.load("./" + kGlobalPins), PinStore{});  // another text, read now
}

TEST(PinStoreCache, RapidSavesLeaveTheNewestStoreOnDisk) {
  test_support::TempDir dir;
  PinStoreCache cache(dir.path());
  PinStore store;
  for (std::uint64_t i = 1; i <= 300; ++i) {
    store.entries["a:1"] = pin("a:1", "fp", 1, i);
    cache.save(kGlobalPins, store);
  }
  cache.flush();
  EXPECT_EQ(PinStore::load(dir.sub(kGlobalPins)), store);
  // Only the pin file is left in its folder: every temporary was renamed or removed.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "data/validator_global"), {}), 1);
}

TEST(PinStoreCache, ConcurrentUpdatesOfOnePathKeepEveryChange) {
  test_support::TempDir dir;
  PinStoreCache cache(dir.path());
  constexpr int kThreads = 8;
  constexpr int kEach = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&cache, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string key = std::to_string(t) + ":" + std::to_string(i);
        record_tofu_pin(key, pin(key, "fp", 1, 1), cache);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(cache.load(kGlobalPins).entries.size(), static_cast<std::size_t>(kThreads * kEach));
  cache.flush();
  EXPECT_EQ(PinStore::load(dir.sub(kGlobalPins)), cache.load(kGlobalPins));
}

TEST(PinStoreCache, RecordingAKeyTwiceKeepsTheSecondRecord) {
  test_support::TempDir dir;
  {
    PinStoreCache cache(dir.path());
    record_tofu_pin("k:1", pin("k:1", "01", 1, 1), cache);
    record_tofu_pin("k:1", pin("k:1", "02", 2, 2, "N"), cache);
    EXPECT_EQ(cache.load(kGlobalPins), store_of({pin("k:1", "02", 2, 2, "N")}));
  }  // the cache lets its saves land before it goes
  EXPECT_EQ(PinStore::load(dir.sub(kGlobalPins)), store_of({pin("k:1", "02", 2, 2, "N")}));
}

class PinChecks : public ::testing::Test {
 protected:
  static constexpr std::uint64_t kNow = 1'700'000'000;
  PinChecks() { clock_.set(util::WallClock::time_point(std::chrono::seconds(kNow))); }

  test_support::TempDir dir_;
  util::FakeWallClock clock_;
  util::ScopedWallClock scoped_clock_{clock_};
  test_support::ScopedEnv env_{"ALLOW_TOFU_PIN_ROTATION", std::nullopt};
};

const std::string kOld(64, 'a');
const std::string kNew(64, 'b');  // pin_fingerprint_hex(digest(0xbb))

struct PinCheckCase {
  const char* name;
  std::optional<PinRecord> stored;
  std::optional<std::string> rotation;
  bool accepted;
  std::optional<PinRecord> after;  // the entry afterwards (the stored one when rejected)
  const char* log_line;
  Level level;
};

TEST_F(PinChecks, PerPeerCheckCases) {
  const std::string key = "10.0.0.7:9001";
  ASSERT_EQ(pin_fingerprint_hex(digest(0xbb)), kNew);
  const PinCheckCase cases[] = {
      {"unknown", std::nullopt, std::nullopt, true, pin(key, kNew, kNow, kNow), "🔒 TOFU learned pin for 10.0.0.7:9001",
       Level::info},
      {"same", pin(key, kNew, 5, 6, "N"), std::nullopt, true, pin(key, kNew, 5, kNow, "N"), nullptr, Level::info},
      {"stale", pin(key, kOld, 5, 6), std::nullopt, true, pin(key, kNew, kNow, kNow),
       "🔁 TOFU replacing stale/empty pin for 10.0.0.7:9001: expected=" "aaaa", Level::warn},
      {"empty", pin(key, "", 5, 6, "N"), std::nullopt, true, pin(key, kNew, kNow, kNow),
       "🔁 TOFU replacing stale/empty pin for 10.0.0.7:9001: expected=, observed=bbbb", Level::warn},
      {"bound", pin(key, kOld, 5, 6, "N"), std::nullopt, false, pin(key, kOld, 5, 6, "N"),
       "🚨 TOFU pin mismatch for 10.0.0.7:9001: expected=aaaa", Level::error},
      {"rotate", pin(key, kOld, 5, 6, "N"), " YES ", true, pin(key, kNew, 5, kNow, "N"),
       "[TOFU] Certificate pin rotating for peer N (addr=10.0.0.7:9001). If unexpected, investigate network "
       "security. old_fp=aaaa",
       Level::warn},
      {"on is not yes", pin(key, kOld, 5, 6, "N"), "on", false, pin(key, kOld, 5, 6, "N"),
       "🚨 TOFU pin mismatch for 10.0.0.7:9001", Level::error},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir dir;
    if (c.stored) write_text(dir / kGlobalPins, write_pin_store(store_of({*c.stored})));
    test_support::ScopedEnv rotation("ALLOW_TOFU_PIN_ROTATION", c.rotation);
    PinStoreCache cache(dir.path());
    test_support::CapturedLog log;
    const Status status = check_peer_tofu_pin(key, digest(0xbb), cache);
    EXPECT_EQ(status.has_value(), c.accepted);
    if (!c.accepted) {
      EXPECT_EQ(status.error(), "TOFU pin mismatch");
    }
    cache.flush();
    const PinStore expected = store_of({*c.after});
    EXPECT_EQ(cache.load(kGlobalPins), expected);
    EXPECT_EQ(PinStore::load(dir.sub(kGlobalPins)), expected);
    if (c.log_line) {
      EXPECT_TRUE(log.has(c.log_line, c.level));
    }
  }
}

TEST_F(PinChecks, LabelledCheckCases) {
  const std::string path = pin_file_path("reconnect");
  const std::string name = "10.0.0.8";
  const PinCheckCase cases[] = {
      {"unknown", std::nullopt, std::nullopt, true, pin(name, kNew, kNow, kNow), "🔒 TOFU learned pin for 10.0.0.8",
       Level::info},
      {"same", pin(name, kNew, 5, 6, "N"), std::nullopt, true, pin(name, kNew, 5, kNow, "N"), nullptr, Level::info},
      {"empty clears the node id", pin(name, "", 5, 6, "N"), std::nullopt, true, pin(name, kNew, kNow, kNow),
       "🔁 TOFU replacing empty pin for 10.0.0.8: expected=, observed=bbbb", Level::warn},
      {"unbound change", pin(name, kOld, 5, 6), std::nullopt, false, pin(name, kOld, 5, 6),
       "🚨 TOFU pin mismatch for 10.0.0.8: expected=aaaa", Level::error},
      {"rotate", pin(name, kOld, 5, 6, "N"), "true", true, pin(name, kNew, 5, kNow, "N"),
       "🔁 TOFU rotating pin for private peer 10.0.0.8: expected=aaaa", Level::warn},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir dir;
    if (c.stored) write_text(dir / path, write_pin_store(store_of({*c.stored})));
    test_support::ScopedEnv rotation("ALLOW_TOFU_PIN_ROTATION", c.rotation);
    PinStoreCache cache(dir.path());
    test_support::CapturedLog log;
    const Status status = check_tofu_pin(path, name, digest(0xbb), cache);
    EXPECT_EQ(status.has_value(), c.accepted);
    cache.flush();
    EXPECT_EQ(PinStore::load(dir.sub(path)), store_of({*c.after}));
    EXPECT_FALSE(std::filesystem::exists(dir / kGlobalPins));
    if (c.log_line) {
      EXPECT_TRUE(log.has(c.log_line, c.level));
    }
  }
}

TEST_F(PinChecks, RotationSwitchSpellings) {
  for (const char* on : {"1", "true", "TRUE", " yes ", "Yes\n"}) {
    test_support::ScopedEnv env("ALLOW_TOFU_PIN_ROTATION", on);
    EXPECT_TRUE(tofu_rotation_allowed()) << on;
  }
  for (const char* off : {"", "0", "on", "y", "true1"}) {
    test_support::ScopedEnv env("ALLOW_TOFU_PIN_ROTATION", off);
    EXPECT_FALSE(tofu_rotation_allowed()) << off;
  }
  EXPECT_FALSE(tofu_rotation_allowed());
}

TEST_F(PinChecks, AFirstCheckThenALaterOneMovesOnlyLastSeen) {
  PinStoreCache cache(dir_.path());
  ASSERT_TRUE(check_peer_tofu_pin("1.1.1.1:9001", digest(1), cache));
  clock_.advance(std::chrono::seconds(30));
  ASSERT_TRUE(check_peer_tofu_pin("1.1.1.1:9001", digest(1), cache));
  EXPECT_EQ(cache.load(kGlobalPins),
            store_of({pin("1.1.1.1:9001", pin_fingerprint_hex(digest(1)), kNow, kNow + 30)}));
}

TEST_F(PinChecks, NodeIdBinding) {
  const std::string own = pin_file_path("NodeSelf");
  const std::string addr = "10.0.0.9:9001";
  struct Case {
    const char* name;
    std::optional<PinRecord> own_pin;
    std::optional<PinRecord> global_pin;
    const char* error;
    std::uint64_t failures;
    std::optional<PinRecord> own_after;
    std::optional<PinRecord> global_after;
  };
  const Case cases[] = {
      {"pinned nowhere", std::nullopt, std::nullopt, nullptr, 0, std::nullopt, std::nullopt},
      {"unbound in both", pin(addr, "f", 1, 2), pin(addr, "g", 1, 2), nullptr, 0, pin(addr, "f", 1, kNow, "Peer"),
       pin(addr, "g", 1, kNow, "Peer")},
      {"same id", std::nullopt, pin(addr, "g", 1, 2, "Peer"), nullptr, 0, std::nullopt,
       pin(addr, "g", 1, kNow, "Peer")},
      {"other id globally", std::nullopt, pin(addr, "g", 1, 2, "Other"), "TOFU identity mismatch", 1, std::nullopt,
       pin(addr, "g", 1, 2, "Other")},
      // A mismatch in the own store stops before the global store is asked.
      {"other id in own store", pin(addr, "f", 1, 2, "Other"), pin(addr, "g", 1, 2), "TOFU identity mismatch", 1,
       pin(addr, "f", 1, 2, "Other"), pin(addr, "g", 1, 2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir dir;
    if (c.own_pin) write_text(dir / own, write_pin_store(store_of({*c.own_pin})));
    if (c.global_pin) write_text(dir / kGlobalPins, write_pin_store(store_of({*c.global_pin})));
    PinStoreCache cache(dir.path());
    const std::uint64_t before = IDENTITY_BINDING_FAILURES.load();
    test_support::CapturedLog log;
    const Status status = bind_node_id("NodeSelf", addr, "Peer", cache);
    EXPECT_EQ(IDENTITY_BINDING_FAILURES.load() - before, c.failures);
    if (c.error) {
      ASSERT_FALSE(status);
      EXPECT_EQ(status.error(), c.error);
      EXPECT_TRUE(log.has("🚨 TOFU identity mismatch at 10.0.0.9:9001: pinned node_id=Other but handshake reported Peer",
                          Level::error));
    } else {
      EXPECT_TRUE(status);
    }
    EXPECT_EQ(log.has("🕒 TOFU node-id binding deferred for 10.0.0.9:9001 -> Peer (pin not learned yet)", Level::debug),
              !c.own_pin && !c.global_pin);
    cache.flush();
    auto on_disk = [&](const std::string& path) -> std::optional<PinRecord> {
      if (!std::filesystem::exists(dir / path)) return std::nullopt;
      const PinStore s = PinStore::load(dir.sub(path));
      if (s.entries.empty()) return std::nullopt;
      return s.entries.begin()->second;
    };
    EXPECT_EQ(on_disk(own), c.own_after);
    EXPECT_EQ(on_disk(kGlobalPins), c.global_after);
  }
}

}  // namespace
}  // namespace velta::network
