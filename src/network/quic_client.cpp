#include "network/quic_client.hpp"

#include <mutex>
#include <set>
#include <shared_mutex>

#include <fmt/format.h>

#include "util/fatal.hpp"
#include "util/log.hpp"

namespace velta::network {
namespace {

std::optional<std::string> quic_client_refusal(const Status& checked) {
  if (checked) return std::nullopt;
  return checked.error();
}

}  // namespace

Result<quic::ClientConfig> setup_labelled_client(const std::string& label, PinStoreCache& pins) {
  VLOG_INFO(kQuicClientLogTarget,
            "[ClientSetup for {}] Configuring QUIC client with TOFU (Trust-On-First-Use) security.", label);
  quic::ClientConfig config;
  config.verifier = [path = pin_file_path(label), cache = &pins](const quic::PeerCertificate& certificate) {
    return quic_client_refusal(check_tofu_pin(path, certificate.server_name, certificate.sha256, *cache));
  };
  return config;
}

Result<quic::ClientConfig> setup_client(const std::string& peer_key, PinStoreCache& pins) {
  VLOG_INFO(kQuicClientLogTarget, "[ClientSetup] TOFU pinning for {}", peer_key);
  quic::ClientConfig config;
  config.verifier = [peer_key, cache = &pins](const quic::PeerCertificate& certificate) {
    return quic_client_refusal(check_peer_tofu_pin(peer_key, certificate.sha256, *cache));
  };
  return config;
}

struct OutboundEndpoints::Impl {
  boost::asio::any_io_executor executor;
  SocketAddr client_bind;
  PinStoreCache* pins;

  mutable std::mutex mutex;
  std::shared_ptr<quic::Endpoint> server;
  std::shared_ptr<quic::Endpoint> client;
};

OutboundEndpoints::OutboundEndpoints(boost::asio::any_io_executor executor, SocketAddr client_bind, PinStoreCache& pins)
    : impl_(std::make_shared<Impl>()) {
  impl_->executor = std::move(executor);
  impl_->client_bind = client_bind;
  impl_->pins = &pins;
}

void OutboundEndpoints::register_server_endpoint(std::shared_ptr<quic::Endpoint> endpoint) {
  std::lock_guard lock(impl_->mutex);
  if (!impl_->server) impl_->server = std::move(endpoint);
}

std::shared_ptr<quic::Endpoint> OutboundEndpoints::server_endpoint() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->server;
}

Result<std::shared_ptr<quic::Endpoint>> OutboundEndpoints::client_only() {
  std::lock_guard lock(impl_->mutex);
  if (impl_->client) return impl_->client;
  auto config = setup_labelled_client("global_quic_endpoint_init", *impl_->pins);
  if (!config) return Err("config: " + config.error());
  auto bound = quic::Endpoint::bind_client(impl_->executor, impl_->client_bind, std::move(*config));
  if (!bound) return Err(std::move(bound.error()));
  impl_->client = std::move(*bound);
  return impl_->client;
}

Result<std::shared_ptr<quic::Endpoint>> OutboundEndpoints::outbound() {
  auto client = client_only();
  if (auto server = server_endpoint()) return server;
  return client;
}

namespace {

std::mutex& outbound_endpoints_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::unique_ptr<OutboundEndpoints>& outbound_endpoints_slot() {
  static std::unique_ptr<OutboundEndpoints> slot;
  return slot;
}

}  // namespace

void install_outbound_endpoints(boost::asio::any_io_executor executor) {
  std::lock_guard lock(outbound_endpoints_mutex());
  auto& slot = outbound_endpoints_slot();
  if (!slot) slot = std::make_unique<OutboundEndpoints>(std::move(executor), SocketAddr{}, pin_store_cache());
}

OutboundEndpoints* outbound_endpoints() {
  std::lock_guard lock(outbound_endpoints_mutex());
  return outbound_endpoints_slot().get();
}

void register_server_endpoint(std::shared_ptr<quic::Endpoint> endpoint) {
  if (auto* endpoints = outbound_endpoints()) endpoints->register_server_endpoint(std::move(endpoint));
}

std::shared_ptr<quic::Endpoint> global_quic_endpoint_init() {
  auto* endpoints = outbound_endpoints();
  if (!endpoints) {
    VLOG_ERROR(kQuicClientLogTarget, "Failed to create QUIC endpoint: {}", "no runtime installed");
    util::fatal_error("quic_endpoint_init", "Could not initialize QUIC client endpoint: no runtime installed", 70);
  }
  auto client = endpoints->client_only();
  if (client) return *client;
  const std::string& error = client.error();
  if (error.starts_with("config: ")) {
    const std::string detail = error.substr(8);
    VLOG_ERROR(kQuicClientLogTarget, "Failed to configure QUIC client for global endpoint: {}", detail);
    util::fatal_error("quic_endpoint_config", fmt::format("Could not configure QUIC client endpoint: {}", detail), 71);
  }
  VLOG_ERROR(kQuicClientLogTarget, "Failed to create QUIC endpoint: {}", error);
  util::fatal_error("quic_endpoint_init", fmt::format("Could not initialize QUIC client endpoint: {}", error), 70);
}

std::shared_ptr<quic::Endpoint> outbound_quic_endpoint() {
  auto client = global_quic_endpoint_init();
  if (auto server = outbound_endpoints()->server_endpoint()) return server;
  return client;
}

namespace {

struct RelayRoutedPeers {
  std::shared_mutex mutex;
  std::set<std::string> addresses;  // socket address texts
};

RelayRoutedPeers& relay_routed_peers() {
  static RelayRoutedPeers peers;
  return peers;
}

}  // namespace

void mark_relay_routed(const SocketAddr& peer, bool routed) {
  auto& peers = relay_routed_peers();
  std::unique_lock lock(peers.mutex);
  if (routed) {
    peers.addresses.insert(peer.to_string());
  } else {
    peers.addresses.erase(peer.to_string());
  }
}

bool is_relay_routed(const SocketAddr& peer) {
  auto& peers = relay_routed_peers();
  std::shared_lock lock(peers.mutex);
  return peers.addresses.contains(peer.to_string());
}

}  // namespace velta::network
