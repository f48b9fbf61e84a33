#include "network/udp_socket.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "network/gossip_socket.hpp"
#include "network/socket_addr_asio.hpp"
#include "network/socket_bind.hpp"

namespace velta::network {

namespace asio = boost::asio;
using UdpGossipProto = asio::ip::udp;

struct UdpSocket::Impl {
  explicit Impl(const asio::any_io_executor& executor) : strand(asio::make_strand(executor)), socket(strand) {}
  asio::strand<asio::any_io_executor> strand;
  UdpGossipProto::socket socket;
};

namespace {

runtime::Task<boost::system::error_code> udp_socket_send_on_strand(std::shared_ptr<UdpSocket::Impl> impl,
                                                                   Bytes datagram, UdpGossipProto::endpoint to) {
  auto [ec, sent] = co_await impl->socket.async_send_to(asio::buffer(datagram), to, asio::as_tuple(asio::use_awaitable));
  (void)sent;
  co_return ec;
}

struct UdpStrandReceive {
  boost::system::error_code ec;
  std::size_t length = 0;
  UdpGossipProto::endpoint from;
};

runtime::Task<UdpStrandReceive> udp_socket_receive_on_strand(std::shared_ptr<UdpSocket::Impl> impl,
                                                             std::span<std::uint8_t> buffer) {
  UdpStrandReceive out;
  auto [ec, n] = co_await impl->socket.async_receive_from(asio::buffer(buffer.data(), buffer.size()), out.from,
                                                          asio::as_tuple(asio::use_awaitable));
  out.ec = ec;
  out.length = n;
  co_return out;
}

}  // namespace

Result<std::shared_ptr<UdpSocket>> UdpSocket::adopt(const asio::any_io_executor& executor, int fd) {
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) return Err(os_error_display(errno));
  const int copy = ::dup(fd);
  if (copy < 0) return Err(os_error_display(errno));
  auto impl = std::make_shared<Impl>(executor);
  boost::system::error_code ec;
  impl->socket.assign(local.ss_family == AF_INET6 ? UdpGossipProto::v6() : UdpGossipProto::v4(), copy, ec);
  if (ec) {
    ::close(copy);
    return Err(ec.message());
  }
  return std::shared_ptr<UdpSocket>(new UdpSocket(std::move(impl)));
}

UdpSocket::~UdpSocket() {
  // Operations still pending hold the Impl; closing ends them with operation_aborted.
  auto impl = impl_;
  asio::dispatch(impl->strand, [impl] {
    boost::system::error_code ignored;
    impl->socket.close(ignored);
  });
}

runtime::Task<Result<void, std::string>> UdpSocket::send_to(Bytes datagram, SocketAddr to) {
  const auto endpoint = to_endpoint<UdpGossipProto>(to);
  auto op = udp_socket_send_on_strand(impl_, std::move(datagram), endpoint);
  const boost::system::error_code ec = co_await asio::co_spawn(impl_->strand, std::move(op), asio::use_awaitable);
  // A cancelled send is the cancellation of the awaiting task, not a socket error.
  if (ec == asio::error::operation_aborted) runtime::throw_cancelled();
  if (ec) co_return Err(ec.message());
  co_return Result<void, std::string>{};
}

runtime::Task<Result<UdpReceived, UdpReceiveError>> UdpSocket::receive_from(std::span<std::uint8_t> buffer) {
  auto op = udp_socket_receive_on_strand(impl_, buffer);
  const UdpStrandReceive got = co_await asio::co_spawn(impl_->strand, std::move(op), asio::use_awaitable);
  if (got.ec == asio::error::operation_aborted) runtime::throw_cancelled();
  if (got.ec) {
    const bool icmp = got.ec == asio::error::connection_refused || got.ec == asio::error::connection_reset;
    co_return Err(UdpReceiveError{icmp, got.ec.message()});
  }
  co_return UdpReceived{got.length, socket_addr_from(got.from)};
}

Result<SocketAddr> UdpSocket::local_addr() const {
  boost::system::error_code ec;
  const auto endpoint = impl_->socket.local_endpoint(ec);
  if (ec) return Err(ec.message());
  return socket_addr_from(endpoint);
}

Result<std::shared_ptr<UdpSocket>> shared_udp_socket(GossipUdpSocket& gossip, const asio::any_io_executor& executor) {
  std::lock_guard lock(gossip.asio_mutex_);
  if (auto held = gossip.asio_socket_.lock()) return held;
  auto adopted = UdpSocket::adopt(executor, gossip.native_handle());
  if (!adopted) return adopted;
  gossip.asio_socket_ = *adopted;
  return adopted;
}

}  // namespace velta::network
