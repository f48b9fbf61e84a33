#include "network/quic_message_kinds_slots.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crypto/ed25519.hpp"
#include "network/gossip_envelope.hpp"
#include "runtime/testing.hpp"
#include "testing/captured_log.hpp"

namespace velta::network {
namespace {

using Level = util::log::Level;

TEST(SlotResponse, SyncsOnlyToAHigherSlotAndPersistsOnlyWhatMoved) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> local;
    std::uint64_t peer;
    bool sync_moves;
    bool persist_ok;
    std::vector<std::uint64_t> synced;
    std::vector<std::uint64_t> persisted;
    std::string line;
    Level level;
  };
  const Case cases[] = {
      {"no slot manager", std::nullopt, 9, true, true, {}, {}, "⚠️ [UniStream SlotSync] No slot manager available for sync",
       Level::warn},
      {"same slot", 9, 9, true, true, {}, {}, "📊 [UniStream SlotSync] Peer P slot (9) <= local slot (9), no sync needed",
       Level::info},
      {"higher slot", 9, 12, true, true, {12}, {12}, "📁 [UniStream SlotSync] Updated slot state file to 12", Level::info},
      {"the guard refuses", 9, 12, false, true, {12}, {}, "❌ [UniStream SlotSync] sync_to_slot failed for slot 12",
       Level::warn},
      {"the file write fails", 9, 12, true, false, {12}, {12},
       "⚠️ [UniStream SlotSync] Failed to update slot state file: disk full", Level::warn},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint64_t> synced;
    std::vector<std::uint64_t> persisted;
    SlotKindServices services;
    services.current_slot = [&] { return c.local; };
    services.sync_to_slot = [&](std::uint64_t slot) {
      synced.push_back(slot);
      return c.sync_moves;
    };
    services.persist_slot = [&](std::uint64_t slot) -> Status {
      persisted.push_back(slot);
      if (!c.persist_ok) return Err(std::string("disk full"));
      return Status{};
    };
    test_support::CapturedLog log;
    handle_slot_response(services, "P", c.peer);
    EXPECT_EQ(synced, c.synced);
    EXPECT_EQ(persisted, c.persisted);
    EXPECT_TRUE(log.has(c.line, c.level)) << c.line;
  }
}

TEST(SlotBroadcast, MovesTheSlotOnlyForwardAndNeverWritesTheFile) {
  std::vector<std::uint64_t> synced;
  SlotKindServices services;
  services.current_slot = [] { return std::optional<std::uint64_t>(50); };
  services.sync_to_slot = [&](std::uint64_t slot) {
    synced.push_back(slot);
    return true;
  };
  services.persist_slot = [](std::uint64_t) -> Status { ADD_FAILURE() << "no file write"; return Status{}; };
  handle_slot_broadcast(services, "P", gossip::SlotBroadcast{40, 30, "abc", 1});
  handle_slot_broadcast(services, "P", gossip::SlotBroadcast{60, 30, "abc", 1});
  EXPECT_EQ(synced, std::vector<std::uint64_t>{60});
}

TEST(RouteAdverts, KeepsTheNewestPerKeyAndTakesNewKeysOnlyBelowTheBound) {
  RouteAdverts table;
  RouteAdvertisementV3 a;
  a.pubkey_b58 = "A";
  a.wallclock_ms = 10;
  using Offer = RouteAdverts::Offer;
  EXPECT_EQ(runtime::run_to_completion(table.offer(a)), Offer::Stored);
  a.relay_via_set = {"x"};
  EXPECT_EQ(runtime::run_to_completion(table.offer(a)), Offer::Stale);  // same wallclock: the first stays
  EXPECT_TRUE(runtime::run_to_completion(table.get("A"))->relay_via_set.empty());
  a.wallclock_ms = 11;
  EXPECT_EQ(runtime::run_to_completion(table.offer(a)), Offer::Stored);
  EXPECT_EQ(runtime::run_to_completion(table.get("A"))->relay_via_set.size(), 1u);

  for (std::size_t i = 1; i < kRouteAdvertsMaxKeys; ++i) {
    RouteAdvertisementV3 other;
    other.pubkey_b58 = "K" + std::to_string(i);
    ASSERT_EQ(runtime::run_to_completion(table.offer(other)), Offer::Stored);
  }
  EXPECT_EQ(runtime::run_to_completion(table.size()), kRouteAdvertsMaxKeys);
  RouteAdvertisementV3 late;
  late.pubkey_b58 = "late";
  EXPECT_EQ(runtime::run_to_completion(table.offer(late)), Offer::Full);
  a.wallclock_ms = 12;  // a known key is still replaced
  EXPECT_EQ(runtime::run_to_completion(table.offer(a)), Offer::Stored);
}

TEST(RouteAdverts, OnlyVerifiedVersionThreeRecordsAreStored) {
  const auto key = crypto::ed25519_keypair_from_seed(std::array<std::uint8_t, 32>{3});
  RouteAdverts table;
  auto good = sign_route_advertisement(key, std::nullopt, std::nullopt, {}, false);
  auto old_schema = good;
  old_schema.schema_version = 2;
  auto forged = good;
  forged.relay_via_set = {"1.2.3.4:5"};
  test_support::CapturedLog log;
  runtime::run_to_completion(handle_route_advert(table, old_schema));
  runtime::run_to_completion(handle_route_advert(table, forged));
  EXPECT_EQ(runtime::run_to_completion(table.size()), 0u);
  EXPECT_EQ(log.count("[RouteAdvertV3/uni] signature verify failed; dropping record"), 2u);
  runtime::run_to_completion(handle_route_advert(table, good));
  EXPECT_EQ(runtime::run_to_completion(table.size()), 1u);
}

}  // namespace
}  // namespace velta::network
