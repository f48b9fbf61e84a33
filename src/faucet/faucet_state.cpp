#include "faucet/faucet_state.hpp"

#include <chrono>

#include <fmt/format.h>

namespace velta::faucet {

namespace {

constexpr std::chrono::seconds kFaucetWindow{kWindowSecs};

// Whole seconds from `since` to `now`, the fraction dropped; 0 when `since` lies ahead.
std::uint64_t whole_seconds_between(util::MonotonicClock::time_point since, util::MonotonicClock::time_point now) {
  if (since >= now) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - since).count());
}

}  // namespace

std::string faucet_error_text(const FaucetError& error) {
  return std::visit(
      [](const auto& e) -> std::string {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, error::Disabled>) {
          return "Faucet is currently disabled";
        } else if constexpr (std::is_same_v<E, error::RateLimited>) {
          return fmt::format("Rate limited. Try again in {} seconds", e.seconds);
        } else if constexpr (std::is_same_v<E, error::DailyLimitExceeded>) {
          return fmt::format("Daily limit of {} requests exceeded", e.limit);
        } else if constexpr (std::is_same_v<E, error::MaxSupplyReached>) {
          return fmt::format("Faucet maximum supply of {} VELTA has been reached", u128_to_string(e.whole_coins));
        } else if constexpr (std::is_same_v<E, error::InvalidAddress>) {
          return "Invalid address: " + e.text;
        } else if constexpr (std::is_same_v<E, error::InsufficientBalance>) {
          return "Faucet account has insufficient balance";
        } else {
          return "Transaction failed: " + e.text;
        }
      },
      error);
}

FaucetState::FaucetState(u128 drip, std::uint64_t cooldown, std::uint32_t limit, bool on)
    : drip_amount(drip), cooldown_secs(cooldown), daily_limit(limit), enabled(on) {}

std::optional<FaucetError> FaucetState::check_and_record(const std::string& address) {
  if (!enabled) return error::Disabled{};
  u128 total = 0;
  {
    std::lock_guard lock(total_mutex_);
    total = total_dispensed_;
  }
  // An overflowing sum counts as the cap reached.
  if (total > kU128Max - drip_amount || total + drip_amount > FAUCET_MAX_TOTAL_SUPPLY) {
    return error::MaxSupplyReached{FAUCET_MAX_TOTAL_SUPPLY / kTesselPerCoin};
  }
  std::lock_guard lock(records_mutex_);
  const auto now = util::monotonic_now();
  auto it = records_.find(address);
  if (it == records_.end()) {
    if (records_.size() >= kRecordsBound) prune_records_locked(now);
    records_.emplace(address, FaucetAddressRecord{now, now, 1});
    return std::nullopt;
  }
  FaucetAddressRecord& record = it->second;
  if (now - record.window_start > kFaucetWindow) {
    record.requests_in_window = 0;
    record.window_start = now;
  }
  const std::uint64_t elapsed = whole_seconds_between(record.last_request, now);
  if (elapsed < cooldown_secs) return error::RateLimited{cooldown_secs - elapsed};
  if (record.requests_in_window < daily_limit) {
    record.last_request = now;
    ++record.requests_in_window;
    return std::nullopt;
  }
  return error::DailyLimitExceeded{daily_limit};
}

void FaucetState::prune_records_locked(util::MonotonicClock::time_point now) {
  std::erase_if(records_, [&](const auto& entry) {
    const FaucetAddressRecord& r = entry.second;
    return now - r.window_start > kFaucetWindow && whole_seconds_between(r.last_request, now) >= cooldown_secs;
  });
}

void FaucetState::add_dispensed(u128 amount) {
  std::lock_guard lock(total_mutex_);
  total_dispensed_ = saturating_add(total_dispensed_, amount);
}

void FaucetState::set_total_dispensed_for_testing(u128 total) {
  std::lock_guard lock(total_mutex_);
  total_dispensed_ = total;
}

FaucetStats FaucetState::faucet_stats() const {
  FaucetStats stats;
  std::lock_guard records_lock(records_mutex_);
  stats.active_addresses = records_.size();
  for (const auto& [address, record] : records_) stats.total_requests_today += record.requests_in_window;
  {
    std::lock_guard total_lock(total_mutex_);
    stats.total_dispensed_tessel = total_dispensed_;
  }
  stats.remaining_tessel = saturating_sub(FAUCET_MAX_TOTAL_SUPPLY, stats.total_dispensed_tessel);
  stats.max_total_supply_tessel = FAUCET_MAX_TOTAL_SUPPLY;
  stats.enabled = enabled;
  stats.drip_amount = drip_amount;
  stats.cooldown_secs = cooldown_secs;
  stats.daily_limit = daily_limit;
  return stats;
}

util::SetOnce<std::shared_ptr<FaucetState>>& faucet_state_cell() {
  static util::SetOnce<std::shared_ptr<FaucetState>> cell{"FAUCET_STATE"};
  return cell;
}

util::SetOnce<FaucetKeypairBytes>& faucet_treasury_keypair_cell() {
  static util::SetOnce<FaucetKeypairBytes> cell{"FAUCET_TREASURY_KEYPAIR"};
  return cell;
}

std::shared_ptr<FaucetState> create_faucet_state(u128 drip_amount, std::uint64_t cooldown_secs,
                                                 std::uint32_t daily_limit, bool enabled) {
  auto state = std::make_shared<FaucetState>(drip_amount, cooldown_secs, daily_limit, enabled);
  if (!faucet_state_cell().is_set()) faucet_state_cell().set(state);
  return state;
}

std::shared_ptr<FaucetState> faucet_state() {
  const auto* held = faucet_state_cell().get();
  return held ? *held : nullptr;
}

void register_treasury_keypair(const FaucetKeypairBytes& keypair) {
  if (!faucet_treasury_keypair_cell().is_set()) faucet_treasury_keypair_cell().set(keypair);
}

const FaucetKeypairBytes* faucet_treasury_keypair() { return faucet_treasury_keypair_cell().get(); }

}  // namespace velta::faucet
