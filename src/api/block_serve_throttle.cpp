#include "api/block_serve_throttle.hpp"

#include <mutex>
#include <unordered_map>

#include <boost/asio/ip/address.hpp>

#include "api/slot_route.hpp"
#include "util/log.hpp"

namespace velta::api {
namespace {

struct BlockServeTable {
  std::mutex mutex;
  std::unordered_map<std::string, std::uint32_t> in_use;
};

BlockServeTable& BLOCK_SERVE_PERMITS() {
  static BlockServeTable table;
  return table;
}

// The normalized text of a throttled address; nothing for an exempt one.
std::optional<std::string> throttled_address(std::string_view remote_ip) {
  if (remote_ip.empty()) return std::nullopt;
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(std::string(remote_ip), ec);
  if (ec) return std::string(remote_ip);
  if (address.is_v4() && address.to_v4().to_bytes()[0] == 127) return std::nullopt;
  if (address.is_v6() && address.to_v6() == boost::asio::ip::address_v6::loopback()) return std::nullopt;
  return address.to_string();
}

}  // namespace

BlockServePermit& BlockServePermit::operator=(BlockServePermit&& other) noexcept {
  if (this != &other) {
    release();
    address_ = std::move(other.address_);
    other.address_.reset();
  }
  return *this;
}

void BlockServePermit::release() {
  if (!address_) return;
  BlockServeTable& table = BLOCK_SERVE_PERMITS();
  std::lock_guard lock(table.mutex);
  auto it = table.in_use.find(*address_);
  if (it != table.in_use.end() && --it->second == 0) table.in_use.erase(it);
  address_.reset();
}

std::optional<BlockServePermit> acquire_block_serve_permit(std::string_view remote_ip) {
  std::optional<std::string> address = throttled_address(remote_ip);
  if (!address) return BlockServePermit{};
  BlockServeTable& table = BLOCK_SERVE_PERMITS();
  {
    std::lock_guard lock(table.mutex);
    std::uint32_t& count = table.in_use[*address];
    if (count < MAX_BLOCK_SERVE_PER_IP) {
      ++count;
      return BlockServePermit{std::move(*address)};
    }
  }
  VLOG_WARN(kApiLogTarget, "🛑 [API-THROTTLE] Peer {} already has {} concurrent block-serve requests — returning 429",
            *address, MAX_BLOCK_SERVE_PER_IP);
  return std::nullopt;
}

http::Response block_serve_throttled_reply() {
  return http::Response::json(R"({"error":"too_many_concurrent_requests","max_per_ip":2})", 429);
}

std::size_t block_serve_tracked_addresses() {
  BlockServeTable& table = BLOCK_SERVE_PERMITS();
  std::lock_guard lock(table.mutex);
  return table.in_use.size();
}

}  // namespace velta::api
