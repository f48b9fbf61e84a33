#pragma once
// The start-up hello: once, after the gossip socket is bound and the receive loop started,
// this node sends one framed UdpHello (its id and UDP, QUIC and HTTP ports) to every bootstrap
// address. The addresses come from the first source that yields any: the keys of the `peers`
// column family, the configuration file's bootstrap_nodes, then BOOTSTRAP_NODES.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "codec/compact.hpp"
#include "node/config.hpp"
#include "runtime/task.hpp"
#include "util/bytes.hpp"
#include "util/result.hpp"

namespace velta::storage {
class Store;
}

namespace velta::network {

class UdpSocket;

inline constexpr const char* kNetworkConfigPathVar = "NETWORK_CONFIG_PATH";
inline constexpr const char* kBootstrapNodesVar = "BOOTSTRAP_NODES";
// Advertised when no configuration is cached.
inline constexpr std::uint16_t kHelloFallbackQuicPort = 9001;
inline constexpr std::uint16_t kHelloFallbackHttpPort = 8899;

// What the start-up hello reads besides the database: by default the process-wide ones.
struct BootstrapHelloContext {
  std::string node_id;                           // get_node_id
  std::optional<node::NodeConfig> cached_config;  // the cached configuration, if any
  std::optional<std::string> config_path;        // NETWORK_CONFIG_PATH, else the argument after "--config"
  std::function<Result<node::NodeConfig>(const std::optional<std::string>&)> load_config;  // load_node_config
  std::function<bool()> udp_allowed;                                                       // VELTA_ALLOW_UDP_GOSSIP
};

// The process-wide context; `args` are the process arguments.
BootstrapHelloContext process_bootstrap_context(std::span<const std::string> args);

// The framed hello datagram (kind 1).
codec::CompactResult<Bytes> bootstrap_hello_datagram(const std::string& node_id, std::uint16_t udp_port,
                                                     std::uint16_t quic_port, std::uint16_t http_port);

// BOOTSTRAP_NODES split at commas, pieces trimmed, blanks dropped.
std::vector<std::string> split_bootstrap_list(std::string_view text);

// The bootstrap addresses of the first source that yields any (logged as it is chosen).
std::vector<std::string> collect_bootstrap_addresses(const storage::Store* db, const BootstrapHelloContext& context);

// Sends the hello to every address once, in order. The only error is a hello that cannot be
// encoded; everything else is logged and skipped.
runtime::Task<Status> load_bootstrap_peers(std::shared_ptr<UdpSocket> socket, std::shared_ptr<storage::Store> db,
                                           std::uint16_t udp_port, BootstrapHelloContext context);

}  // namespace velta::network
