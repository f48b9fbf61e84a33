#include "network/udp_send.hpp"

#include <boost/asio/this_coro.hpp>

#include "network/gossip_network.hpp"
#include "network/gossip_socket.hpp"
#include "network/udp_frame.hpp"
#include "network/udp_socket.hpp"
#include "runtime/timer.hpp"
#include "util/log.hpp"

namespace velta::network {

runtime::Task<Result<void, GossipError>> send_udp_datagram(Bytes datagram, std::string peer_id, SocketAddr addr,
                                                           std::shared_ptr<UdpSocket> socket) {
  const std::size_t length = datagram.size();
  const std::string where = addr.to_string();
  if (length > kMaxUdpDatagramBytes) {
    VLOG_DEBUG(kNetworkLogTarget, "[UDP SIZE GUARD] Payload too large for UDP ({} bytes > {} limit), skipping send to {}@{}",
               length, kMaxUdpDatagramBytes, peer_id, where);
    co_return Err(GossipError::send_failed(std::move(peer_id), fmt::format("Payload too large for UDP: {} bytes", length)));
  }
  auto sending = socket->send_to(std::move(datagram), addr);
  auto sent = co_await runtime::with_timeout(std::move(sending), kUdpSendTimeout);
  if (!sent) {
    VLOG_WARN(kNetworkLogTarget, "UDP send to {}@{} timed out", peer_id, where);
    co_return Err(GossipError::send_failed(std::move(peer_id), "Timeout"));
  }
  if (!*sent) {
    VLOG_WARN(kNetworkLogTarget, "UDP send to {}@{} failed: {}", peer_id, where, sent->error());
    co_return Err(GossipError::send_failed(std::move(peer_id), std::move(sent->error())));
  }
  VLOG_DEBUG(kNetworkLogTarget, "UDP broadcast success to {}@{} ({} bytes)", peer_id, where, length);
  co_return Result<void, GossipError>{};
}

runtime::Task<Result<void, GossipError>> send_udp_datagram(Bytes datagram, std::string peer_id, SocketAddr addr,
                                                           std::shared_ptr<GossipUdpSocket> gossip) {
  auto socket = shared_udp_socket(*gossip, co_await boost::asio::this_coro::executor);
  if (!socket) co_return Err(GossipError::send_failed(std::move(peer_id), std::move(socket.error())));
  auto sending = send_udp_datagram(std::move(datagram), std::move(peer_id), addr, std::move(*socket));
  co_return co_await std::move(sending);
}

GossipUdpPath gossip_udp_path(std::shared_ptr<GossipUdpSocket> gossip) {
  GossipUdpPath path;
  path.frame = [](ByteView envelope) { return frame_udp_datagram(UdpFrameKind::envelope, envelope); };
  path.send = [gossip](SocketAddr to, Bytes datagram) -> runtime::Task<Result<void, std::string>> {
    auto socket = shared_udp_socket(*gossip, co_await boost::asio::this_coro::executor);
    if (!socket) co_return Err(std::move(socket.error()));
    auto sending = (*socket)->send_to(std::move(datagram), to);
    co_return co_await std::move(sending);
  };
  path.send_task = [gossip](Bytes datagram, std::string peer_id, SocketAddr to) {
    return send_udp_datagram(std::move(datagram), std::move(peer_id), to, gossip);
  };
  return path;
}

}  // namespace velta::network
