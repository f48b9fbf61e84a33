#include <fmt/format.h>

#include <algorithm>
#include <atomic>

#include <nlohmann/json.hpp>

#include "enterprise/services.hpp"
#include "util/log.hpp"

namespace velta::enterprise {
namespace {

constexpr std::string_view kSandboxLogTarget = "velta_blockchain::enterprise::sandbox";

// Decimal sum of two decimal texts.
std::string sandbox_decimal_add(const std::string& a, const std::string& b) {
  std::string out;
  int carry = 0;
  for (std::size_t i = 0; i < std::max(a.size(), b.size()) || carry != 0; ++i) {
    int d = carry;
    if (i < a.size()) d += a[a.size() - 1 - i] - '0';
    if (i < b.size()) d += b[b.size() - 1 - i] - '0';
    out.insert(out.begin(), static_cast<char>('0' + d % 10));
    carry = d / 10;
  }
  return out;
}

std::atomic<bool>& sandbox_flag() {
  static std::atomic<bool> flag{false};
  return flag;
}

std::atomic<std::uint64_t>& sandbox_drips() {
  static std::atomic<std::uint64_t> drips{0};
  return drips;
}

}  // namespace

bool sandbox_mode() { return sandbox_flag().load(); }
std::uint64_t sandbox_drips_used() { return sandbox_drips().load(); }
void set_sandbox_mode_for_testing(bool on) { sandbox_flag().store(on); }
void reset_sandbox_drips_for_testing() { sandbox_drips().store(0); }

Result<std::uint64_t> sandbox_faucet_drip(const std::string& address) {
  if (!sandbox_mode()) return Err(std::string("Faucet only available in sandbox mode"));
  const std::uint64_t previous = sandbox_drips().fetch_add(1);
  if (previous >= kSandboxFaucetMaxDrips) {
    sandbox_drips().fetch_sub(1);
    return Err(fmt::format("Faucet rate limit reached ({} drips this session)", kSandboxFaucetMaxDrips));
  }
  VLOG_INFO(kSandboxLogTarget, "[SANDBOX] Faucet drip: {} tessel → {} (drip #{})", kSandboxFaucetDripAmount, address,
            previous + 1);
  return kSandboxFaucetDripAmount;
}

DryRunResult sandbox_dry_run(const std::string& from, const std::string& to, std::uint64_t fee, u128 amount,
                             u128 from_balance, u128 to_balance) {
  DryRunResult out;
  out.estimated_fee_tessel = fee;
  // amount + fee beyond 2^128-1 cannot be paid from any balance.
  const bool overflow = amount > kU128Max - u128{fee};
  const u128 total = overflow ? 0 : amount + fee;
  if (overflow || from_balance < total) {
    const std::string need =
        overflow ? sandbox_decimal_add(u128_to_string(amount), std::to_string(fee)) : u128_to_string(total);
    out.error = fmt::format("Insufficient balance: have {} tessel, need {} tessel", u128_to_string(from_balance), need);
    return out;
  }
  out.success = true;
  out.state_changes.push_back({from, "balance", u128_to_string(from_balance), u128_to_string(from_balance - total)});
  out.state_changes.push_back(
      {to, "balance", u128_to_string(to_balance), u128_to_string(saturating_add(to_balance, amount))});
  return out;
}

nlohmann::json dry_run_to_json(const DryRunResult& r) {
  nlohmann::json changes = nlohmann::json::array();
  for (const auto& c : r.state_changes) {
    changes.push_back({{"account", c.account}, {"field", c.field}, {"before", c.before}, {"after", c.after}});
  }
  nlohmann::json out{{"success", r.success},
                     {"state_changes", std::move(changes)},
                     {"estimated_fee_tessel", r.estimated_fee_tessel},
                     {"compute_units_used", r.compute_units_used}};
  if (r.error) out["error"] = *r.error;
  return out;
}

}  // namespace velta::enterprise
