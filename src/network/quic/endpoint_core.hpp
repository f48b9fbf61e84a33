#pragma once
// Inside the QUIC endpoint: the state its strand owns. Included only by the endpoint's own
// sources (it brings ngtcp2, GnuTLS and Asio).

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include "network/quic/quic_endpoint.hpp"
#include "network/quic/tls_context.hpp"
#include "runtime/waiter.hpp"

namespace velta::network::quic::detail {

using Strand = boost::asio::strand<boost::asio::any_io_executor>;
using Bytes = std::vector<std::uint8_t>;
using runtime::detail::Waiter;

inline constexpr std::size_t kCidLength = 18;

// A task suspended until the strand completes its operation with a T.
template <class T>
struct Pending {
  std::shared_ptr<Waiter> waiter = std::make_shared<Waiter>();
  std::shared_ptr<std::optional<T>> out = std::make_shared<std::optional<T>>();
  std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);

  Pending() {
    waiter->set_unlink([flag = cancelled] { flag->store(true); });
  }
  // False once the waiting task has gone (cancelled).
  bool active() const { return !cancelled->load(); }
  // Hands `value` to the task; false when it has gone.
  bool complete(T value) {
    if (!waiter->claim()) return false;
    *out = std::move(value);
    waiter->finish();
    return true;
  }
};

// Runs `start(pending)` on `strand`, then waits until it (or later strand work) completes the
// pending operation. Cancelling the task abandons the wait. Name `start` before co_await.
template <class T, class F>
runtime::Task<T> on_strand(Strand strand, F start) {
  Pending<T> pending;
  boost::asio::post(strand, [pending, start = std::move(start)]() mutable { start(pending); });
  auto result = co_await pending.waiter->wait();
  runtime::detail::granted_or_timed_out(result);
  co_return std::move(**pending.out);
}

std::uint64_t now_ns();

class EndpointCore;
class NgConnection;

using ConnectResult = Result<std::shared_ptr<QuicConnection>, ConnectionError>;
using ReadResult = Result<Bytes, StreamError>;
using WriteResult = Result<void, StreamError>;
struct StreamState;
using StreamResult = Result<std::shared_ptr<StreamState>, ConnectionError>;

struct StreamState {
  std::int64_t id = 0;
  bool local = false;
  bool bidi = false;
  bool quic_closed = false;  // the protocol closed it

  // Receive half (absent on local uni streams).
  bool rx_done = true;  // the application is done with it
  Bytes rx;            // arrived, not yet taken by the reader
  std::uint64_t rx_taken = 0;
  std::uint64_t rx_window = 0;  // stream offset granted to the peer
  bool rx_fin = false;
  std::optional<std::uint64_t> rx_reset;
  std::optional<Pending<ReadResult>> reader;
  std::size_t read_limit = 0;
  Bytes read_out;

  // Send half (absent on remote uni streams).
  bool tx_done = true;  // the application is done with it
  std::deque<Bytes> tx;   // queued, not yet acknowledged
  std::uint64_t tx_front = 0;  // stream offset of tx.front()
  std::uint64_t tx_end = 0;
  std::uint64_t tx_sent = 0;
  std::uint64_t tx_acked = 0;
  bool fin_wanted = false;
  bool fin_sent = false;
  bool fin_alone = false;  // the end went in a frame of its own
  bool fin_acked = false;
  bool tx_reset = false;
  std::optional<std::uint64_t> tx_stopped;  // STOP_SENDING code of the peer
  std::deque<Pending<WriteResult>> finishers;
};

struct WriteOp {
  std::shared_ptr<StreamState> stream;
  std::shared_ptr<Bytes> data;
  std::size_t pos = 0;
  Pending<WriteResult> pending;
};

// One connection: its ngtcp2 and GnuTLS state, streams and waiters. Strand only, except the
// members marked otherwise.
class ConnCore : public std::enable_shared_from_this<ConnCore> {
 public:
  ConnCore(std::shared_ptr<EndpointCore> endpoint, bool server, TransportLimits limits, bool accept_peer_streams,
           const boost::asio::ip::udp::endpoint& remote);
  ~ConnCore();

  // Creation. Fail with a text.
  Result<void> start_client(const std::string& server_name, CertificateVerifier verifier);
  // An inbound attempt waits with its first datagrams until the application takes it.
  void hold_server(const ngtcp2_pkt_hd& hd, const std::uint8_t* data, std::size_t size);
  Result<void> begin_server();

  // Packet and timer input.
  void on_datagram(const std::uint8_t* data, std::size_t size, const boost::asio::ip::udp::endpoint& from);
  void flush();

  // Application side.
  void close_local(std::uint64_t code, const std::string& reason);
  void refuse();
  bool dead() const { return dead_; }
  std::optional<ConnectionError> error() const;

  // Any thread.
  const std::uint64_t identity;
  const SocketAddr remote_address;
  const bool server;
  const std::shared_ptr<EndpointCore> endpoint;

  // The handshake's waiter (connect() or Incoming::established()) and the handle given out.
  std::optional<Pending<ConnectResult>> handshake_waiter;
  bool handshake_done = false;
  bool handle_taken = false;
  void complete_handshake_waiter();

  // Application operations, all on the strand.
  void open_stream(bool bidi, Pending<StreamResult> pending);
  void accept_stream(bool bidi, Pending<StreamResult> pending);
  void wait_closed(Pending<ConnectionError> pending);
  void start_write(WriteOp op);
  void start_finish(const std::shared_ptr<StreamState>& stream, Pending<WriteResult> pending);
  void reset_stream(const std::shared_ptr<StreamState>& stream, std::uint64_t code);
  void start_read(const std::shared_ptr<StreamState>& stream, std::size_t limit, Pending<ReadResult> pending);
  void stop_stream(const std::shared_ptr<StreamState>& stream, std::uint64_t code);
  void release_send(const std::shared_ptr<StreamState>& stream);
  void release_recv(const std::shared_ptr<StreamState>& stream);
  std::shared_ptr<StreamState> stream(std::int64_t id) const;

  // ngtcp2 callbacks.
  int on_handshake_completed();
  int on_recv_stream_data(std::uint32_t flags, std::int64_t id, const std::uint8_t* data, std::size_t size);
  int on_acked(std::int64_t id, std::uint64_t offset, std::uint64_t size);
  int on_stream_open(std::int64_t id);
  int on_stream_close(std::int64_t id, std::uint32_t flags, std::uint64_t code);
  int on_stream_reset(std::int64_t id, std::uint64_t code);
  int on_extend_local_streams(bool bidi);
  int on_new_cid(ngtcp2_cid* cid, std::uint8_t* token, std::size_t length);
  int on_remove_cid(const ngtcp2_cid* cid);
  int on_stateless_reset();
  int verify_certificate(gnutls_session_t session);

  ngtcp2_conn* conn() const { return conn_; }

 private:
  StreamState& add_stream(std::int64_t id, bool local);
  void credit_reader(StreamState& s);
  void pump_reader(StreamState& s);
  void discard_rx(StreamState& s);
  void pump_writes();
  void pump_open_waiters(bool bidi);
  void wake_accept(bool bidi);
  void pump_finishers(StreamState& s);
  void maybe_forget(StreamState& s);
  void fail_stream_ops(StreamState& s, const StreamError& error);
  void on_read_error(int rv);
  void refuse_held(ConnectionError error);
  void fail(ConnectionError error, bool send_close, const ngtcp2_connection_close_error* ccerr);
  void die(ConnectionError error);
  void arm_timer();
  void on_timer();
  bool send_packet(const ngtcp2_path& path, const std::uint8_t* data, std::size_t size);
  void register_cid(const ngtcp2_cid& cid);
  std::uint64_t unacked() const { return unacked_; }

  TransportLimits limits_;
  bool accept_peer_streams_;
  ngtcp2_conn* conn_ = nullptr;
  TlsSession tls_;
  ngtcp2_crypto_conn_ref conn_ref_{};
  ngtcp2_path_storage path_{};
  boost::asio::ip::udp::endpoint remote_;
  boost::asio::steady_timer timer_;
  std::uint64_t timer_generation_ = 0;
  std::vector<std::string> cids_;
  std::string server_name_;
  CertificateVerifier verifier_;
  std::optional<std::string> verify_refusal_;
  bool stateless_reset_ = false;
  std::optional<ngtcp2_pkt_hd> held_hd_;  // an inbound attempt not yet started
  std::vector<std::pair<Bytes, boost::asio::ip::udp::endpoint>> held_datagrams_;
  bool dead_ = false;
  bool flush_posted_ = false;

  mutable std::mutex error_mutex_;
  std::optional<ConnectionError> error_;

  std::map<std::int64_t, std::shared_ptr<StreamState>> streams_;
  std::deque<std::int64_t> accept_queue_[2];  // [uni, bidi]
  std::deque<Pending<StreamResult>> accept_waiters_[2];
  std::deque<Pending<StreamResult>> open_waiters_[2];
  std::vector<std::function<void()>> deferred_;  // ngtcp2 calls kept out of its callbacks
  bool extend_local_[2] = {false, false};
  std::deque<Pending<ConnectionError>> closed_waiters_;
  std::deque<WriteOp> write_waiters_;
  std::uint64_t unacked_ = 0;
  std::size_t send_cursor_ = 0;

  friend class EndpointCore;
};

// The socket, the connection-id map and the accept queue.
class EndpointCore : public std::enable_shared_from_this<EndpointCore> {
 public:
  EndpointCore(boost::asio::any_io_executor executor, ClientConfig client);

  Result<void> bind(const SocketAddr& address);
  Result<void> enable_server(ServerConfig config);
  void start();

  Strand strand;
  boost::asio::ip::udp::socket socket;
  boost::asio::ip::udp::endpoint local;
  ClientConfig default_client;
  std::optional<ServerConfig> server_config;
  std::shared_ptr<TlsCredentials> server_credentials;
  std::shared_ptr<TlsCredentials> client_credentials;
  std::array<std::uint8_t, 32> reset_secret{};
  bool closed = false;

  std::unordered_map<std::string, std::shared_ptr<ConnCore>> by_cid;
  std::set<std::shared_ptr<ConnCore>> connections;
  std::deque<std::shared_ptr<ConnCore>> incoming;
  std::deque<Pending<std::shared_ptr<ConnCore>>> accept_waiters;

  // Strand only.
  void connect(const SocketAddr& remote, std::string server_name, ClientConfig config, Pending<ConnectResult> pending,
               std::shared_ptr<EndpointCore> self);
  void accept(Pending<std::shared_ptr<ConnCore>> pending);
  void close_all();
  void forget(const std::shared_ptr<ConnCore>& conn);
  // Sends one datagram; false when the socket would block (the caller stops writing and is
  // flushed again once it can).
  bool send(const boost::asio::ip::udp::endpoint& to, const std::uint8_t* data, std::size_t size,
            const std::shared_ptr<ConnCore>& sender);

 private:
  void receive();
  // Routes the datagram in the receive buffer; connections it reached land in `touched`.
  void on_datagram(std::size_t size, std::set<std::shared_ptr<ConnCore>>& touched);
  void wait_writable();

  Bytes rx_buffer_;
  boost::asio::ip::udp::endpoint sender_;
  bool write_wait_armed_ = false;
  std::deque<std::pair<boost::asio::ip::udp::endpoint, Bytes>> out_queue_;  // waits for the socket
  std::set<std::shared_ptr<ConnCore>> blocked_;  // flushed again once the socket drains
};

// The connection handle the application holds; releasing the last one closes an open
// connection.
class NgConnection final : public QuicConnection, public std::enable_shared_from_this<NgConnection> {
 public:
  explicit NgConnection(std::shared_ptr<ConnCore> core) : core_(std::move(core)) {}
  ~NgConnection() override;

  std::uint64_t identity() const override { return core_->identity; }
  SocketAddr remote_address() const override { return core_->remote_address; }
  std::optional<ConnectionError> close_error() const override { return core_->error(); }
  void close(std::uint64_t code, std::string_view reason) override;
  runtime::Task<Result<std::unique_ptr<SendStream>, ConnectionError>> open_uni() override;
  runtime::Task<Result<BiStream, ConnectionError>> open_bi() override;
  runtime::Task<Result<std::unique_ptr<RecvStream>, ConnectionError>> accept_uni() override;
  runtime::Task<Result<BiStream, ConnectionError>> accept_bi() override;
  runtime::Task<ConnectionError> closed() override;

  const std::shared_ptr<ConnCore>& core() const { return core_; }

 private:
  runtime::Task<StreamResult> stream_op(bool open, bool bidi);
  std::shared_ptr<ConnCore> core_;
};

}  // namespace velta::network::quic::detail
