#include "defi/bridge.hpp"

#include <mutex>

#include "crypto/blake3.hpp"
#include "defi/defi_protocol.hpp"
#include "json/writer.hpp"
#include "util/base58.hpp"
#include "util/log.hpp"
#include "util/set_once.hpp"

namespace velta::defi {
namespace bridge_detail {

std::string id_of(std::string_view key) {
  const Hash32 digest = crypto::blake3(ByteView(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()));
  return util::base58_encode(digest);
}

void write_chain(json::Writer& w, const BridgeChain& c) {
  if (c.kind != BridgeChain::Kind::Custom) {
    w.string(c.display());
    return;
  }
  w.begin_object();
  w.key("Custom");
  w.string(c.name);
  w.end_object();
}

void write_status(json::Writer& w, const BridgeStatus& s) {
  static constexpr std::string_view kNames[] = {"Pending", "Confirming", "Approved", "Completed", "Failed", "Refunded"};
  if (s.kind != BridgeStatus::Kind::Failed) {
    w.string(kNames[static_cast<int>(s.kind)]);
    return;
  }
  w.begin_object();
  w.key("Failed");
  w.string(s.reason);
  w.end_object();
}

void write_opt_u64(json::Writer& w, const std::optional<std::uint64_t>& v) {
  if (v) {
    w.u64(*v);
  } else {
    w.null();
  }
}

util::SetOnce<std::shared_ptr<BridgeService>>& bridge_slot() {
  static util::SetOnce<std::shared_ptr<BridgeService>> slot{"GLOBAL_BRIDGE"};
  return slot;
}

const BridgeTokenConfig* token_of(const BridgeConfig& config, const std::string& symbol) {
  for (const auto& t : config.tokens) {
    if (t.symbol == symbol) return &t;
  }
  return nullptr;
}

// Both bounds are inclusive.
std::optional<BridgeError> out_of_bounds(const BridgeTokenConfig& tc, u128 amount) {
  if (amount < tc.min_amount) {
    return bridge_error(BridgeErrorKind::AmountBelowMinimum, u128_to_string(amount), u128_to_string(tc.min_amount));
  }
  if (amount > tc.max_amount) {
    return bridge_error(BridgeErrorKind::AmountAboveMaximum, u128_to_string(amount), u128_to_string(tc.max_amount));
  }
  return std::nullopt;
}

}  // namespace bridge_detail

std::string BridgeChain::display() const {
  switch (kind) {
    case Kind::Ethereum: return "Ethereum";
    case Kind::Avalanche: return "Avalanche";
    case Kind::BSC: return "BSC";
    case Kind::Polygon: return "Polygon";
    case Kind::Arbitrum: return "Arbitrum";
    case Kind::Custom: break;
  }
  return name;
}

BridgeConfig BridgeConfig::default_config() {
  BridgeConfig c;
  c.required_confirmations = {{BridgeChain{BridgeChain::Kind::Ethereum, {}}, 12},
                              {BridgeChain{BridgeChain::Kind::Avalanche, {}}, 32},
                              {BridgeChain{BridgeChain::Kind::BSC, {}}, 15},
                              {BridgeChain{BridgeChain::Kind::Polygon, {}}, 128}};
  return c;
}

BridgeError bridge_error(BridgeErrorKind kind, std::string_view a, std::string_view b) {
  const std::string x(a), y(b);
  switch (kind) {
    case BridgeErrorKind::Disabled: return {kind, "Bridge is disabled"};
    case BridgeErrorKind::UnsupportedToken: return {kind, "Unsupported token: " + x};
    case BridgeErrorKind::UnsupportedChain: return {kind, "Unsupported chain: " + x};
    case BridgeErrorKind::DepositNotFound: return {kind, "Deposit not found: " + x};
    case BridgeErrorKind::WithdrawalNotFound: return {kind, "Withdrawal not found: " + x};
    case BridgeErrorKind::UnauthorizedRelayer: return {kind, "Unauthorized relayer: " + x};
    case BridgeErrorKind::DuplicateAttestation: return {kind, "Duplicate attestation"};
    case BridgeErrorKind::DuplicateSourceTransaction: return {kind, "Duplicate source transaction: " + x};
    case BridgeErrorKind::InvalidRelaySignature: return {kind, "Invalid relay attestation signature"};
    case BridgeErrorKind::PersistenceFailed: return {kind, "Bridge persistence failed: " + x};
    case BridgeErrorKind::AmountBelowMinimum: return {kind, "Amount " + x + " below minimum " + y};
    case BridgeErrorKind::AmountAboveMaximum: return {kind, "Amount " + x + " above maximum " + y};
    case BridgeErrorKind::InsufficientBalance: return {kind, "Insufficient bridge balance"};
    case BridgeErrorKind::ArithmeticOverflow: return {kind, "Arithmetic overflow in bridge " + x};
  }
  return {kind, {}};
}

std::string bridge_deposit_json(const BridgeDeposit& d) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("deposit_id"); w.string(d.deposit_id);
  w.key("source_chain"); bridge_detail::write_chain(w, d.source_chain);
  w.key("source_tx_hash"); w.string(d.source_tx_hash);
  w.key("source_address"); w.string(d.source_address);
  w.key("velta_recipient"); w.string(d.velta_recipient);
  w.key("token"); w.string(d.token);
  w.key("amount"); w.u128(d.amount);
  w.key("status"); bridge_detail::write_status(w, d.status);
  w.key("created_at"); w.u64(d.created_at);
  w.key("confirmed_at"); bridge_detail::write_opt_u64(w, d.confirmed_at);
  w.key("confirmations"); w.u64(d.confirmations);
  w.key("required_confirmations"); w.u64(d.required_confirmations);
  w.end_object();
  return out;
}

std::string bridge_withdrawal_json(const BridgeWithdrawal& x) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("withdrawal_id"); w.string(x.withdrawal_id);
  w.key("dest_chain"); bridge_detail::write_chain(w, x.dest_chain);
  w.key("dest_address"); w.string(x.dest_address);
  w.key("velta_sender"); w.string(x.velta_sender);
  w.key("token"); w.string(x.token);
  w.key("amount"); w.u128(x.amount);
  w.key("velta_tx_hash"); w.string(x.velta_tx_hash);
  w.key("dest_tx_hash");
  if (x.dest_tx_hash) { w.string(*x.dest_tx_hash); } else { w.null(); }
  w.key("status"); bridge_detail::write_status(w, x.status);
  w.key("created_at"); w.u64(x.created_at);
  w.key("completed_at"); bridge_detail::write_opt_u64(w, x.completed_at);
  w.key("fee"); w.u128(x.fee);
  w.end_object();
  return out;
}

BridgeService::BridgeService(BridgeConfig config) : config_(std::move(config)) {}

Result<BridgeDeposit, BridgeError> BridgeService::bridge_deposit(const BridgeChain& source_chain,
                                                                 std::string source_tx_hash,
                                                                 std::string source_address,
                                                                 std::string velta_recipient, std::string token,
                                                                 u128 amount) {
  std::shared_lock config(config_mutex_);
  if (!config_.enabled) return Err(bridge_error(BridgeErrorKind::Disabled));
  const BridgeTokenConfig* tc = bridge_detail::token_of(config_, token);
  if (!tc || !tc->enabled) return Err(bridge_error(BridgeErrorKind::UnsupportedToken, token));
  if (auto refused = bridge_detail::out_of_bounds(*tc, amount)) return Err(std::move(*refused));
  {
    std::shared_lock deposits(deposits_mutex_);
    for (const auto& [id, d] : deposits_) {
      if (d.source_chain == source_chain && d.source_tx_hash == source_tx_hash) {
        return Err(bridge_error(BridgeErrorKind::DuplicateSourceTransaction, source_tx_hash));
      }
    }
  }
  const auto found = config_.required_confirmations.find(source_chain);
  BridgeDeposit d;
  d.deposit_id = bridge_detail::id_of("deposit:" + source_chain.display() + ":" + source_tx_hash);
  d.source_chain = source_chain;
  d.source_tx_hash = std::move(source_tx_hash);
  d.source_address = std::move(source_address);
  d.velta_recipient = std::move(velta_recipient);
  d.token = std::move(token);
  d.amount = amount;
  d.created_at = defi_now();
  d.required_confirmations = found == config_.required_confirmations.end() ? 32 : found->second;
  {
    std::unique_lock deposits(deposits_mutex_);
    deposits_[d.deposit_id] = d;
  }
  VLOG_INFO(kBridgeLogTarget, "🌉 Bridge deposit initiated: {} ({} {} from {})", d.deposit_id.substr(0, 12),
            u128_to_string(amount), d.token, d.source_chain.display());
  return d;
}

Result<BridgeWithdrawal, BridgeError> BridgeService::bridge_withdraw(const BridgeChain& dest_chain,
                                                                     std::string dest_address,
                                                                     std::string velta_sender, std::string token,
                                                                     u128 amount, std::string velta_tx_hash) {
  std::shared_lock config(config_mutex_);
  if (!config_.enabled) return Err(bridge_error(BridgeErrorKind::Disabled));
  const BridgeTokenConfig* tc = bridge_detail::token_of(config_, token);
  if (!tc) return Err(bridge_error(BridgeErrorKind::UnsupportedToken, token));
  if (auto refused = bridge_detail::out_of_bounds(*tc, amount)) return Err(std::move(*refused));
  const auto fee = mul_div(amount, tc->withdrawal_fee_bps, 10'000);
  if (!fee) return Err(bridge_error(BridgeErrorKind::ArithmeticOverflow, "withdrawal fee calculation"));
  if (*fee > amount) return Err(bridge_error(BridgeErrorKind::ArithmeticOverflow, "withdrawal fee exceeds amount"));
  BridgeWithdrawal w;
  w.created_at = defi_now();
  w.withdrawal_id = bridge_detail::id_of("withdrawal:" + dest_chain.display() + ":" + velta_tx_hash + ":" +
                                         std::to_string(w.created_at));
  w.dest_chain = dest_chain;
  w.dest_address = std::move(dest_address);
  w.velta_sender = std::move(velta_sender);
  w.token = std::move(token);
  w.amount = amount;
  w.velta_tx_hash = std::move(velta_tx_hash);
  w.fee = *fee;
  {
    std::unique_lock withdrawals(withdrawals_mutex_);
    withdrawals_[w.withdrawal_id] = w;
  }
  VLOG_INFO(kBridgeLogTarget, "🌉 Bridge withdrawal initiated: {} ({} to {})", w.withdrawal_id.substr(0, 12),
            u128_to_string(amount), w.dest_chain.display());
  return w;
}

std::optional<BridgeDeposit> BridgeService::get_deposit(const std::string& id) const {
  std::shared_lock lock(deposits_mutex_);
  const auto it = deposits_.find(id);
  if (it == deposits_.end()) return std::nullopt;
  return it->second;
}

std::optional<BridgeWithdrawal> BridgeService::get_withdrawal(const std::string& id) const {
  std::shared_lock lock(withdrawals_mutex_);
  const auto it = withdrawals_.find(id);
  if (it == withdrawals_.end()) return std::nullopt;
  return it->second;
}

bool BridgeService::enabled() const {
  std::shared_lock lock(config_mutex_);
  return config_.enabled;
}
std::size_t BridgeService::deposit_count() const {
  std::shared_lock lock(deposits_mutex_);
  return deposits_.size();
}
std::size_t BridgeService::withdrawal_count() const {
  std::shared_lock lock(withdrawals_mutex_);
  return withdrawals_.size();
}
std::map<std::string, u128> BridgeService::locked_balances() const {
  std::shared_lock lock(balances_mutex_);
  return balances_;
}

void register_global_bridge(std::shared_ptr<BridgeService> bridge) { bridge_detail::bridge_slot().set(std::move(bridge)); }
std::shared_ptr<BridgeService> global_bridge() {
  const auto* slot = bridge_detail::bridge_slot().get();
  return slot ? *slot : nullptr;
}

}  // namespace velta::defi
