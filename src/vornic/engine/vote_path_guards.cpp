#include "vornic/engine/vote_path_guards.hpp"

#include <limits>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "sync/sync_status.hpp"
#include "util/base58.hpp"
#include "util/clock.hpp"

namespace velta::vornic {

bool deep_catch_up_active() {
  return sync::catch_up_owns_live_slots().load() && sync::blocks_behind() > kDeepCatchUpBlocksBehind;
}

std::uint64_t blocks_behind_age_at(std::uint64_t updated_secs, std::uint64_t now_secs) {
  if (updated_secs == 0) return std::numeric_limits<std::uint64_t>::max();
  return now_secs > updated_secs ? now_secs - updated_secs : 0;
}

std::uint64_t blocks_behind_age_secs() {
  return blocks_behind_age_at(sync::blocks_behind_updated_at_secs(), util::unix_seconds());
}

std::optional<std::array<std::uint8_t, 32>> decode_base58_key32(std::string_view text) {
  auto bytes = util::base58_decode(text);
  if (!bytes || bytes->size() != 32) return std::nullopt;
  std::array<std::uint8_t, 32> key{};
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

std::string legacy_blocking_certificate_switch_refusal() {
  return "legacy blocking-certificate vote switching is disabled because it can equivocate";
}

std::string legacy_sibling_switch_refusal() {
  return "legacy deterministic sibling vote switching is disabled because it can equivocate";
}

boost::asio::ip::tcp::endpoint apply_net_bind_ip(const boost::asio::ip::tcp::endpoint& address) {
  auto text = util::env_text("VELTA_NET_BIND_IP");
  if (!text) return address;
  boost::system::error_code ec;
  auto ip = boost::asio::ip::make_address(std::string(util::trim_white_space(*text)), ec);
  if (ec) return address;
  if (ip.is_v6()) {
    auto v6 = ip.to_v6();
    v6.scope_id(0);
    ip = v6;
  }
  return {ip, address.port()};
}

}  // namespace velta::vornic
