#pragma once
// The devnet faucet's in-memory state: the drip settings, the per-address cooldown and
// 24-hour window, the cap on everything ever handed out, and the two process-wide cells
// (the state and the treasury key pair) through which the routes reach it. Nothing is
// persisted; a restart begins from zero. Time is the replaceable monotonic clock.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>

#include "crypto/secret.hpp"
#include "util/clock.hpp"
#include "util/set_once.hpp"
#include "util/u128.hpp"

namespace velta::faucet {



// 100,000 whole coins of 10^9 tessel.
inline constexpr u128 FAUCET_MAX_TOTAL_SUPPLY = 100'000'000'000'000;
inline constexpr std::uint64_t kTesselPerCoin = 1'000'000'000;
inline constexpr std::uint64_t kWindowSecs = 86'400;
// Above this many records, those whose window has run out and whose cooldown has passed go.
inline constexpr std::size_t kRecordsBound = 100'000;

// The settings start-up passes.
inline constexpr u128 kDefaultDripAmount = 100'000'000'000;
inline constexpr std::uint64_t kDefaultCooldownSecs = 60;
inline constexpr std::uint32_t kDefaultDailyLimit = 10;

namespace error {
struct Disabled {};
struct RateLimited {
  std::uint64_t seconds = 0;
};
struct DailyLimitExceeded {
  std::uint32_t limit = 0;
};
struct MaxSupplyReached {
  u128 whole_coins = 0;
};
struct InvalidAddress {
  std::string text;
};
struct InsufficientBalance {};
struct TransactionFailed {
  std::string text;
};
}  // namespace error

using FaucetError = std::variant<error::Disabled, error::RateLimited, error::DailyLimitExceeded,
                                 error::MaxSupplyReached, error::InvalidAddress, error::InsufficientBalance,
                                 error::TransactionFailed>;

// The refusal's message, numbers in plain decimal.
std::string faucet_error_text(const FaucetError& error);

struct FaucetAddressRecord {
  util::MonotonicClock::time_point last_request;
  util::MonotonicClock::time_point window_start;
  std::uint32_t requests_in_window = 0;
};

struct FaucetStats {
  bool enabled = false;
  u128 drip_amount = 0;
  std::uint64_t cooldown_secs = 0;
  std::uint32_t daily_limit = 0;
  std::uint64_t active_addresses = 0;
  std::uint32_t total_requests_today = 0;
  u128 total_dispensed_tessel = 0;
  u128 remaining_tessel = 0;
  u128 max_total_supply_tessel = 0;
};

class FaucetState {
 public:
  FaucetState(u128 drip_amount, std::uint64_t cooldown_secs, std::uint32_t daily_limit, bool enabled);

  const u128 drip_amount;
  const std::uint64_t cooldown_secs;
  const std::uint32_t daily_limit;
  const bool enabled;

  // Whether a request for `address` may be served now; when it may, it is recorded.
  std::optional<FaucetError> check_and_record(const std::string& address);
  // Adds to the total dispensed, saturating.
  void add_dispensed(u128 amount);
  FaucetStats faucet_stats() const;

  // Test-only: sets the total dispensed.
  void set_total_dispensed_for_testing(u128 total);

 private:
  void prune_records_locked(util::MonotonicClock::time_point now);

  mutable std::mutex total_mutex_;
  u128 total_dispensed_ = 0;
  mutable std::mutex records_mutex_;
  std::unordered_map<std::string, FaucetAddressRecord> records_;
};

using FaucetKeypairBytes = crypto::SecretArray<64>;

// The process-wide cells, each set once.
util::SetOnce<std::shared_ptr<FaucetState>>& faucet_state_cell();
util::SetOnce<FaucetKeypairBytes>& faucet_treasury_keypair_cell();

// Builds the state, publishes it when the cell is empty, returns the new state.
std::shared_ptr<FaucetState> create_faucet_state(u128 drip_amount, std::uint64_t cooldown_secs,
                                                 std::uint32_t daily_limit, bool enabled);
// The published state, or null.
std::shared_ptr<FaucetState> faucet_state();

// Registers the treasury key pair (secret half, then public half); a second call is ignored.
void register_treasury_keypair(const FaucetKeypairBytes& keypair);
// The registered treasury key pair bytes, or null. The user-creation route signs with it too.
const FaucetKeypairBytes* faucet_treasury_keypair();

}  // namespace velta::faucet
