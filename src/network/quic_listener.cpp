#include "network/quic_listener.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "runtime/task_group.hpp"
#include "runtime/timer.hpp"
#include "util/duration_format.hpp"
#include "util/env.hpp"
#include "util/log.hpp"

namespace velta::network {
namespace {

constexpr const char* kListenerLog = kQuicListenerLogTarget;
constexpr std::chrono::seconds kMaxHandshakeTimeout{86'400};

std::string slot_key(const IpAddr& ip) { return ip.without_scope().to_string(); }

InboundConnSlots& slots_of(const ListenerOptions& options) {
  return options.slots != nullptr ? *options.slots : inbound_conns_per_ip();
}

// Gives the slot back when the connection task ends, however it ends.
class ConnSlotGuard {
 public:
  ConnSlotGuard(InboundConnSlots& slots, IpAddr ip) : slots_(slots), ip_(std::move(ip)) {}
  ConnSlotGuard(const ConnSlotGuard&) = delete;
  ConnSlotGuard& operator=(const ConnSlotGuard&) = delete;
  ~ConnSlotGuard() { slots_.release(ip_); }

 private:
  InboundConnSlots& slots_;
  IpAddr ip_;
};

}  // namespace

std::size_t parse_max_conns_per_ip(const std::optional<std::string>& text) {
  if (!text) return kDefaultMaxConnsPerIp;
  auto value = util::parse_unsigned<std::size_t>(*text);
  if (!value) return kDefaultMaxConnsPerIp;
  return std::max(*value, kMinMaxConnsPerIp);
}

std::size_t max_conns_per_ip() {
  static const std::size_t limit = parse_max_conns_per_ip(util::env_text("VELTA_MAX_CONNS_PER_IP"));
  return limit;
}

std::chrono::seconds parse_handshake_timeout(const std::optional<std::string>& text) {
  if (!text) return kDefaultHandshakeTimeout;
  auto value = util::parse_unsigned<std::uint64_t>(*text);
  if (!value || *value == 0) return kDefaultHandshakeTimeout;
  return std::chrono::seconds(std::min<std::uint64_t>(*value, kMaxHandshakeTimeout.count()));
}

std::chrono::seconds quic_handshake_timeout() {
  return parse_handshake_timeout(util::env_text("VELTA_QUIC_HANDSHAKE_TIMEOUT_SECS"));
}

std::size_t InboundConnSlots::active(const IpAddr& ip) const {
  std::lock_guard lock(mutex_);
  auto it = counts_.find(slot_key(ip));
  return it == counts_.end() ? 0 : it->second;
}

std::size_t InboundConnSlots::addresses() const {
  std::lock_guard lock(mutex_);
  return counts_.size();
}

void InboundConnSlots::take(const IpAddr& ip) {
  std::lock_guard lock(mutex_);
  ++counts_[slot_key(ip)];
}

void InboundConnSlots::release(const IpAddr& ip) {
  std::lock_guard lock(mutex_);
  auto it = counts_.find(slot_key(ip));
  if (it == counts_.end()) return;
  if (it->second > 1) {
    --it->second;
  } else {
    counts_.erase(it);
  }
}

InboundConnSlots& inbound_conns_per_ip() {
  static InboundConnSlots table;
  return table;
}

ListenerAddress listener_address(const std::optional<std::string>& node_ip, std::uint16_t port) {
  const std::string configured = node_ip.value_or("127.0.0.1");
  ListenerAddress out;
  out.node_ip = IpAddr::parse(configured).value_or(IpAddr::v4({127, 0, 0, 1}));
  out.port = port;
  out.address = configured + ":" + std::to_string(port);
  return out;
}

runtime::Task<void> accept_incoming_connection(quic::Incoming incoming, IpAddr remote,
                                               std::shared_ptr<const ListenerOptions> options) {
  ConnSlotGuard guard(slots_of(*options), remote);
  const std::chrono::milliseconds timeout =
      options->handshake_timeout ? *options->handshake_timeout
                                 : std::chrono::duration_cast<std::chrono::milliseconds>(quic_handshake_timeout());
  auto established = co_await runtime::with_timeout(incoming.established(), timeout);
  if (!established) {
    VLOG_WARN(kListenerLog,
              "⏱️ [CONN LIMIT] Incoming QUIC handshake from {} did not complete within {}; dropping to free the "
              "per-IP connection slot (prevents the long-run handshake leak that cuts off sync)",
              remote.to_string(), util::format_duration(timeout));
    co_return;
  }
  auto& connection = *established;
  if (!connection) {
    VLOG_ERROR(kListenerLog, "❌ Incoming QUIC connection failed: {}", connection.error().to_string());
    co_return;
  }
  co_await options->handler(std::move(*connection), options->local);
}

runtime::Task<void> start_network_listener(std::shared_ptr<quic::Endpoint> endpoint, ListenerOptions options) {
  VLOG_INFO(kListenerLog, "✅ QUIC Network Listener started; waiting for connections…");
  auto shared = std::make_shared<const ListenerOptions>(std::move(options));
  InboundConnSlots& slots = slots_of(*shared);
  const std::size_t limit = shared->max_conns_per_ip.value_or(max_conns_per_ip());
  runtime::TaskGroup connections(co_await boost::asio::this_coro::executor, std::numeric_limits<std::size_t>::max());
  for (;;) {
    auto incoming = co_await endpoint->accept();
    if (!incoming) {
      VLOG_WARN(kListenerLog, "🚪 QUIC listener loop exited (incoming == None)");
      co_return;
    }
    IpAddr remote = incoming->remote_address().ip;
    const std::size_t active = slots.active(remote);
    if (active >= limit) {
      VLOG_WARN(kListenerLog, "⚠️ [CONN LIMIT] Rejecting connection from {} — {} active (max {})", remote.to_string(),
                active, limit);
      continue;  // dropping the attempt refuses it
    }
    slots.take(remote);
    // A task the group refuses never starts, so its guard cannot give the slot back.
    if (!connections.try_spawn(accept_incoming_connection(std::move(*incoming), remote, shared))) slots.release(remote);
  }
}

}  // namespace velta::network
