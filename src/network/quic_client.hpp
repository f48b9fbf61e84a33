#pragma once
// The outbound side's QUIC client: client configurations whose certificate verifier pins the
// server's certificate on first use (keyed by the TLS server name in a labelled pin file, or
// by one peer address in the "global" file), the process-wide outbound endpoint, and the set
// of peer addresses currently reached through a relay.

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "network/pin_store.hpp"
#include "network/quic/quic_endpoint.hpp"
#include "network/socket_addr.hpp"
#include "util/result.hpp"

namespace velta::network {

inline constexpr const char* kQuicClientLogTarget = "velta_blockchain::network::quic_transport";

// Configuration with a verifier keyed by the TLS server name, pins in the file of `label`.
Result<quic::ClientConfig> setup_labelled_client(const std::string& label, PinStoreCache& pins = pin_store_cache());
// Configuration with a verifier keyed by `peer_key` (the peer's "ip:port"), pins in the
// "global" file.
Result<quic::ClientConfig> setup_client(const std::string& peer_key, PinStoreCache& pins = pin_store_cache());

// The endpoints outbound connects leave from: the listener's unified endpoint once it is
// registered, else a client-only endpoint bound at `client_bind` on first use (with a default
// configuration labelled "global_quic_endpoint_init"). Either way the client-only one is
// created on the first call.
class OutboundEndpoints {
 public:
  OutboundEndpoints(boost::asio::any_io_executor executor, SocketAddr client_bind, PinStoreCache& pins);

  // SERVER_ENDPOINT: set once; later calls are ignored.
  void register_server_endpoint(std::shared_ptr<quic::Endpoint> endpoint);
  std::shared_ptr<quic::Endpoint> server_endpoint() const;
  // The endpoint to connect from; the creation error when the client-only endpoint cannot be
  // bound or configured.
  Result<std::shared_ptr<quic::Endpoint>> outbound();
  // The client-only endpoint (global_quic_endpoint_init), created on first use.
  Result<std::shared_ptr<quic::Endpoint>> client_only();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// The process-wide endpoints run on `executor`, their client-only endpoint bound at
// 0.0.0.0:0. Start-up installs them once, before the first outbound connect; later calls are
// ignored.
void install_outbound_endpoints(boost::asio::any_io_executor executor);
// The installed endpoints; null before install_outbound_endpoints.
OutboundEndpoints* outbound_endpoints();
// SERVER_ENDPOINT of the process-wide endpoints (nothing before they are installed).
void register_server_endpoint(std::shared_ptr<quic::Endpoint> endpoint);

// global_quic_endpoint_init: the process-wide client-only endpoint. Ends the process (70) when
// it cannot be created, (71) when it cannot be configured, or when none was installed.
std::shared_ptr<quic::Endpoint> global_quic_endpoint_init();
// outbound_quic_endpoint, also called client_endpoint: the unified endpoint once registered,
// else global_quic_endpoint_init().
std::shared_ptr<quic::Endpoint> outbound_quic_endpoint();
inline std::shared_ptr<quic::Endpoint> client_endpoint() { return outbound_quic_endpoint(); }

// RELAY_ROUTED_PEERS.
void mark_relay_routed(const SocketAddr& peer, bool routed);
bool is_relay_routed(const SocketAddr& peer);

}  // namespace velta::network
