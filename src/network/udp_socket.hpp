#pragma once
// The one Asio UDP socket over the gossip socket, shared by the UDP senders and the receive
// loop. It owns a dup() of the gossip descriptor (the gossip socket keeps closing its own), and
// every operation is started on one strand: an Asio socket is not safe for concurrent
// operations from several threads.
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "network/socket_addr.hpp"
#include "runtime/task.hpp"
#include "util/bytes.hpp"
#include "util/result.hpp"

namespace velta::network {

class GossipUdpSocket;

struct UdpReceived {
  std::size_t length = 0;
  SocketAddr source;
};

struct UdpReceiveError {
  // An ICMP error for an earlier send (Asio reports it as connection refused or reset).
  bool icmp_report = false;
  std::string text;
};

class UdpSocket {
 public:
  // Adopts a dup() of `fd` on a strand over `executor`; the OS error when the copy or the
  // adoption fails.
  static Result<std::shared_ptr<UdpSocket>> adopt(const boost::asio::any_io_executor& executor, int fd);

  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;
  ~UdpSocket();

  // Sends one datagram; the socket's error text on failure. Cancelling the awaiting task
  // cancels the send (or the receive below), which then ends as cancelled.
  runtime::Task<Result<void, std::string>> send_to(Bytes datagram, SocketAddr to);
  // Receives one datagram into `buffer`, which must stay alive until the call completes.
  runtime::Task<Result<UdpReceived, UdpReceiveError>> receive_from(std::span<std::uint8_t> buffer);

  // The local address the socket is bound to.
  Result<SocketAddr> local_addr() const;

  struct Impl;

 private:
  explicit UdpSocket(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

// The Asio socket of `gossip`: the one a holder keeps alive, else a new one adopted on
// `executor`. Everyone who sends or receives on the gossip socket goes through it.
Result<std::shared_ptr<UdpSocket>> shared_udp_socket(GossipUdpSocket& gossip,
                                                     const boost::asio::any_io_executor& executor);

}  // namespace velta::network
