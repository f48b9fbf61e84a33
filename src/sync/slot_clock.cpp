#include "sync/slot_clock.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <limits>
#include <sstream>

#include <nlohmann/json.hpp>

#include "netparams/network.hpp"
#include "node/data_dir.hpp"
#include "util/clock.hpp"
#include "util/env.hpp"
#include "util/log.hpp"

namespace velta::sync {
namespace {

constexpr std::uint64_t kSlotClockMicrosPerSecond = 1'000'000;

std::atomic<bool> g_slot_clock_fast_slot_warned{false};
std::atomic<bool> g_slot_clock_epoch_warned{false};
std::atomic<bool> g_slot_clock_persist_drift_warned{false};
std::atomic<std::uint64_t> g_slot_clock_genesis_time_s{0};

std::uint64_t slot_clock_seconds_to_us(std::uint64_t seconds) {
  if (seconds > std::numeric_limits<std::uint64_t>::max() / kSlotClockMicrosPerSecond) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return seconds * kSlotClockMicrosPerSecond;
}

std::optional<std::uint64_t> slot_clock_unsigned_member(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

std::optional<std::string> slot_clock_read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(out).str();
}

// The compiled-in network's genesis_time in microseconds, parsed once.
std::optional<std::uint64_t> compiled_in_genesis_time_us() {
  static const std::optional<std::uint64_t> value = []() -> std::optional<std::uint64_t> {
    auto doc = nlohmann::json::parse(netparams::built_in_network().genesis_config_json, nullptr, false);
    auto seconds = slot_clock_unsigned_member(doc, "genesis_time");
    if (!seconds) return std::nullopt;
    return slot_clock_seconds_to_us(*seconds);
  }();
  return value;
}

}  // namespace

std::uint64_t slot_duration_ms() {
  auto text = util::env_text("SLOT_MS");
  if (!text) return kDefaultSlotMs;
  auto value = util::parse_unsigned_u64(*text);
  if (!value || *value < kMinSlotMs || *value > kMaxSlotMs) return kDefaultSlotMs;
  if (*value >= kDefaultSlotMs) return *value;
  if (util::truthy_switch_strict("VELTA_ENABLE_FAST_SLOTS")) return *value;
  if (!g_slot_clock_fast_slot_warned.exchange(true)) {
    VLOG_WARN(kSlotLogTarget,
              "[CONSENSUS CLOCK] Requested SLOT_MS={} below production minimum {}; using {}. Set "
              "VELTA_ENABLE_FAST_SLOTS=1 only for explicit fast-slot testnets.",
              *value, kDefaultSlotMs, kDefaultSlotMs);
  }
  return kDefaultSlotMs;
}

std::uint64_t slots_per_epoch() {
  auto text = util::env_text("SLOTS_PER_EPOCH");
  if (!text) return kSlotsPerEpoch;
  if (util::parse_unsigned_u64(*text) == kSlotsPerEpoch) return kSlotsPerEpoch;
  if (!g_slot_clock_epoch_warned.exchange(true)) {
    VLOG_WARN(kSlotLogTarget,
              "[CONSENSUS CLOCK] Ignoring runtime SLOTS_PER_EPOCH={}; compiled consensus value is {}. Use the "
              "production-profile build only with a clean genesis or coordinated hard fork.",
              *text, kSlotsPerEpoch);
  }
  return kSlotsPerEpoch;
}

std::optional<std::uint64_t> genesis_time_us_from(const std::optional<std::string>& genesis_file_text,
                                                  const std::optional<std::string>& genesis_time_unix,
                                                  std::optional<std::uint64_t> compiled_in_us) {
  if (genesis_file_text) {
    auto doc = nlohmann::json::parse(*genesis_file_text, nullptr, false);
    if (!doc.is_discarded()) {
      if (doc.is_object() && doc.contains("block")) {
        if (auto us = slot_clock_unsigned_member(doc["block"], "timestamp")) return us;
      }
      if (auto seconds = slot_clock_unsigned_member(doc, "genesis_time")) return slot_clock_seconds_to_us(*seconds);
    }
  }
  if (genesis_time_unix) {
    if (auto seconds = util::parse_unsigned_u64(*genesis_time_unix)) return slot_clock_seconds_to_us(*seconds);
  }
  return compiled_in_us;
}

std::optional<std::uint64_t> genesis_time_us() {
  return genesis_time_us_from(slot_clock_read_text("config/genesis.json"), util::env_text("GENESIS_TIME_UNIX"),
                              compiled_in_genesis_time_us());
}

std::optional<std::uint64_t> wall_clock_us() {
  const auto since = util::wall_now().time_since_epoch();
  if (since.count() < 0) return std::nullopt;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(since).count());
}

std::uint64_t wall_clock_slot_at(std::uint64_t genesis_us, std::uint64_t now_us, std::uint64_t slot_ms) {
  if (now_us <= genesis_us) return 0;
  return ((now_us - genesis_us) / 1'000) / std::max<std::uint64_t>(slot_ms, 1);
}

std::optional<std::uint64_t> wall_clock_slot() {
  auto genesis = genesis_time_us();
  if (!genesis) return std::nullopt;
  auto now = wall_clock_us();
  if (!now) return std::nullopt;
  return wall_clock_slot_at(*genesis, *now, slot_duration_ms());
}

std::optional<std::uint64_t> production_wall_cap() {
  auto genesis = genesis_time_us();
  if (!genesis) return std::nullopt;
  auto now = wall_clock_us();
  if (!now) return std::nullopt;
  if (*now < *genesis) return 0;
  return wall_clock_slot_at(*genesis, *now, slot_duration_ms()) + kMaxLocalProductionSlotDrift;
}

void init_wall_clock_slot(std::uint64_t genesis_time_s, std::uint64_t slot_ms) {
  g_slot_clock_genesis_time_s.exchange(genesis_time_s);
  VLOG_INFO(kSlotLogTarget, "🕒 [WALL CLOCK SLOT] Initialized: genesis_time={}s slot_duration={}ms", genesis_time_s,
            slot_ms);
}

std::uint64_t installed_genesis_seconds() { return g_slot_clock_genesis_time_s.load(); }

bool genesis_time_reached() {
  const std::uint64_t genesis_s = installed_genesis_seconds();
  if (genesis_s == 0) return true;
  const std::uint64_t genesis_ms =
      genesis_s > std::numeric_limits<std::uint64_t>::max() / 1'000 ? std::numeric_limits<std::uint64_t>::max()
                                                                      : genesis_s * 1'000;
  return util::unix_millis() >= genesis_ms;
}

std::uint64_t check_persist_drift(std::uint64_t slot, std::string_view source) {
  auto genesis = genesis_time_us();
  auto now = wall_clock_us();
  if (!genesis || !now) return slot;
  const std::uint64_t wall = wall_clock_slot_at(*genesis, *now, slot_duration_ms());
  if (slot > wall + kMaxFutureSlotDrift) {
    if (!g_slot_clock_persist_drift_warned.exchange(true)) {
      VLOG_WARN(kSlotLogTarget,
                "[CONSENSUS CLOCK] Persisting monotonic slot {} from {} although wall={} drift_limit={}; PoH "
                "production remains paused until wall clock catches up",
                slot, source, wall, kMaxFutureSlotDrift);
    }
  } else {
    g_slot_clock_persist_drift_warned.store(false);
  }
  return slot;
}

std::optional<std::uint64_t> read_slot_file(const std::string& path) {
  auto text = slot_clock_read_text(path);
  if (!text) return std::nullopt;
  return util::parse_unsigned_u64(util::trim_ascii(*text));
}

std::string consensus_dir(const node::NodeConfig& config) { return node::node_data_dir(config) + "/consensus"; }

}  // namespace velta::sync
