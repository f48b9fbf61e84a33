#include "network/udp_bootstrap.hpp"


#include <fmt/core.h>

#include "network/gossip_codec.hpp"
#include "network/gossip_egress.hpp"
#include "network/gossip_socket.hpp"
#include "network/socket_addr.hpp"
#include "network/udp_frame.hpp"
#include "network/udp_socket.hpp"
#include "node/config_cache.hpp"
#include "node/config_loader.hpp"
#include "node/node_id.hpp"
#include "storage/schema.hpp"
#include "storage/store.hpp"
#include "util/debug_text.hpp"
#include "util/env.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"

namespace velta::network {
namespace {

// ["a", "b"]
std::string bootstrap_list_text(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += util::debug_quote(items[i]);
  }
  return out + "]";
}

std::string bootstrap_path_text(const std::optional<std::string>& path) {
  return path ? fmt::format("Some({})", util::debug_quote(*path)) : std::string("None");
}

std::vector<std::string> stored_bootstrap_addresses(const storage::Store* db) {
  std::vector<std::string> out;
  if (db == nullptr) return out;
  const auto family = db->cf(storage::PEERS_CF);
  if (family == nullptr) return out;
  storage::Cursor cursor = db->cursor(family);
  for (cursor.seek_to_first(); cursor.valid(); cursor.next()) {
    const std::string_view key = cursor.key_text();
    if (!util::is_valid_utf8(key)) return {};
    out.emplace_back(key);
  }
  return out;
}

}  // namespace

BootstrapHelloContext process_bootstrap_context(std::span<const std::string> args) {
  BootstrapHelloContext context;
  context.node_id = node::get_node_id();
  if (const node::NodeConfig* cached = node::CONFIG_CACHE.get()) context.cached_config = *cached;
  context.config_path = util::env_text(kNetworkConfigPathVar);
  if (!context.config_path) {
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
      if (args[i] == "--config") {
        context.config_path = args[i + 1];
        break;
      }
    }
  }
  context.load_config = [](const std::optional<std::string>& path) { return node::load_node_config(path); };
  context.udp_allowed = udp_gossip_allowed;
  return context;
}

codec::CompactResult<Bytes> bootstrap_hello_datagram(const std::string& node_id, std::uint16_t udp_port,
                                                     std::uint16_t quic_port, std::uint16_t http_port) {
  auto payload = encode_udp_hello(UdpHello{node_id, udp_port, quic_port, http_port});
  if (!payload) return Err(std::move(payload.error()));
  return frame_udp_datagram(UdpFrameKind::hello, *payload);
}

std::vector<std::string> split_bootstrap_list(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t comma = std::min(text.find(',', start), text.size());
    std::string_view piece = text.substr(start, comma - start);
    while (!piece.empty() && std::isspace(static_cast<unsigned char>(piece.front()))) piece.remove_prefix(1);
    while (!piece.empty() && std::isspace(static_cast<unsigned char>(piece.back()))) piece.remove_suffix(1);
    if (!piece.empty()) out.emplace_back(piece);
    start = comma + 1;
  }
  return out;
}

std::vector<std::string> collect_bootstrap_addresses(const storage::Store* db, const BootstrapHelloContext& context) {
  auto stored = stored_bootstrap_addresses(db);
  if (!stored.empty()) {
    VLOG_INFO(kNetworkLogTarget, "Loaded {} bootstrap nodes from RocksDB: {}", stored.size(), bootstrap_list_text(stored));
    return stored;
  }
  VLOG_WARN(kNetworkLogTarget, "No stored peers in RocksDB. Checking config...");
  auto loaded = context.load_config ? context.load_config(context.config_path)
                                    : Result<node::NodeConfig>(Err(std::string("no configuration loader")));
  if (!loaded) {
    VLOG_WARN(kNetworkLogTarget, "Failed to load config from {}", bootstrap_path_text(context.config_path));
  } else {
    std::vector<std::string> configured;
    for (const auto& node : loaded->bootstrap_nodes) configured.push_back(fmt::format("{}:{}", node.ip, node.udp));
    if (!configured.empty()) {
      VLOG_INFO(kNetworkLogTarget, "Loaded {} bootstrap nodes from config ({}): {}", configured.size(),
                bootstrap_path_text(context.config_path), bootstrap_list_text(configured));
      return configured;
    }
  }
  auto listed = split_bootstrap_list(util::env_text(kBootstrapNodesVar).value_or(""));
  if (!listed.empty()) {
    VLOG_INFO(kNetworkLogTarget, "Loaded {} bootstrap nodes from BOOTSTRAP_NODES: {}", listed.size(),
              bootstrap_list_text(listed));
  } else {
    VLOG_ERROR(kNetworkLogTarget,
               "No bootstrap nodes available. Provide peers via the CONFIG_PATH file (e.g. config/node*_local.json) or "
               "the BOOTSTRAP_NODES env var.");
  }
  return listed;
}

runtime::Task<Status> load_bootstrap_peers(std::shared_ptr<UdpSocket> socket, std::shared_ptr<storage::Store> db,
                                           std::uint16_t udp_port, BootstrapHelloContext context) {
  if (context.udp_allowed && !context.udp_allowed()) {
    VLOG_INFO(kNetworkLogTarget, "[QUIC ONLY] Skipping UDP gossip hello bootstrap");
    co_return Status{};
  }
  VLOG_INFO(kNetworkLogTarget, "Sending initial UDP 'hello' (framed, with ports) to bootstrap peers...");
  const std::uint16_t quic_port = context.cached_config ? context.cached_config->port : kHelloFallbackQuicPort;
  const std::uint16_t http_port = context.cached_config ? context.cached_config->http_port : kHelloFallbackHttpPort;
  auto datagram = bootstrap_hello_datagram(context.node_id, udp_port, quic_port, http_port);
  if (!datagram) {
    VLOG_WARN(kNetworkLogTarget, "Failed to serialize Hello message: {}", datagram.error().message);
    co_return Err(datagram.error().message);
  }
  const auto addresses = collect_bootstrap_addresses(db.get(), context);
  if (addresses.empty()) {
    VLOG_WARN(kNetworkLogTarget, "No bootstrap peers found to send hello message to.");
    co_return Status{};
  }
  for (const auto& text : addresses) {
    const auto addr = SocketAddr::parse(text);
    if (!addr) {
      VLOG_WARN(kNetworkLogTarget, "Invalid bootstrap peer address in config: {}", text);
      continue;
    }
    auto sending = socket->send_to(*datagram, *addr);
    auto sent = co_await std::move(sending);
    if (!sent) {
      VLOG_WARN(kNetworkLogTarget, "Failed to send UDP Hello to {}: {}", addr->to_string(), sent.error());
    } else {
      VLOG_INFO(kNetworkLogTarget, "Sent UDP Hello to {} (quic={}, udp={}, http={})", addr->to_string(), quic_port,
                udp_port, http_port);
    }
  }
  co_return Status{};
}

}  // namespace velta::network
