#pragma once
// Loading the node configuration into CONFIG_CACHE.
//
// With a path: the file (a leading UTF-8 byte-order mark dropped) is read strictly; a file the
// strict form refuses is logged with the strict error (line and column) and read again key by
// key with the loader defaults; a missing file is replaced by a generated first-run file.
// Without a path the loader defaults are used and nothing is written or cached. The record is
// then completed (configured validator key pre-loaded as the node key pair, node id, LAN
// address, DNS seeds, allocated ports), normalised and validated, and cached when a path was
// given. A validator whose configured key pair does not load is refused: it never runs under
// a fallback identity.
//
// The loader blocks (file I/O, host-name resolution, port checks): start-up runs it before
// the runtime starts or on the blocking pool.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "node/config.hpp"
#include "node/node_identity.hpp"
#include "util/result.hpp"
#include "util/set_once.hpp"

namespace velta::network {
struct AllocatedPorts;
}

namespace velta::node {

inline constexpr std::uint16_t kDefaultHttpPort = 8899;
inline constexpr std::uint16_t kFirstRunHttpPort = 8901;
inline constexpr std::uint16_t kDefaultQuicPort = 9001;
inline constexpr std::uint16_t kDefaultUdpPort = 8001;
inline constexpr std::uint16_t kDnsSeedDefaultHttpPort = 8901;
inline constexpr std::uint64_t kDefaultMaxPeers = 50000;
inline constexpr const char* kLoopbackIp = "127.0.0.1";

// The loader defaults: the record of a load without a path (http_port 8899, no node_ip).
NodeConfig loader_default_config();

// Key-by-key reading of a parsed file that the strict form refused. Never fails: a key that
// is absent or of the wrong type (a number out of its field's range included) takes the
// loader default; sub-tables are read in their strict form or take the default.
NodeConfig read_node_config_lenient(const nlohmann::json& value);

// One `bootstrap_dns` entry: "host[:quic[:udp[:http]]]", missing or unparsable ports taking
// 9001, 8001 and 8901. Nothing for a blank entry.
struct DnsSeed {
  std::string host;
  std::uint16_t quic = kDefaultQuicPort;
  std::uint16_t udp = kDefaultUdpPort;
  std::uint16_t http = kDnsSeedDefaultHttpPort;

  bool operator==(const DnsSeed&) const = default;
};
std::optional<DnsSeed> parse_dns_seed(std::string_view entry);

// The address of the first non-loopback interface with an IPv4 address, in the system's
// order; nothing when there is none; an error when the interfaces cannot be listed.
Result<std::optional<std::string>> first_lan_ipv4();

using PortAllocator = std::function<Result<network::AllocatedPorts>(const nlohmann::json& config)>;

class ConfigLoader {
 public:
  struct Deps {
    util::SetOnce<NodeConfig>* cache;  // CONFIG_CACHE
    NodeIdentity* identity;            // receives the configured validator key pair
    PortAllocator allocate_ports;
  };
  explicit ConfigLoader(Deps deps) : deps_(std::move(deps)) {}

  // The cached record when there is one (the path is then not looked at); otherwise a load.
  // Errors: the file's read error, the JSON syntax error, "Failed to serialize config: {}",
  // "Failed to allocate ports: {}", a validation message, the validator key refusal, or
  // "Failed to cache config".
  Result<NodeConfig> load_node_config(const std::optional<std::string>& path);

  // A copy of the cached record; before one is cached, a load without a path (with a warning).
  Result<NodeConfig> get_cached_config();

 private:
  Deps deps_;
};

// The process-wide loader over CONFIG_CACHE, the process-wide identity and the port allocator.
ConfigLoader& config_loader();
Result<NodeConfig> load_node_config(const std::optional<std::string>& path);
Result<NodeConfig> get_cached_config();

}  // namespace velta::node
