#include "network/udp_socket.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "network/gossip_socket.hpp"
#include "network/socket_addr_asio.hpp"
#include "network/socket_bind.hpp"
#include "runtime/liveness.hpp"
#include "runtime/oneshot.hpp"

namespace velta::network {

namespace asio = boost::asio;
using UdpGossipProto = asio::ip::udp;

struct UdpSocket::Impl {
  explicit Impl(const asio::any_io_executor& executor) : strand(asio::make_strand(executor)), socket(strand) {}
  asio::strand<asio::any_io_executor> strand;
  UdpGossipProto::socket socket;
  // The datagram being received; touched on the strand, and by the one receiver between
  // receives.
  std::vector<std::uint8_t> receive_buffer;
};

namespace {

runtime::Task<boost::system::error_code> udp_socket_send_on_strand(std::shared_ptr<UdpSocket::Impl> impl,
                                                                   Bytes datagram, UdpGossipProto::endpoint to) {
  auto [ec, sent] = co_await impl->socket.async_send_to(asio::buffer(datagram), to, asio::as_tuple(asio::use_awaitable));
  (void)sent;
  co_return ec;
}

struct UdpSocketReceiveOutcome {
  boost::system::error_code ec;
  std::size_t length = 0;
  UdpGossipProto::endpoint from;
};

// Cancels the pending receive when its task leaves before the receive completed.
struct UdpSocketReceiveAbandon {
  std::shared_ptr<UdpSocket::Impl> impl;
  std::shared_ptr<asio::cancellation_signal> stop;
  ~UdpSocketReceiveAbandon() {
    if (!impl) return;
    auto liveness = runtime::detail::liveness_of(impl->strand.get_inner_executor());
    liveness->run_if_alive([&] {
      asio::dispatch(impl->strand, [stop = stop] { stop->emit(asio::cancellation_type::terminal); });
    });
  }
};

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
  // The receive is started on the strand into the socket's own buffer and completes into a
  // one-shot channel: the task waits on a runtime primitive (a wait the runtime can drop at
  // teardown), and an abandoned receive never writes into the caller's buffer.
  auto impl = impl_;
  auto [sent, received] = runtime::oneshot<UdpSocketReceiveOutcome>();
  auto sender = std::make_shared<runtime::OneShotSender<UdpSocketReceiveOutcome>>(std::move(sent));
  auto stop = std::make_shared<asio::cancellation_signal>();
  const std::size_t limit = buffer.size();
  asio::dispatch(impl->strand, [impl, sender, stop, limit] {
    if (impl->receive_buffer.size() < limit) impl->receive_buffer.resize(limit);
    auto from = std::make_shared<UdpGossipProto::endpoint>();
    impl->socket.async_receive_from(
        asio::buffer(impl->receive_buffer.data(), limit), *from,
        asio::bind_cancellation_slot(stop->slot(), [sender, from](boost::system::error_code ec, std::size_t n) {
          sender->send(UdpSocketReceiveOutcome{ec, n, *from});
        }));
  });
  UdpSocketReceiveAbandon abandon{impl, stop};
  auto got = co_await received.recv();
  abandon.impl.reset();
  if (!got || got->ec == asio::error::operation_aborted) runtime::throw_cancelled();
  if (got->ec) {
    const bool icmp = got->ec == asio::error::connection_refused || got->ec == asio::error::connection_reset;
    co_return Err(UdpReceiveError{icmp, got->ec.message()});
  }
  std::copy_n(impl->receive_buffer.begin(), got->length, buffer.begin());
  co_return UdpReceived{got->length, socket_addr_from(got->from)};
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
