#pragma once
// Small guards the proposal import, the vote paths, block intake and the health report share:
// the deep catch-up test, the age of the blocks-behind counter, the 32-byte key decoding, the
// two disabled vote switches, and the consensus safety switches with two network overrides.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace boost::asio::ip {
class tcp;
template <typename InternetProtocol>
class basic_endpoint;
}  // namespace boost::asio::ip

#include "util/env.hpp"

namespace velta::vornic {

inline constexpr std::uint64_t kDeepCatchUpBlocksBehind = 500;

// Catch-up owns the live slots and the published blocks-behind counter is above 500.
bool deep_catch_up_active();
inline bool catch_up_owns_live_votes() { return deep_catch_up_active(); }
// Seconds since the blocks-behind counter was last updated; the largest value before the
// first update, 0 when the clock reads before the update.
std::uint64_t blocks_behind_age_secs();
// The same for an update time and a current time (both Unix seconds; 0: never updated).
std::uint64_t blocks_behind_age_at(std::uint64_t updated_secs, std::uint64_t now_secs);

// Base58 (Bitcoin alphabet) that decodes to exactly 32 bytes; nothing otherwise.
std::optional<std::array<std::uint8_t, 32>> decode_base58_key32(std::string_view text);
inline std::optional<std::array<std::uint8_t, 32>> parse_validator_id(std::string_view text) {
  return decode_base58_key32(text);
}

// The two ways of moving an own vote to another block of the same slot are disabled.
std::string legacy_blocking_certificate_switch_refusal();
std::string legacy_sibling_switch_refusal();

// The grammar of every consensus safety switch: trimmed "1", or "on" / "yes" / "true" in any case.
inline bool consensus_safety_switch(const char* name) { return util::env_flag_enabled_or_on(name); }
// ALLOW_TOFU_PIN_ROTATION: trimmed "1", or "true" / "yes" in any case ("on" does not count).
inline bool tofu_pin_rotation_allowed() { return util::env_flag_enabled("ALLOW_TOFU_PIN_ROTATION"); }
// The listen address with its IP replaced by VELTA_NET_BIND_IP when that holds a bare IP
// address (trimmed); unchanged otherwise.
boost::asio::ip::basic_endpoint<boost::asio::ip::tcp> apply_net_bind_ip(
    const boost::asio::ip::basic_endpoint<boost::asio::ip::tcp>& address);

}  // namespace velta::vornic
