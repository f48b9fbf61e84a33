#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <limits>

#include "crypto/ed25519.hpp"
#include "enterprise/services.hpp"
#include "enterprise/state.hpp"
#include "util/base58.hpp"
#include "util/hex.hpp"

namespace velta::enterprise {
namespace {

constexpr std::string_view kCustodyB58Alphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
// Base58 of 32 bytes needs at most 44 characters, of 64 bytes at most 88; a longer text of
// valid characters cannot have the right length and is not decoded (decoding is quadratic).
constexpr std::size_t kMaxKeyB58 = 44;
constexpr std::size_t kMaxSignatureB58 = 88;

std::uint64_t custody_deadline(const SigningSession& s) {
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  return s.created_at > max - s.ttl_seconds ? max : s.created_at + s.ttl_seconds;
}

// The alphabet check of a base58 text: the decoder's description of the first bad byte.
std::optional<std::string> custody_b58_fault(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) return fmt::format("provided string contained non-ascii character starting at byte {}", i);
    if (kCustodyB58Alphabet.find(static_cast<char>(c)) == std::string_view::npos) {
      return fmt::format("provided string contained invalid character '{}' at byte {}", static_cast<char>(c), i);
    }
  }
  return std::nullopt;
}

// Bytes of a valid base58 text, or nothing when it is too long to be `max_text` characters
// of the wanted length.
std::optional<Bytes> custody_b58_bytes(std::string_view text, std::size_t max_text) {
  if (text.size() > max_text) return std::nullopt;
  auto decoded = util::base58_decode(text, max_text);
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

std::optional<std::string> custody_hex_fault(std::string_view text) {
  if (text.size() % 2 != 0) return std::string("Odd number of digits");
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!std::isxdigit(static_cast<unsigned char>(text[i]))) {
      return fmt::format("Invalid character '{}' at position {}", text[i], i);
    }
  }
  return std::nullopt;
}

std::uint32_t custody_utc_hour(std::uint64_t now) { return static_cast<std::uint32_t>((now / 3600) % 24); }
// 0 Monday .. 6 Sunday; 1970-01-01 was a Thursday.
std::uint32_t custody_utc_weekday(std::uint64_t now) { return static_cast<std::uint32_t>((now / 86'400 + 3) % 7); }

bool custody_session_matches(const SigningSession& s, const std::string& from, const std::string& to, u128 amount,
                             std::uint32_t required, std::uint64_t now) {
  if (s.account_address != from || s.to_address != to || s.amount_tessel != amount) return false;
  if (s.status != SigningSessionStatus::Approved) return false;
  if (now != 0 && now > custody_deadline(s)) return false;
  return s.approvals.size() >= required;
}

}  // namespace

std::optional<SigningPolicy> get_signing_policy(const std::string& address) {
  return enterprise_maps().signing_policies.get(address);
}

void upsert_signing_policy(SigningPolicy policy) {
  enterprise_maps().signing_policies.insert_or_assign(policy.account_address, policy);
  if (auto db = writable_enterprise_db()) persist_signing_policy(*db, policy);
}

std::vector<PolicyViolation> check_signing_policy(const std::string& from, const std::string& to, u128 amount) {
  auto& maps = enterprise_maps();
  auto policy = maps.signing_policies.get(from);
  if (!policy || !policy->active) return {};
  const std::uint64_t now = now_unix_secs();
  std::vector<PolicyViolation> out;
  // The account's tally entry stays under its shard's write lock from the window test to the
  // record, so two concurrent transfers of one account cannot both fit one window.
  maps.window_usage.upsert(
      from, [&] { return WindowTally{0, now}; },
      [&](WindowTally& tally) {
        const bool fresh = tally.used == 0 && tally.window_start == now;
        const bool over = now - tally.window_start > policy->window_seconds;
        if (policy->max_amount_per_tx != 0 && amount > policy->max_amount_per_tx) {
          out.push_back({"max_amount_per_tx", fmt::format("Amount {} exceeds per-tx limit {}", u128_to_string(amount),
                                                          u128_to_string(policy->max_amount_per_tx))});
        }
        if (policy->max_amount_per_window != 0) {
          const u128 used = over ? 0 : tally.used;
          // An overflowing sum is over any limit.
          const bool overflow = used > kU128Max - amount;
          if (overflow || used + amount > policy->max_amount_per_window) {
            out.push_back({"max_amount_per_window",
                           fmt::format("Window usage {} + {} exceeds window limit {}", u128_to_string(used),
                                       u128_to_string(amount), u128_to_string(policy->max_amount_per_window))});
          }
        }
        if (!policy->destination_whitelist.empty() &&
            std::find(policy->destination_whitelist.begin(), policy->destination_whitelist.end(), to) ==
                policy->destination_whitelist.end()) {
          out.push_back({"destination_whitelist", fmt::format("Destination {} not in whitelist", to)});
        }
        if (policy->required_approvals != 0) {
          bool found = false;
          maps.signing_sessions.for_each([&](const std::string&, const SigningSession& s) {
            if (!found && custody_session_matches(s, from, to, amount, policy->required_approvals, now)) found = true;
          });
          if (!found) {
            out.push_back({"required_approvals",
                           fmt::format("No approved signing session with >= {} co-signer approvals for this exact "
                                       "transfer (from={}, to={}, amount={})",
                                       policy->required_approvals, from, to, u128_to_string(amount))});
          }
        }
        if (policy->allowed_hours) {
          const auto& hours = *policy->allowed_hours;
          const std::uint32_t hour = custody_utc_hour(now);
          const std::uint32_t day = custody_utc_weekday(now);
          if (!hours.days_of_week.empty() &&
              std::find(hours.days_of_week.begin(), hours.days_of_week.end(), day) == hours.days_of_week.end()) {
            out.push_back({"allowed_hours.days_of_week", fmt::format("Signing not allowed on day {}", day)});
          }
          const std::uint32_t f = hours.from_hour;
          const std::uint32_t t = hours.to_hour;
          const bool inside = f <= t ? (hour >= f && hour < t) : (hour >= f || hour < t);
          if (!inside) {
            out.push_back(
                {"allowed_hours", fmt::format("Current hour {} outside allowed window {}-{}", hour, f, t)});
          }
        }
        if (!out.empty()) return;
        if (fresh || over) {
          tally.window_start = now;
          tally.used = amount;
        } else {
          tally.used = saturating_add(tally.used, amount);
        }
      });
  if (!out.empty()) {
    // A refused first transfer leaves no tally behind.
    maps.window_usage.erase_if(from, [&](const WindowTally& t) { return t.used == 0 && t.window_start == now; });
  }
  return out;
}

SigningSession create_signing_session(const std::string& account_address, const std::string& to_address,
                                      std::uint32_t required_approvals, u128 amount, std::uint64_t ttl_seconds) {
  const std::uint64_t n = enterprise_maps().session_counter.fetch_add(1);
  SigningSession s;
  s.session_id = fmt::format("session_{}", n);
  s.account_address = account_address;
  s.to_address = to_address;
  s.amount_tessel = amount;
  s.created_at = now_unix_secs();
  s.ttl_seconds = ttl_seconds;
  s.required_approvals = required_approvals;
  s.status = SigningSessionStatus::Pending;
  enterprise_maps().signing_sessions.insert_or_assign(s.session_id, s);
  if (auto db = writable_enterprise_db()) persist_signing_session(*db, s);
  return s;
}

std::optional<SigningSession> get_signing_session(const std::string& session_id) {
  return enterprise_maps().signing_sessions.get(session_id);
}

Result<SigningSession> approve_signing_session(const std::string& session_id, const std::string& approver,
                                               const std::string& signature) {
  std::optional<std::string> refusal;
  SigningSession updated;
  const std::uint64_t now = now_unix_secs();
  const bool found = enterprise_maps().signing_sessions.update(session_id, [&](SigningSession& s) {
    if (now != 0 && now > custody_deadline(s)) {
      s.status = SigningSessionStatus::Expired;
      refusal = "Session expired";
      return;
    }
    if (s.status != SigningSessionStatus::Pending) {
      refusal = fmt::format("Session status is {}, expected Pending", session_status_name(s.status));
      return;
    }
    if (std::find(s.approvals.begin(), s.approvals.end(), approver) != s.approvals.end()) {
      refusal = "Already approved by this address";
      return;
    }
    if (auto fault = custody_b58_fault(approver)) {
      refusal = fmt::format("bad approver pubkey b58: {}", *fault);
      return;
    }
    std::optional<Bytes> sig_bytes;
    bool sig_too_long = false;
    if (!custody_b58_fault(signature)) {
      sig_bytes = custody_b58_bytes(signature, kMaxSignatureB58);
      sig_too_long = !sig_bytes;
    } else if (auto hex_fault = custody_hex_fault(signature)) {
      refusal = fmt::format("bad signature (neither b58 nor hex): {}", *hex_fault);
      return;
    } else {
      auto decoded = util::hex_decode(signature);
      if (decoded) sig_bytes = std::move(*decoded);
    }
    const std::optional<Bytes> key = custody_b58_bytes(approver, kMaxKeyB58);
    if (!key || key->size() != 32) {
      refusal = fmt::format("invalid approver pubkey bytes: key must be 32 bytes, got {}",
                            key ? std::to_string(key->size()) : std::string("more"));
      return;
    }
    if (!crypto::ed25519_is_valid_point(*key)) {
      refusal = "invalid approver pubkey bytes: not a valid Ed25519 point";
      return;
    }
    if (sig_too_long || !sig_bytes || sig_bytes->size() != 64) {
      refusal = fmt::format("invalid signature bytes: signature must be 64 bytes, got {}",
                            sig_bytes ? std::to_string(sig_bytes->size()) : std::string("more"));
      return;
    }
    if ((*sig_bytes)[63] & 0xE0) {
      refusal = "invalid signature bytes: the scalar's top three bits are set";
      return;
    }
    const std::string message = "custody-session-approve:" + session_id;
    const ByteView msg(reinterpret_cast<const std::uint8_t*>(message.data()), message.size());
    if (!crypto::ed25519_verify(*key, msg, *sig_bytes)) {
      refusal = "signature does not verify against approver pubkey";
      return;
    }
    s.approvals.push_back(approver);
    if (s.approvals.size() >= s.required_approvals) s.status = SigningSessionStatus::Approved;
    updated = s;
    // Written under the shard's write lock, so approvals of one session are stored in order.
    if (auto db = writable_enterprise_db()) persist_signing_session(*db, updated);
  });
  if (!found) return Err(fmt::format("Session {} not found", session_id));
  if (refusal) return Err(std::move(*refusal));
  return updated;
}

}  // namespace velta::enterprise
