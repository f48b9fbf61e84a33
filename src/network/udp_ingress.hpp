#pragma once
// Per-address admission of UDP gossip datagrams, before anything is decoded: at most 500
// datagrams per source IP per wall-clock second (a calendar second, not a sliding window),
// at most 100,000 tracked addresses. The port plays no part; an IPv4 address and its
// IPv4-mapped IPv6 form are different sources.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>

#include <boost/asio/ip/address.hpp>

#include "util/sharded_map.hpp"

namespace velta::network {

inline constexpr std::size_t MAX_UDP_INGRESS_IPS = 100'000;
inline constexpr std::uint64_t kUdpIngressPerSecond = 500;
inline constexpr std::uint64_t kUdpIngressPruneAgeSecs = 120;

struct IngressWindow {
  std::uint64_t window_second = 0;  // whole UNIX seconds: the second the count started in
  std::uint64_t count = 0;          // datagrams in that second, refused ones included
};

class UdpIngressMap {
 public:
  explicit UdpIngressMap(std::size_t shards = 64) : map_(shards) {}

  // Whether one datagram from `ip` arriving at `now_second` may be processed. A new address
  // is refused (with a warning) while the map holds MAX_UDP_INGRESS_IPS entries.
  bool allow(const boost::asio::ip::address& ip, std::uint64_t now_second);

  // Removes every entry whose window lies kUdpIngressPruneAgeSecs or more behind
  // `now_second` (a window in the future counts as age 0).
  void prune(std::uint64_t now_second);

  // Kept beside the shards so that a datagram from an unknown address costs no count over
  // every shard; inserts and removals happen under the shard locks and adjust it there.
  std::size_t size() const noexcept { return entries_.load(std::memory_order_relaxed); }
  std::optional<IngressWindow> window(const boost::asio::ip::address& ip) const { return map_.get(ip); }

 private:
  util::ShardedMap<boost::asio::ip::address, IngressWindow> map_;
  std::atomic<std::size_t> entries_{0};
};

// The process-wide map, created empty on first use.
UdpIngressMap& UDP_INGRESS_MAP();

// UDP_INGRESS_MAP().allow at the wall clock's second (0 before the epoch).
bool allow_udp_ingress(const boost::asio::ip::address& ip);
// UDP_INGRESS_MAP().prune at the wall clock's second; removes nothing when the clock reads
// before the epoch.
void prune_udp_ingress_map();

}  // namespace velta::network
