#pragma once
// Records of the transaction fabric: its settings, its six lanes, the status of a
// transaction in it, the accounts a transaction touches, and one admitted entry.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "transaction/transaction.hpp"
#include "util/bytes.hpp"
#include "util/result.hpp"

namespace velta::tx_fabric {

struct FabricConfig {
  std::uint64_t max_pending_non_system = 900;
  std::uint64_t max_pending_system = 128;
  std::uint64_t microbatch_count = 8;
  std::uint64_t per_sender_cap = 100'000;
  std::uint64_t min_fee = 5'000;
  double surcharge_per_contention = 0.001;
  std::uint32_t soft_contention_limit = 50'000;
  std::uint32_t hard_contention_limit = 500'000;
  std::uint8_t relay_enabled = 1;
};

inline constexpr std::uint64_t kMaxPendingNonSystemBound = 200'000;
inline constexpr std::uint64_t kMaxPendingSystemBound = 50'000;

enum class FabricLane : std::uint8_t { System = 0, Validator = 1, Governance = 2, Contract = 3, Payment = 4, Bulk = 5 };
inline constexpr std::size_t kLaneCount = 6;

struct LaneProfile {
  std::string_view name;          // display text
  std::string_view metric;        // admission counter name of the metrics route
  std::size_t capacity;
  bool system_claims;             // uses the system claim table
  std::uint64_t ttl_slots;
  double drain_fraction;
};
inline constexpr std::array<LaneProfile, kLaneCount> kLaneProfiles = {{
    {"System", "lane_system", 100'000, true, 1'500, 0.10},
    {"Validator", "lane_validator", 100'000, false, 3'000, 0.10},
    {"Governance", "lane_governance", 50'000, false, 6'000, 0.05},
    {"Contract", "lane_contract", 500'000, false, 1'500, 0.30},
    {"Payment", "lane_payment", 800'000, false, 1'500, 0.40},
    {"Bulk", "lane_bulk", 300'000, false, 750, 0.15},
}};

inline const LaneProfile& lane_profile(FabricLane lane) { return kLaneProfiles[static_cast<std::size_t>(lane)]; }
inline std::string_view lane_name(FabricLane lane) { return lane_profile(lane).name; }

enum class TxStatusKind : std::uint8_t {
  Pending,
  Relayed,
  Scheduled,
  Executed,
  Confirmed,
  Finalized,
  Expired,
  Rejected,
};

struct TxStatus {
  TxStatusKind kind = TxStatusKind::Pending;
  std::string reason;  // Rejected only

  static TxStatus rejected(std::string why) { return {TxStatusKind::Rejected, std::move(why)}; }
  bool terminal() const {
    return kind == TxStatusKind::Finalized || kind == TxStatusKind::Expired || kind == TxStatusKind::Rejected;
  }
  bool operator==(const TxStatus&) const = default;
};

// The accounts a transaction reads and writes. `reads` and `writes` are sorted and
// without repeats; `touched` holds the kv_access_list keys.
struct AccountAccess {
  std::vector<std::string> reads;
  std::vector<std::string> writes;
  std::vector<std::string> touched;
  Hash32 write_digest{};  // BLAKE3 over the sorted writes
  std::uint32_t conflict_count = 0;
};

// reads: read_set; writes: write_set and `from`; `to` written by Transfer and EvmTransfer,
// read otherwise; each kv_access_list key written when writable, read otherwise.
AccountAccess build_account_access(const transaction::Transaction& tx);

struct FabricEntry {
  AccountAccess access;
  transaction::Transaction tx;
  TxStatus status;
  double score = 0.0;
  std::uint64_t admitted_at = 0;    // Unix seconds
  std::uint64_t admitted_slot = 0;
  std::uint64_t seq = 0;
  std::uint8_t priority_class = 0;
  FabricLane lane = FabricLane::Payment;
};

struct AdmittedTx {
  std::string tx_hash;
  double score = 0.0;
  FabricLane lane = FabricLane::Payment;
};

// Why admission refused a transaction: the kind callers branch on, and the text clients see.
struct AdmissionError {
  enum class Kind {
    Rejected,      // the transaction itself is refused
    Duplicate,     // already known to the fabric
    Overloaded,    // no room or a fee too low for the current load: retry later
    IntakeClosed,  // admission has stopped (shutdown)
  };
  Kind kind = Kind::Rejected;
  std::string text;

  static AdmissionError rejected(std::string text) { return {Kind::Rejected, std::move(text)}; }
  static AdmissionError duplicate(std::string text) { return {Kind::Duplicate, std::move(text)}; }
  static AdmissionError overloaded(std::string text) { return {Kind::Overloaded, std::move(text)}; }
};

template <class T>
using AdmissionResult = Result<T, AdmissionError>;

// Lane, priority class and base score of a transaction (origin decides first).
struct LanePlacement {
  FabricLane lane;
  std::uint8_t priority_class;
  double base_score;
};
LanePlacement lane_placement(const transaction::Transaction& tx);
// base + (2 * priority_fee + fee) / max(compute_units, 1).
double fabric_score(const transaction::Transaction& tx, double base_score);
// Vote, RegisterValidator and ValidatorExit whose origin is not Synthetic.
bool is_system_transaction(const transaction::Transaction& tx);
// Claim expiry of a transaction offered at `anchor`: min(anchor + 300, last_valid_slot, or
// anchor + 256 when last_valid_slot is 0), saturating.
std::uint64_t claim_expiry_slot(const transaction::Transaction& tx, std::uint64_t anchor);

}  // namespace velta::tx_fabric
