#pragma once
// QUIC endpoints (ngtcp2 with GnuTLS) over one UDP socket each.
//
// An endpoint runs on a strand of the executor it is given; the strand owns the socket, every
// connection's protocol state, the connection-id map and the per-connection timers. The
// coroutine operations of endpoints, connections and streams post their work to that strand
// and may be awaited from any executor.
//
// A unified endpoint accepts connections and opens outbound ones on the same socket; a
// client-only endpoint only opens them. Certificates are not checked against any authority:
// outbound connections ask a verifier given the server's end-entity certificate.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "network/quic_connection.hpp"
#include "network/socket_addr.hpp"
#include "runtime/task.hpp"
#include "util/result.hpp"

namespace velta::network::quic {

// Transport settings of the connections of one side.
struct TransportLimits {
  std::chrono::milliseconds initial_rtt{333};
  std::uint64_t max_streams_bidi = 100;  // streams the peer may have open at once
  std::uint64_t max_streams_uni = 100;
  std::chrono::milliseconds max_idle_timeout{60'000};
  std::chrono::milliseconds keep_alive{0};  // zero: no keep-alive
  std::uint64_t stream_receive_window = 1'250'000;
  std::uint64_t receive_window = std::uint64_t{20} << 20;  // connection level
  std::uint64_t send_window = std::uint64_t{20} << 20;     // unacknowledged bytes; writers wait beyond
};

// Both sides: CUBIC, 1,250,000 bytes of receive credit per stream, 20 MiB per connection, 20 MiB
// of unacknowledged sent bytes. Receive credit grows only as readers consume (within their read
// limits); a peer's stream credit comes back when one of its streams has ended and been read.
// Outbound connections: RTT 800 ms, 512/512 streams, idle 120 s, keep-alive 2 s.
TransportLimits client_transport_limits();
// Inbound connections: RTT 333 ms, 128 bidi / 512 uni streams, idle 60 s, keep-alive 3 s.
TransportLimits server_transport_limits();

// What a verifier sees of the server it connects to.
struct PeerCertificate {
  std::string server_name;         // as given to connect()
  std::vector<std::uint8_t> der;   // end-entity certificate
  std::array<std::uint8_t, 32> sha256{};  // of `der`
};

// Empty to accept; otherwise the refusal text, which becomes the failed connection's reason.
// Runs on the endpoint's strand, inside packet processing: it must not block.
using CertificateVerifier = std::function<std::optional<std::string>(const PeerCertificate&)>;

struct ClientConfig {
  CertificateVerifier verifier;
  TransportLimits limits = client_transport_limits();
  // Streams the server opens towards an outbound connection are stopped at once unless set.
  bool accept_peer_streams = false;
};

// The server's TLS identity: the certificate chain (DER, leaf first) and its PKCS#8 key (DER).
struct ServerIdentity {
  std::vector<std::vector<std::uint8_t>> chain;
  std::vector<std::uint8_t> key;
};

struct ServerConfig {
  ServerIdentity identity;
  TransportLimits limits = server_transport_limits();
  // Incoming connections not yet taken by accept(); new ones are dropped beyond it.
  std::size_t max_pending = 1024;
};

namespace detail {
class ConnCore;
class EndpointCore;
}  // namespace detail

// A connection attempt the endpoint received. Its handshake runs on its own; dropping it
// before established() has given the connection refuses it.
class Incoming {
 public:
  explicit Incoming(std::shared_ptr<detail::ConnCore> core);
  Incoming(Incoming&&) noexcept;
  Incoming& operator=(Incoming&&) noexcept;
  ~Incoming();

  SocketAddr remote_address() const;
  // The connection once its handshake has completed, or why it failed.
  runtime::Task<Result<std::shared_ptr<QuicConnection>, ConnectionError>> established();

 private:
  std::shared_ptr<detail::ConnCore> core_;
};

class Endpoint {
 public:
  // Binds a socket at `bind` for inbound connections (with `server`) and outbound ones (with
  // `client` as the default configuration). Fails with the TLS or socket error text.
  static Result<std::shared_ptr<Endpoint>> bind_unified(boost::asio::any_io_executor executor, const SocketAddr& bind,
                                                        ServerConfig server, ClientConfig client);
  // Binds a socket at `bind` for outbound connections only.
  static Result<std::shared_ptr<Endpoint>> bind_client(boost::asio::any_io_executor executor, const SocketAddr& bind,
                                                       ClientConfig client);

  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;
  // Closes the endpoint (see close()).
  ~Endpoint();

  SocketAddr local_address() const;

  // Connects to `remote` and completes the TLS handshake. `server_name` is given to the
  // verifier, and sent as SNI when it is not an IP address.
  runtime::Task<Result<std::shared_ptr<QuicConnection>, ConnectionError>> connect(SocketAddr remote,
                                                                                  std::string server_name);
  runtime::Task<Result<std::shared_ptr<QuicConnection>, ConnectionError>> connect(SocketAddr remote,
                                                                                  std::string server_name,
                                                                                  ClientConfig config);

  // The next incoming connection attempt; empty once the endpoint is closed (at once on a
  // client-only endpoint).
  runtime::Task<std::optional<Incoming>> accept();

  // Closes every connection (LocallyClosed, code 0) and the socket; waiters wake.
  void close();

 private:
  explicit Endpoint(std::shared_ptr<detail::EndpointCore> core);
  std::shared_ptr<detail::EndpointCore> core_;
};

}  // namespace velta::network::quic
