#include "network/quic_server_endpoint.hpp"

#include <utility>

#include "network/quic/certificate_files.hpp"
#include "network/socket_addr.hpp"
#include "util/log.hpp"

namespace velta::network {
namespace {

constexpr const char* kServerEndpointLog = "velta_blockchain::network::quic_listener";

}  // namespace

runtime::Task<Result<std::shared_ptr<quic::Endpoint>>> listen_for_peers_quic(boost::asio::any_io_executor executor,
                                                                             std::string cert_path,
                                                                             std::string key_path,
                                                                             std::string bind_address,
                                                                             quic::ClientConfig client,
                                                                             RegisterServerEndpoint register_endpoint,
                                                                             UdpSocketSlot& udp_slot) {
  VLOG_INFO(kServerEndpointLog, "🔧 [listen_for_peers_quic] BINDING ONLY (Loop moved to main for correct init order)...");
  auto identity = quic::load_certs_and_key(cert_path, key_path);
  if (!identity) co_return Err(std::move(identity).error());
  VLOG_INFO(kServerEndpointLog, "✅ [listen_for_peers_quic] Certs loaded successfully!");
  quic::ServerConfig server;
  server.identity = std::move(*identity);
  server.limits = quic::server_transport_limits();
  VLOG_INFO(kServerEndpointLog,
            "🛡️ [listen_for_peers_quic] Tuned transport: uni=512, bidi=128, idle=60s, keepalive=3s, win=20MiB");
  VLOG_INFO(kServerEndpointLog, "🔧 [listen_for_peers_quic] About to bind QUIC endpoint...");
  auto bind = parse_socket_addr(bind_address);
  if (!bind) co_return Err(std::move(bind).error());
  // The TLS identity is checked when the endpoint is built, so a key the TLS layer refuses
  // fails here, before anything is registered.
  auto bound = quic::Endpoint::bind_unified(std::move(executor), *bind, std::move(server), std::move(client));
  if (!bound) co_return Err(std::move(bound).error());
  std::shared_ptr<quic::Endpoint> endpoint = std::move(*bound);
  VLOG_INFO(kServerEndpointLog, "✅ QUIC endpoint listening on {}", endpoint->local_address().to_string());
  VLOG_INFO(kServerEndpointLog,
            "✅ [listen_for_peers_quic] Client config set on server endpoint (unified inbound+outbound)");
  if (register_endpoint(endpoint)) {
    VLOG_INFO(kServerEndpointLog, "✅ [QUIC] Unified server+client endpoint registered globally (port 9001)");
  } else {
    VLOG_WARN(kServerEndpointLog, "Server QUIC endpoint already set (hot reload?)");
  }
  auto udp = get_udp_socket(udp_slot);
  if (!udp) {
    VLOG_ERROR(kServerEndpointLog, "❌ [listen_for_peers_quic] UDP socket not available: {}. Cannot start QUIC listener.",
               udp.error());
    co_return Err(fmt::format("UDP socket must be bound before starting QUIC listener: {}", udp.error()));
  }
  VLOG_INFO(kServerEndpointLog, "✅ [listen_for_peers_quic] Endpoint bound automatically, returning control to main.");
  co_return endpoint;
}

}  // namespace velta::network
