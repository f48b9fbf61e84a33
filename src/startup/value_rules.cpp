#include "startup/value_rules.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstdlib>

#include <fmt/core.h>

#include "sync/slot_manager.hpp"
#include "util/clock.hpp"
#include "util/fatal.hpp"

namespace velta::startup {
namespace {

constexpr const char* kLoopback = "127.0.0.1";

bool is_ip_text(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

std::optional<std::string> address_text(const sockaddr* addr) {
  char text[INET6_ADDRSTRLEN] = {};
  const void* raw = nullptr;
  if (addr->sa_family == AF_INET) {
    raw = &reinterpret_cast<const sockaddr_in*>(addr)->sin_addr;
  } else if (addr->sa_family == AF_INET6) {
    raw = &reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr;
  } else {
    return std::nullopt;
  }
  if (inet_ntop(addr->sa_family, raw, text, sizeof text) == nullptr) return std::nullopt;
  return std::string(text);
}

runtime::NativeThread spawn_named_or_exit(const char* name, std::function<void()> body,
                                         FatalExit (*on_error)(std::string_view)) {
  auto thread = runtime::spawn_thread(runtime::ThreadOptions{name}, std::move(body));
  if (!thread) {
    const FatalExit fatal = on_error(thread.error());
    util::fatal_error(fatal.context, fatal.detail, fatal.code);
  }
  return std::move(*thread);
}

}  // namespace

std::optional<std::uint16_t> parse_port(std::string_view text) { return util::parse_unsigned<std::uint16_t>(text); }

std::optional<std::uint16_t> parse_optional_port(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  return parse_port(*text);
}

std::string resolve_host_ip(const std::string& host, std::uint16_t port) {
  if (is_ip_text(host)) return host;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0 || found == nullptr) return kLoopback;
  std::optional<std::string> ip;
  for (const addrinfo* ai = found; ai != nullptr && !ip; ai = ai->ai_next) {
    if (ai->ai_addr != nullptr) ip = address_text(ai->ai_addr);
  }
  freeaddrinfo(found);
  return ip.value_or(kLoopback);
}

std::string default_local_ip(std::optional<std::string> ip) { return ip ? std::move(*ip) : kLoopback; }

std::string default_node_label(std::optional<std::string> node_id) {
  return node_id ? std::move(*node_id) : "unknown-node";
}

std::string default_node_type(std::optional<std::string> node_type) {
  return node_type ? std::move(*node_type) : "fullnode";
}

std::uint64_t default_genesis_time(std::optional<std::uint64_t> unix_secs) {
  return unix_secs ? *unix_secs : util::unix_seconds();
}

std::string_view short_hash(std::string_view hash) {
  // Count characters, not bytes, so a multi-byte character is never cut.
  std::size_t pos = 0;
  for (int chars = 0; chars < 8 && pos < hash.size(); ++chars) {
    ++pos;
    while (pos < hash.size() && (static_cast<unsigned char>(hash[pos]) & 0xC0) == 0x80) ++pos;
  }
  return hash.substr(0, pos);
}

Unexpected<std::string> port_allocation_error(std::string_view message) {
  return Err(fmt::format("allocate ports: {}", message));
}

Unexpected<std::string> genesis_preflight_error(std::string_view message) {
  return Err(fmt::format("Darid-Arozer genesis preflight failed: {}", message));
}

Unexpected<std::string> replay_error(std::string_view message) { return Err(std::string(message)); }

FatalExit production_thread_fatal(std::string_view cause) {
  return FatalExit{"Block Production", 1, fmt::format("Failed to spawn thread: {}", cause)};
}

FatalExit heartbeat_watchdog_fatal(std::string_view cause) {
  return FatalExit{"Production Heartbeat", 91, fmt::format("Failed to spawn production heartbeat watchdog: {}", cause)};
}

runtime::NativeThread spawn_production_thread_or_exit(std::function<void()> body) {
  return spawn_named_or_exit("block-production", std::move(body), production_thread_fatal);
}

runtime::NativeThread spawn_heartbeat_watchdog_or_exit(std::function<void()> body) {
  return spawn_named_or_exit("prod-heartbeat-watchdog", std::move(body), heartbeat_watchdog_fatal);
}

void clear_startup_sync_flag() { sync::set_startup_sync_mode(std::nullopt); }

}  // namespace velta::startup
