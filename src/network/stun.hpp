#pragma once
// A STUN Binding client (RFC 5389): the request, the checked reading of a success response,
// one query over a fresh UDP socket, and the resolver that asks a list of servers with retries
// and falls back to a caller's address.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "network/address_helpers.hpp"
#include "network/socket_addr.hpp"
#include "runtime/task.hpp"
#include "util/bytes.hpp"
#include "util/result.hpp"

namespace velta::network {

inline constexpr std::uint32_t kStunMagicCookie = 0x2112A442;
inline constexpr std::size_t kStunHeaderLen = 20;
using StunTransactionId = std::array<std::uint8_t, 12>;

// A Binding request with `id` and no attributes.
Bytes stun_binding_request(const StunTransactionId& id);
// The mapped address of a Binding success response that carries the magic cookie and `id`:
// XOR-MAPPED-ADDRESS, else MAPPED-ADDRESS. None for anything else, a short or inconsistent
// datagram, or an attribute that overruns the message.
std::optional<SocketAddr> parse_stun_binding_response(ByteView datagram, const StunTransactionId& id);

struct StunFailure {
  bool timed_out = false;
  std::string text;
};
// One Binding query to `server` from a fresh UDP socket bound to the wildcard of the server's
// family. Datagrams from other addresses and answers that do not match are ignored until
// `timeout` ends the wait.
runtime::Task<Result<SocketAddr, StunFailure>> stun_binding_query(SocketAddr server, runtime::Duration timeout);
using StunQuery = std::function<runtime::Task<Result<SocketAddr, StunFailure>>(SocketAddr, runtime::Duration)>;

// "ip:port" as it stands, else the host before the last ':' resolved with the port after it:
// every address, in resolver order. Blocks: call it from the blocking pool.
using StunServerLookup = std::function<std::vector<SocketAddr>(const std::string& server)>;
std::vector<SocketAddr> resolve_stun_server(const std::string& server);

// DISABLE_STUN: "1" or "true" in any letter case.
bool stun_disabled_by_env(const EnvRead& env);

struct StunSettings {
  std::vector<std::string> servers;
  std::uint64_t query_timeout_secs = 5;
  std::uint32_t max_retries = 2;
  bool enabled = true;
};
// The three default servers, 5 s, 2 attempts, enabled.
StunSettings default_stun_settings();

struct StunResolverDeps {
  EnvRead env = process_env_read();
  StunQuery query = stun_binding_query;
  StunServerLookup lookup = resolve_stun_server;
};

// The mapped address of the first server that answers (each tried max_retries times, each
// attempt bounded by query_timeout_secs), else `fallback`. FAST_TEST or DISABLE_STUN answer
// the fallback at once. Never fails.
runtime::Task<SocketAddr> resolve_public_addr(std::shared_ptr<const StunSettings> settings, SocketAddr fallback,
                                              StunResolverDeps deps = {});

}  // namespace velta::network
