#include "network/udp_ingress.hpp"

#include <chrono>

#include "network/singletons.hpp"
#include "util/clock.hpp"
#include "util/log.hpp"

namespace velta::network {

bool UdpIngressMap::allow(const boost::asio::ip::address& ip, std::uint64_t now_second) {
  if (!map_.contains(ip) && size() >= MAX_UDP_INGRESS_IPS) {
    VLOG_WARN(kGossipLogTarget, "[GOSSIP] UDP ingress map full ({} IPs), dropping packet from new IP {}",
              MAX_UDP_INGRESS_IPS, ip.to_string());
    return false;
  }
  bool allowed = true;
  map_.upsert(
      ip,
      [&] {
        entries_.fetch_add(1, std::memory_order_relaxed);
        return IngressWindow{now_second, 0};
      },
      [&](IngressWindow& w) {
        if (w.window_second == now_second) {
          ++w.count;
          allowed = w.count <= kUdpIngressPerSecond;
        } else {
          w.window_second = now_second;
          w.count = 1;
        }
      });
  return allowed;
}

void UdpIngressMap::prune(std::uint64_t now_second) {
  const std::size_t removed = map_.retain([&](const boost::asio::ip::address&, const IngressWindow& w) {
    const std::uint64_t age = now_second > w.window_second ? now_second - w.window_second : 0;
    return age < kUdpIngressPruneAgeSecs;
  });
  entries_.fetch_sub(removed, std::memory_order_relaxed);
}

UdpIngressMap& UDP_INGRESS_MAP() {
  static UdpIngressMap* map = new UdpIngressMap();
  return *map;
}

bool allow_udp_ingress(const boost::asio::ip::address& ip) {
  return UDP_INGRESS_MAP().allow(ip, util::unix_seconds());
}

void prune_udp_ingress_map() {
  const auto now = util::wall_now();
  if (now.time_since_epoch() >= std::chrono::system_clock::duration::zero()) {
    UDP_INGRESS_MAP().prune(util::unix_seconds(now));
  }
  VLOG_DEBUG(kGossipLogTarget, "[GOSSIP] UDP ingress map pruned");
}

}  // namespace velta::network
