#pragma once
// The slot clock: slot length and epoch length, the canonical genesis time, the wall-clock
// slot counted from it and the bounds that tie the runtime slot to the wall clock, the
// consensus directory and the slot-file reader. Time is read through util::wall_now(), so
// tests move it with a FakeWallClock.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velta::node {
struct NodeConfig;
}

namespace velta::sync {

inline constexpr std::string_view kSlotLogTarget = "velta_blockchain::sync::slot";

inline constexpr std::uint64_t kDefaultSlotMs = 400;  // also the production minimum
inline constexpr std::uint64_t kMinSlotMs = 50;
inline constexpr std::uint64_t kMaxSlotMs = 10'000;
inline constexpr std::uint64_t kSlotsPerEpoch = 172'800;
inline constexpr std::uint64_t kTicksPerSlot = 16;
// The runtime slot may not pass the wall-clock slot plus this.
inline constexpr std::uint64_t kMaxLocalProductionSlotDrift = 10;
// A persisted slot or trusted tip further ahead than this is stale or warned about.
inline constexpr std::uint64_t kMaxFutureSlotDrift = 600;

// The slot length from SLOT_MS (read at every call): 400 unless the value lies in 50..10000;
// below 400 only with VELTA_ENABLE_FAST_SLOTS, else 400 and a one-time warning.
std::uint64_t slot_duration_ms();
// Always 172,800; a different SLOTS_PER_EPOCH is ignored with a one-time warning.
std::uint64_t slots_per_epoch();

// The genesis time in microseconds from the first source that gives it: config/genesis.json
// in the working directory ("block"."timestamp" in microseconds, else "genesis_time" in
// seconds), else GENESIS_TIME_UNIX (seconds), else the compiled-in network's genesis_time.
// Read afresh at every call.
std::optional<std::uint64_t> genesis_time_us();
// The same choice over given sources (file text, the variable's text, the compiled-in time).
std::optional<std::uint64_t> genesis_time_us_from(const std::optional<std::string>& genesis_file_text,
                                                  const std::optional<std::string>& genesis_time_unix,
                                                  std::optional<std::uint64_t> compiled_in_us);

// Microseconds since the Unix epoch of the wall clock; none before the epoch.
std::optional<std::uint64_t> wall_clock_us();

// 0 while now_us <= genesis_us, else elapsed whole milliseconds divided by max(slot_ms, 1).
std::uint64_t wall_clock_slot_at(std::uint64_t genesis_us, std::uint64_t now_us, std::uint64_t slot_ms);
// The current wall-clock slot; none without a genesis time or before the epoch.
std::optional<std::uint64_t> wall_clock_slot();
// The highest slot local production may reach: 0 before genesis, else wall-clock slot + 10.
std::optional<std::uint64_t> production_wall_cap();
inline std::optional<std::uint64_t> local_production_slot_cap() { return production_wall_cap(); }

// Stores the genesis seconds that the genesis gate reads and logs both values.
void init_wall_clock_slot(std::uint64_t genesis_time_s, std::uint64_t slot_ms);
// The genesis seconds installed by init_wall_clock_slot; 0 until then.
std::uint64_t installed_genesis_seconds();
// True without an installed genesis time, else whether the wall clock reached it.
bool genesis_time_reached();

// Returns `slot`; warns once per streak when it lies more than 600 slots ahead of the
// wall-clock slot (the streak ends at the first call within the bound).
std::uint64_t check_persist_drift(std::uint64_t slot, std::string_view source);
inline std::uint64_t warn_persisted_slot_drift(std::uint64_t slot, std::string_view source) {
  return check_persist_drift(slot, source);
}

// The number in the file (surrounding white space removed, optional "+"), or none.
std::optional<std::uint64_t> read_slot_file(const std::string& path);
inline std::optional<std::uint64_t> read_persisted_slot(const std::string& path) { return read_slot_file(path); }

// "{data_dir}/consensus": the configured data_dir, else "./data/validator_{node_id}"
// ("default" without a node id).
std::string consensus_dir(const node::NodeConfig& config);

}  // namespace velta::sync
