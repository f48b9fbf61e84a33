// The endpoint: its socket, the routing of datagrams to connections, the accept queue, and the

#include "network/socket_addr_asio.hpp"
// handles that post the application's operations to the strand.

#include "network/quic/quic_endpoint.hpp"

#include <fmt/format.h>
#include <gnutls/crypto.h>

#include "network/quic/endpoint_core.hpp"

namespace velta::network::quic {

TransportLimits client_transport_limits() {
  TransportLimits limits;
  limits.initial_rtt = std::chrono::milliseconds(800);
  limits.max_streams_bidi = 512;
  limits.max_streams_uni = 512;
  limits.max_idle_timeout = std::chrono::milliseconds(120'000);
  limits.keep_alive = std::chrono::milliseconds(2'000);
  return limits;
}

TransportLimits server_transport_limits() {
  TransportLimits limits;
  limits.initial_rtt = std::chrono::milliseconds(333);
  limits.max_streams_bidi = 128;
  limits.max_streams_uni = 512;
  limits.max_idle_timeout = std::chrono::milliseconds(60'000);
  limits.keep_alive = std::chrono::milliseconds(3'000);
  return limits;
}

namespace detail {
namespace endpoint_io {

constexpr std::size_t kMaxDatagram = 65'536;
constexpr int kReceiveBurst = 64;  // datagrams read before the connections write

using StreamPtr = std::shared_ptr<StreamState>;

// What a stream half holds: its connection (kept open by it) and the stream's state.
class StreamLink {
 public:
  StreamLink(std::shared_ptr<NgConnection> connection, StreamPtr stream)
      : connection_(std::move(connection)), stream_(std::move(stream)), id_(stream_->id) {}

  std::uint64_t id() const { return static_cast<std::uint64_t>(id_); }

  // Runs `step(core, stream)` on the strand, then lets the connection write.
  template <class F>
  void post(F step) const {
    boost::asio::post(core()->endpoint->strand, [core = core(), stream = stream_, step = std::move(step)] {
      step(*core, stream);
      core->flush();
    });
  }

  // As post(), for a step that completes `pending` now or later.
  template <class T, class F>
  runtime::Task<T> run(F step) const {
    auto start = [core = core(), stream = stream_, step = std::move(step)](Pending<T> pending) {
      step(*core, stream, std::move(pending));
      core->flush();
    };
    return on_strand<T>(core()->endpoint->strand, std::move(start));
  }

 private:
  const std::shared_ptr<ConnCore>& core() const { return connection_->core(); }
  std::shared_ptr<NgConnection> connection_;
  StreamPtr stream_;
  std::int64_t id_;
};

class NgSendStream final : public SendStream {
 public:
  NgSendStream(std::shared_ptr<NgConnection> connection, StreamPtr stream) : link_(std::move(connection), std::move(stream)) {}
  ~NgSendStream() override {
    link_.post([](ConnCore& core, const StreamPtr& stream) { core.release_send(stream); });
  }

  std::uint64_t id() const override { return link_.id(); }

  runtime::Task<Result<void, StreamError>> write_all(std::span<const std::uint8_t> data) override {
    auto step = [bytes = std::make_shared<Bytes>(data.begin(), data.end())](ConnCore& core, const StreamPtr& stream,
                                                                              Pending<WriteResult> pending) {
      core.start_write(WriteOp{stream, bytes, 0, std::move(pending)});
    };
    co_return co_await link_.run<WriteResult>(std::move(step));
  }

  runtime::Task<Result<void, StreamError>> finish() override {
    auto step = [](ConnCore& core, const StreamPtr& stream, Pending<WriteResult> pending) {
      core.start_finish(stream, std::move(pending));
    };
    co_return co_await link_.run<WriteResult>(std::move(step));
  }

  void reset(std::uint64_t code) override {
    link_.post([code](ConnCore& core, const StreamPtr& stream) { core.reset_stream(stream, code); });
  }

 private:
  StreamLink link_;
};

class NgRecvStream final : public RecvStream {
 public:
  NgRecvStream(std::shared_ptr<NgConnection> connection, StreamPtr stream) : link_(std::move(connection), std::move(stream)) {}
  ~NgRecvStream() override {
    link_.post([](ConnCore& core, const StreamPtr& stream) { core.release_recv(stream); });
  }

  std::uint64_t id() const override { return link_.id(); }

  runtime::Task<Result<std::vector<std::uint8_t>, StreamError>> read_to_end(std::size_t limit) override {
    auto step = [limit](ConnCore& core, const StreamPtr& stream, Pending<ReadResult> pending) {
      core.start_read(stream, limit, std::move(pending));
    };
    co_return co_await link_.run<ReadResult>(std::move(step));
  }

  void stop(std::uint64_t code) override {
    link_.post([code](ConnCore& core, const StreamPtr& stream) { core.stop_stream(stream, code); });
  }

 private:
  StreamLink link_;
};

}  // namespace endpoint_io

// ---- connection handle ----

NgConnection::~NgConnection() {
  boost::asio::post(core_->endpoint->strand, [core = core_] { core->close_local(0, "connection released"); });
}

void NgConnection::close(std::uint64_t code, std::string_view reason) {
  boost::asio::post(core_->endpoint->strand,
                    [core = core_, code, reason = std::string(reason)] { core->close_local(code, reason); });
}

runtime::Task<StreamResult> NgConnection::stream_op(bool open, bool bidi) {
  auto start = [core = core_, open, bidi](Pending<StreamResult> pending) {
    if (open) {
      core->open_stream(bidi, std::move(pending));
      core->flush();
    } else {
      core->accept_stream(bidi, std::move(pending));
    }
  };
  co_return co_await on_strand<StreamResult>(core_->endpoint->strand, std::move(start));
}

runtime::Task<Result<std::unique_ptr<SendStream>, ConnectionError>> NgConnection::open_uni() {
  auto stream = co_await stream_op(true, false);
  if (!stream) co_return Err(std::move(stream.error()));
  co_return std::unique_ptr<SendStream>(std::make_unique<endpoint_io::NgSendStream>(shared_from_this(), *stream));
}

runtime::Task<Result<BiStream, ConnectionError>> NgConnection::open_bi() {
  auto stream = co_await stream_op(true, true);
  if (!stream) co_return Err(std::move(stream.error()));
  co_return BiStream{std::make_unique<endpoint_io::NgSendStream>(shared_from_this(), *stream),
                     std::make_unique<endpoint_io::NgRecvStream>(shared_from_this(), *stream)};
}

runtime::Task<Result<std::unique_ptr<RecvStream>, ConnectionError>> NgConnection::accept_uni() {
  auto stream = co_await stream_op(false, false);
  if (!stream) co_return Err(std::move(stream.error()));
  co_return std::unique_ptr<RecvStream>(std::make_unique<endpoint_io::NgRecvStream>(shared_from_this(), *stream));
}

runtime::Task<Result<BiStream, ConnectionError>> NgConnection::accept_bi() {
  auto stream = co_await stream_op(false, true);
  if (!stream) co_return Err(std::move(stream.error()));
  co_return BiStream{std::make_unique<endpoint_io::NgSendStream>(shared_from_this(), *stream),
                     std::make_unique<endpoint_io::NgRecvStream>(shared_from_this(), *stream)};
}

runtime::Task<ConnectionError> NgConnection::closed() {
  auto start = [core = core_](Pending<ConnectionError> pending) { core->wait_closed(std::move(pending)); };
  co_return co_await on_strand<ConnectionError>(core_->endpoint->strand, std::move(start));
}

// ---- endpoint core ----

EndpointCore::EndpointCore(boost::asio::any_io_executor executor, ClientConfig client)
    : strand(boost::asio::make_strand(std::move(executor))),
      socket(strand),
      default_client(std::move(client)),
      rx_buffer_(endpoint_io::kMaxDatagram) {
  gnutls_rnd(GNUTLS_RND_KEY, reset_secret.data(), reset_secret.size());
}

Result<void> EndpointCore::enable_server(ServerConfig config) {
  auto credentials = TlsCredentials::server(config.identity);
  if (!credentials) return Err(std::move(credentials.error()));
  server_credentials = std::move(*credentials);
  server_config = std::move(config);
  return {};
}

Result<void> EndpointCore::bind(const SocketAddr& address) {
  auto credentials = TlsCredentials::client();
  if (!credentials) return Err(std::move(credentials.error()));
  client_credentials = std::move(*credentials);
  const auto at = to_endpoint<boost::asio::ip::udp>(address);
  boost::system::error_code ec;
  socket.open(at.protocol(), ec);
  if (!ec) socket.bind(at, ec);
  if (!ec) socket.non_blocking(true, ec);
  if (!ec) local = socket.local_endpoint(ec);
  if (ec) {
    boost::system::error_code ignored;
    socket.close(ignored);
    return Err(ec.message());
  }
  boost::system::error_code ignored;
  socket.set_option(boost::asio::socket_base::receive_buffer_size(4 << 20), ignored);
  socket.set_option(boost::asio::socket_base::send_buffer_size(4 << 20), ignored);
  return {};
}

void EndpointCore::start() {
  boost::asio::post(strand, [self = shared_from_this()] { self->receive(); });
}

void EndpointCore::receive() {
  if (closed) return;
  socket.async_receive_from(boost::asio::buffer(rx_buffer_), sender_,
                            [self = shared_from_this()](const boost::system::error_code& ec, std::size_t size) {
                              if (self->closed || ec == boost::asio::error::operation_aborted) return;
                              std::set<std::shared_ptr<ConnCore>> touched;
                              if (!ec) {
                                self->on_datagram(size, touched);
                                // Drain what else has arrived before the connections write.
                                for (int i = 0; i < endpoint_io::kReceiveBurst && !self->closed; ++i) {
                                  boost::system::error_code more;
                                  const auto n = self->socket.receive_from(boost::asio::buffer(self->rx_buffer_),
                                                                           self->sender_, 0, more);
                                  if (more) break;
                                  self->on_datagram(n, touched);
                                }
                              }
                              for (const auto& conn : touched) conn->flush();
                              self->receive();
                            });
}

void EndpointCore::on_datagram(std::size_t size, std::set<std::shared_ptr<ConnCore>>& touched) {
  const auto* data = rx_buffer_.data();
  ngtcp2_version_cid vc;
  const int rv = ngtcp2_pkt_decode_version_cid(&vc, data, size, kCidLength);
  if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
    if (!server_config) return;
    std::array<std::uint8_t, 256> out{};
    std::uint8_t unused = 0;
    gnutls_rnd(GNUTLS_RND_NONCE, &unused, 1);
    const std::uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
    const auto n = ngtcp2_pkt_write_version_negotiation(out.data(), out.size(), unused, vc.scid, vc.scidlen, vc.dcid,
                                                        vc.dcidlen, versions, 1);
    if (n > 0) send(sender_, out.data(), static_cast<std::size_t>(n), nullptr);
    return;
  }
  if (rv != 0) return;
  const std::string key(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen);
  if (auto it = by_cid.find(key); it != by_cid.end()) {
    auto conn = it->second;
    conn->on_datagram(data, size, sender_);
    touched.insert(std::move(conn));
    return;
  }
  if (!server_config || closed) return;
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, data, size) != 0) return;
  if (incoming.size() >= server_config->max_pending) return;
  auto conn = std::make_shared<ConnCore>(shared_from_this(), true, server_config->limits, true, sender_);
  conn->hold_server(hd, data, size);
  connections.insert(conn);
  incoming.push_back(conn);
  while (!accept_waiters.empty() && !incoming.empty()) {
    auto waiter = std::move(accept_waiters.front());
    accept_waiters.pop_front();
    if (waiter.complete(incoming.front())) incoming.pop_front();
  }
}

bool EndpointCore::send(const boost::asio::ip::udp::endpoint& to, const std::uint8_t* data, std::size_t size,
                        const std::shared_ptr<ConnCore>& sender) {
  if (closed) return true;
  if (out_queue_.empty()) {
    boost::system::error_code ec;
    socket.send_to(boost::asio::buffer(data, size), to, 0, ec);
    if (ec != boost::asio::error::would_block && ec != boost::asio::error::try_again) return true;
  }
  out_queue_.emplace_back(to, Bytes(data, data + size));
  if (sender) blocked_.insert(sender);
  wait_writable();
  return false;
}

void EndpointCore::wait_writable() {
  if (write_wait_armed_ || closed) return;
  write_wait_armed_ = true;
  socket.async_wait(boost::asio::socket_base::wait_write, [self = shared_from_this()](const boost::system::error_code& ec) {
    self->write_wait_armed_ = false;
    if (ec || self->closed) return;
    while (!self->out_queue_.empty()) {
      auto& [to, bytes] = self->out_queue_.front();
      boost::system::error_code send_ec;
      self->socket.send_to(boost::asio::buffer(bytes), to, 0, send_ec);
      if (send_ec == boost::asio::error::would_block || send_ec == boost::asio::error::try_again) {
        self->wait_writable();
        return;
      }
      self->out_queue_.pop_front();
    }
    auto blocked = std::move(self->blocked_);
    self->blocked_.clear();
    for (const auto& conn : blocked) conn->flush();
  });
}

void EndpointCore::connect(const SocketAddr& remote, std::string server_name, ClientConfig config,
                           Pending<ConnectResult> pending, std::shared_ptr<EndpointCore> self) {
  if (closed) {
    pending.complete(Err(ConnectionError{ConnectionErrorKind::LocallyClosed, 0, "endpoint closed"}));
    return;
  }
  const auto to = to_endpoint<boost::asio::ip::udp>(remote);
  if (to.protocol() != local.protocol()) {
    pending.complete(Err(ConnectionError{ConnectionErrorKind::TransportError, 0,
                                         fmt::format("cannot reach {} from {}", remote.to_string(),
                                                     socket_addr_from(local).to_string())}));
    return;
  }
  auto conn = std::make_shared<ConnCore>(std::move(self), false, config.limits, config.accept_peer_streams, to);
  auto started = conn->start_client(server_name, std::move(config.verifier));
  if (!started) {
    forget(conn);
    pending.complete(Err(ConnectionError{ConnectionErrorKind::TransportError, 0, started.error()}));
    return;
  }
  connections.insert(conn);
  conn->handshake_waiter = std::move(pending);
  conn->flush();
}

void EndpointCore::accept(Pending<std::shared_ptr<ConnCore>> pending) {
  if (!incoming.empty()) {
    if (pending.complete(incoming.front())) incoming.pop_front();
    return;
  }
  if (closed || !server_config) {
    pending.complete(nullptr);
    return;
  }
  accept_waiters.push_back(std::move(pending));
}

void EndpointCore::close_all() {
  if (closed) return;
  auto open = connections;
  for (const auto& conn : open) conn->close_local(0, "endpoint closed");
  closed = true;
  incoming.clear();
  for (auto& waiter : accept_waiters) waiter.complete(nullptr);
  accept_waiters.clear();
  out_queue_.clear();
  blocked_.clear();
  boost::system::error_code ignored;
  socket.close(ignored);
}

void EndpointCore::forget(const std::shared_ptr<ConnCore>& conn) {
  for (const auto& key : conn->cids_) {
    auto it = by_cid.find(key);
    if (it != by_cid.end() && it->second == conn) by_cid.erase(it);
  }
  connections.erase(conn);
  blocked_.erase(conn);
}

}  // namespace detail

// ---- public handles ----

Incoming::Incoming(std::shared_ptr<detail::ConnCore> core) : core_(std::move(core)) {}
Incoming::Incoming(Incoming&&) noexcept = default;
Incoming& Incoming::operator=(Incoming&& other) noexcept {
  if (this != &other) {
    Incoming previous(std::move(*this));
    core_ = std::move(other.core_);
  }
  return *this;
}

Incoming::~Incoming() {
  if (!core_) return;
  auto& strand = core_->endpoint->strand;
  boost::asio::post(strand, [core = std::move(core_)] {
    if (!core->handle_taken) core->refuse();
  });
}

SocketAddr Incoming::remote_address() const { return core_->remote_address; }

runtime::Task<Result<std::shared_ptr<QuicConnection>, ConnectionError>> Incoming::established() {
  auto start = [core = core_](detail::Pending<detail::ConnectResult> pending) {
    if (core->handle_taken || core->handshake_waiter) {
      pending.complete(Err(ConnectionError{ConnectionErrorKind::TransportError, 0, "connection already taken"}));
      return;
    }
    core->handshake_waiter = std::move(pending);
    if (auto started = core->begin_server(); !started) {
      auto waiter = std::move(*core->handshake_waiter);
      core->handshake_waiter.reset();
      core->close_local(0, started.error());
      waiter.complete(Err(ConnectionError{ConnectionErrorKind::TransportError, 0, started.error()}));
      return;
    }
    core->complete_handshake_waiter();
  };
  co_return co_await detail::on_strand<detail::ConnectResult>(core_->endpoint->strand, std::move(start));
}

Endpoint::Endpoint(std::shared_ptr<detail::EndpointCore> core) : core_(std::move(core)) {}

Endpoint::~Endpoint() { close(); }

Result<std::shared_ptr<Endpoint>> Endpoint::bind_unified(boost::asio::any_io_executor executor, const SocketAddr& bind,
                                                         ServerConfig server, ClientConfig client) {
  auto core = std::make_shared<detail::EndpointCore>(std::move(executor), std::move(client));
  if (auto enabled = core->enable_server(std::move(server)); !enabled) return Err(std::move(enabled.error()));
  if (auto bound = core->bind(bind); !bound) return Err(std::move(bound.error()));
  core->start();
  return std::shared_ptr<Endpoint>(new Endpoint(std::move(core)));
}

Result<std::shared_ptr<Endpoint>> Endpoint::bind_client(boost::asio::any_io_executor executor, const SocketAddr& bind,
                                                        ClientConfig client) {
  auto core = std::make_shared<detail::EndpointCore>(std::move(executor), std::move(client));
  if (auto bound = core->bind(bind); !bound) return Err(std::move(bound.error()));
  core->start();
  return std::shared_ptr<Endpoint>(new Endpoint(std::move(core)));
}

SocketAddr Endpoint::local_address() const { return socket_addr_from(core_->local); }

runtime::Task<Result<std::shared_ptr<QuicConnection>, ConnectionError>> Endpoint::connect(SocketAddr remote,
                                                                                          std::string server_name) {
  co_return co_await connect(remote, std::move(server_name), core_->default_client);
}

runtime::Task<Result<std::shared_ptr<QuicConnection>, ConnectionError>> Endpoint::connect(SocketAddr remote,
                                                                                          std::string server_name,
                                                                                          ClientConfig config) {
  auto start = [core = core_, remote, name = std::move(server_name),
                config = std::move(config)](detail::Pending<detail::ConnectResult> pending) mutable {
    core->connect(remote, std::move(name), std::move(config), std::move(pending), core);
  };
  co_return co_await detail::on_strand<detail::ConnectResult>(core_->strand, std::move(start));
}

runtime::Task<std::optional<Incoming>> Endpoint::accept() {
  auto start = [core = core_](detail::Pending<std::shared_ptr<detail::ConnCore>> pending) {
    core->accept(std::move(pending));
  };
  auto conn = co_await detail::on_strand<std::shared_ptr<detail::ConnCore>>(core_->strand, std::move(start));
  if (!conn) co_return std::nullopt;
  co_return Incoming(std::move(conn));
}

void Endpoint::close() {
  boost::asio::post(core_->strand, [core = core_] { core->close_all(); });
}

}  // namespace velta::network::quic
