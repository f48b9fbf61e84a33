#pragma once
// The node's one QUIC endpoint: bound at start-up for inbound connections, with the outbound
// client configuration installed on it (unified inbound+outbound), and registered process-wide
// (SERVER_ENDPOINT) so that outbound connections use it. Binding starts no accept loop.

#include <functional>
#include <memory>
#include <string>

#include "network/gossip_socket.hpp"
#include "network/quic/quic_endpoint.hpp"
#include "runtime/task.hpp"
#include "util/result.hpp"

namespace velta::network {

// Puts the bound endpoint into SERVER_ENDPOINT, where outbound connects find it; false when the
// slot held an endpoint already (which stays).
using RegisterServerEndpoint = std::function<bool(std::shared_ptr<quic::Endpoint>)>;

// Loads the certificate chain and key, binds a unified endpoint at `bind_address` ("ip:port",
// IPv6 in brackets) on `executor` with the inbound settings of
// quic::server_transport_limits and `client` as its outbound configuration, registers it with
// `register_endpoint` and checks that the gossip UDP socket of `udp_slot` is bound. The bound
// endpoint, or the failing step's error text; a missing UDP socket fails after the
// registration, which stays.
runtime::Task<Result<std::shared_ptr<quic::Endpoint>>> listen_for_peers_quic(boost::asio::any_io_executor executor,
                                                                             std::string cert_path,
                                                                             std::string key_path,
                                                                             std::string bind_address,
                                                                             quic::ClientConfig client,
                                                                             RegisterServerEndpoint register_endpoint,
                                                                             UdpSocketSlot& udp_slot = UDP_SOCKET());

}  // namespace velta::network
