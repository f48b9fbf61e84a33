#include "network/udp_hello.hpp"

#include <boost/asio/this_coro.hpp>

#include <fmt/core.h>

#include "blockchain/state/chain_helpers.hpp"
#include "crypto/random.hpp"
#include "network/gossip_broadcast.hpp"
#include "network/gossip_codec.hpp"
#include "network/gossip_egress.hpp"
#include "network/gossip_socket.hpp"
#include "network/hello_handling.hpp"
#include "network/udp_bootstrap.hpp"
#include "network/peer_admission.hpp"
#include "network/peer_manager.hpp"
#include "network/udp_frame.hpp"
#include "network/udp_receive.hpp"
#include "network/udp_socket.hpp"
#include "node/config_cache.hpp"
#include "node/node_id.hpp"
#include "node/node_identity.hpp"
#include "runtime/timer.hpp"
#include "staking/min_stake.hpp"
#include "util/base58.hpp"
#include "util/env.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"
#include "validator/directory.hpp"

namespace velta::network {
namespace {

std::int64_t hello_whole_seconds(runtime::Clock::time_point from, runtime::Clock::time_point to) {
  return to <= from ? 0 : std::chrono::duration_cast<std::chrono::seconds>(to - from).count();
}

void hello_append_u64_le(Bytes& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

}  // namespace

UdpHelloState& udp_hello_state() {
  static UdpHelloState state;
  return state;
}

std::string self_delta_json(const crypto::Ed25519KeyPair& key_pair, const std::string& node_id, std::uint64_t stake,
                            std::uint64_t epoch) {
  Bytes signing = util::base58_decode(node_id).value_or(Bytes{});
  hello_append_u64_le(signing, stake);
  signing.push_back(0x01);
  hello_append_u64_le(signing, epoch);
  const auto signature = crypto::ed25519_sign(key_pair, signing);
  std::string key_numbers;
  for (std::size_t i = 0; i < key_pair.public_key.size(); ++i) {
    if (i > 0) key_numbers += ',';
    key_numbers += std::to_string(key_pair.public_key[i]);
  }
  return fmt::format(
      R"({{"epoch":{},"is_online":true,"last_seen_instant":null,"public_key":[{}],"signature_b58":"{}","signer":null,"stake":{}}})",
      epoch, key_numbers, util::base58_encode(signature), stake);
}

UdpHelloHandler::UdpHelloHandler(UdpHelloServices services, UdpHelloState& state)
    : services_(std::move(services)), state_(state) {
  auto& s = services_;
  if (!s.udp_allowed) s.udp_allowed = udp_gossip_allowed;
  if (!s.own_id) s.own_id = [] { return node::get_node_id(); };
  if (!s.validators) s.validators = [] { return validator::get_validator_set_manager(); };
  if (!s.key_pair) {
    s.key_pair = [] { return std::make_shared<const crypto::Ed25519KeyPair>(node::clone_node_keypair()); };
  }
  if (!s.cached_config) {
    s.cached_config = []() -> std::optional<node::NodeConfig> {
      if (const node::NodeConfig* cached = node::CONFIG_CACHE.get()) return *cached;
      return std::nullopt;
    };
  }
  if (!s.broadcast) s.broadcast = [](GossipMessage m) { return broadcast_gossip(std::move(m)); };
  if (!s.dial_jitter_ms) {
    s.dial_jitter_ms = [] { return crypto::random_array<8>()[0] % kHelloDialJitterMs; };
  }
}

bool UdpHelloHandler::admit(const SocketAddr& source, runtime::Clock::time_point now) {
  const std::string ip = source.ip.to_string();
  std::lock_guard lock(state_.mutex);
  auto& table = state_.hello_rate_limit;
  if (auto it = table.find(ip); it != table.end() && hello_whole_seconds(it->second, now) < kHelloRateWindow.count()) {
    return false;
  }
  table[ip] = now;
  std::erase_if(table, [&](const auto& e) { return hello_whole_seconds(e.second, now) >= kHelloRateForget.count(); });
  return true;
}

runtime::Task<void> UdpHelloHandler::handle_udp_hello(SocketAddr source, Bytes payload) {
  const std::string from = source.to_string();
  if (!services_.udp_allowed()) {
    VLOG_DEBUG(kNetworkLogTarget, "[QUIC ONLY] Ignoring legacy UDP Hello from {}", from);
    co_return;
  }
  const auto now = runtime::now(co_await boost::asio::this_coro::executor);
  if (!admit(source, now)) co_return;
  auto decoded = decode_udp_hello(payload);
  if (!decoded) {
    VLOG_WARN(kNetworkLogTarget, "Failed to deserialize UDP Hello from {}: {}", from, decoded.error().message);
    co_return;
  }
  if (services_.peers) {
    auto recording = handle_hello(source, services_.peers, *decoded);
    co_await std::move(recording);
    maybe_dial(source, *decoded);
  }
  co_await self_delta();
  co_await reciprocate(source, now);
}

void UdpHelloHandler::maybe_dial(const SocketAddr& source, const UdpHello& hello) {
  const std::string& sender = hello.sender;
  if (sender == services_.own_id()) return;
  if (source.port != hello.udp_port) {
    VLOG_INFO(kNetworkLogTarget,
              "[CGNAT] Peer {} is behind NAT (UDP src:{} ≠ gossip:{}), skipping outbound QUIC dial — rely on their "
              "bootstrap connect",
              util::char_prefix(sender, 8), source.port, hello.udp_port);
    return;
  }
  const auto record = services_.peers->peers().get(sender);
  if (!record) {
    VLOG_DEBUG(kNetworkLogTarget, "[UDP Hello] Ignoring QUIC dial trigger from unknown peer {}",
               util::char_prefix(sender, 8));
    return;
  }
  if (record->quic_addr) return;
  if (record->dial_suppressed_until && *record->dial_suppressed_until > services_.peers->now()) return;
  if (!services_.spawn) return;
  const SocketAddr dial{source.ip.without_scope(), hello.quic_port};
  if (services_.dial) {
    services_.spawn(services_.dial(sender, dial));
  } else {
    services_.spawn(dial_from_hello(sender, dial));
  }
}

runtime::Task<void> UdpHelloHandler::dial_from_hello(std::string sender, SocketAddr dial) {
  co_await runtime::sleep(std::chrono::milliseconds(services_.dial_jitter_ms() % kHelloDialJitterMs));
  VLOG_INFO(kNetworkLogTarget, "[UDP Hello] Initiating QUIC connection to {} at {}", sender, dial.to_string());
  const RetryConnect connect = services_.connect ? services_.connect : endpoint_retry_connect();
  auto connecting = connect(dial, dial.ip.to_string(), dial.to_string());
  auto connected = co_await std::move(connecting);
  if (!connected) {
    if (connected.error().started) {
      VLOG_WARN(kNetworkLogTarget, "[UDP Hello] Connection failed to {}: {}", sender, connected.error().text);
    } else {
      VLOG_WARN(kNetworkLogTarget, "[UDP Hello] Connect call failed to {}: {}", sender, connected.error().text);
    }
    co_return;
  }
  VLOG_INFO(kNetworkLogTarget, "[UDP Hello] Connected to {} at {}", sender, dial.to_string());
  Status admitted = Err(std::string("no connection admission"));
  if (services_.admit_connection) {
    auto admitting = services_.admit_connection(std::move(*connected));
    admitted = co_await std::move(admitting);
  }
  if (!admitted) VLOG_WARN(kNetworkLogTarget, "[UDP Hello] Handshake failed with {}: {}", sender, admitted.error());
}

runtime::Task<void> UdpHelloHandler::self_delta() {
  const std::string own = services_.own_id();
  auto directory = services_.validators();
  const auto listed = [&](const genesis::ValidatorSet& set) {
    for (const auto& v : set.validators) {
      if (blockchain::validator_key_matches(own, v.public_key)) return &v;
    }
    return static_cast<const staking::ValidatorInfo*>(nullptr);
  };
  auto finish = [&] {
    std::lock_guard lock(state_.mutex);
    state_.opportunistic_first_pass_done = true;
  };
  bool first_pass_done = false;
  {
    std::lock_guard lock(state_.mutex);
    first_pass_done = state_.opportunistic_first_pass_done;
  }
  if (!directory) {
    finish();
    co_return;
  }
  if (first_pass_done) {
    auto reading = directory->get_validator_set();
    const auto set = co_await std::move(reading);
    if (listed(set)) co_return;
  }
  const node::NodeConfig config = services_.cached_config().value_or(node::config_or_default());
  // The configured role when start-up fixed one, else NODE_TYPE, else "validator".
  const std::string role = util::node_type().value_or("validator");
  if (config.disable_consensus || !config.is_validator || !util::equals_ignore_ascii_case(role, "validator")) {
    VLOG_DEBUG(kNetworkLogTarget,
               "Skipping opportunistic ValidatorSetDelta for {}: node_role={} is_validator={} disable_consensus={}",
               util::char_prefix(own, 8), role, config.is_validator, config.disable_consensus);
    finish();
    co_return;
  }
  auto reading = directory->get_validator_set();
  const auto set = co_await std::move(reading);
  const auto* mine = listed(set);
  const bool present = mine != nullptr;
  const std::string key = fmt::format("{}:{}", own, set.epoch);
  {
    std::lock_guard lock(state_.mutex);
    if (present && state_.opportunistic_delta_keys.contains(key)) {
      state_.opportunistic_first_pass_done = true;
      co_return;
    }
  }
  std::uint64_t stake = 0;
  if (present) {
    stake = mine->stake;
  } else if (services_.static_stake_of) {
    stake = services_.static_stake_of(own).value_or(0);
  }
  const std::uint64_t minimum = staking::min_validator_stake();
  if (stake == 0 || stake < minimum) {
    VLOG_INFO(kNetworkLogTarget, "Skipping opportunistic ValidatorSetDelta for {}: stake {} below consensus minimum {}",
              util::char_prefix(own, 8), stake, minimum);
    finish();
    co_return;
  }
  const auto key_pair = services_.key_pair();
  gossip::ValidatorSetDelta delta{gossip::ValidatorSetDeltaOp::Update, self_delta_json(*key_pair, own, stake, set.epoch),
                                  set.epoch};
  GossipMessageData data(std::move(delta));
  auto sending = services_.broadcast(new_gossip_message(own, std::move(data)));
  auto sent = co_await std::move(sending);
  if (sent) {
    {
      std::lock_guard lock(state_.mutex);
      state_.opportunistic_delta_keys.insert(key);
    }
    VLOG_INFO(kNetworkLogTarget, "Opportunistically broadcast self ValidatorSetDelta (stake={}, epoch={}, present={})",
              stake, set.epoch, present);
  } else {
    VLOG_WARN(kNetworkLogTarget, "Opportunistic self-delta broadcast failed: {}", sent.error().to_string());
  }
  finish();
}

runtime::Task<void> UdpHelloHandler::reciprocate(SocketAddr source, runtime::Clock::time_point now) {
  {
    const std::string ip = source.ip.to_string();
    std::lock_guard lock(state_.mutex);
    auto& table = state_.reciprocal_hello_limit;
    if (table.size() > kReciprocalHelloSweepAbove) {
      std::erase_if(table,
                    [&](const auto& e) { return hello_whole_seconds(e.second, now) >= kReciprocalHelloForget.count(); });
    }
    if (auto it = table.find(ip);
        it != table.end() && hello_whole_seconds(it->second, now) < kReciprocalHelloSpacing.count()) {
      co_return;
    }
    table[ip] = now;
  }
  const auto config = services_.cached_config();
  if (!config) co_return;
  std::shared_ptr<UdpSocket> socket;
  if (services_.socket) {
    socket = services_.socket();
  } else if (auto gossip = get_udp_socket()) {
    auto shared = shared_udp_socket(**gossip, co_await boost::asio::this_coro::executor);
    if (shared) socket = *shared;
  }
  if (!socket) co_return;
  auto hello = encode_udp_hello(UdpHello{services_.own_id(), config->udp_port, config->port, config->http_port});
  if (!hello) co_return;
  auto sending = socket->send_to(frame_udp_datagram(UdpFrameKind::hello, *hello), source);
  auto sent = co_await std::move(sending);
  if (!sent) {
    VLOG_WARN(kNetworkLogTarget, "Failed to send reciprocal UDP Hello to {}: {}", source.to_string(), sent.error());
  } else {
    VLOG_DEBUG(kNetworkLogTarget, "Sent reciprocal UDP Hello to {}", source.to_string());
  }
}

}  // namespace velta::network
