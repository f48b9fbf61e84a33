#include "network/quic_inbound_handler.hpp"

#include <algorithm>
#include <utility>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "netparams/network.hpp"
#include "network/gossip_envelope.hpp"
#include "network/peer_addresses.hpp"
#include "network/peer_admission.hpp"
#include "network/peer_manager.hpp"
#include "network/pin_store.hpp"
#include "node/config_cache.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/task_group.hpp"
#include "runtime/timer.hpp"
#include "staking/min_stake.hpp"
#include "util/base58.hpp"
#include "util/duration_format.hpp"
#include "util/env.hpp"
#include "util/log.hpp"

namespace velta::network {
namespace {

constexpr const char* kInboundLog = kQuicListenerLogTarget;

std::string inbound_id_head(const std::string& text, std::size_t n) { return text.substr(0, std::min(n, text.size())); }

bool inbound_iequals(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

// Why the handshake phase ended without a peer.
struct InboundStreamAcceptFailed {
  ConnectionError error;
};
struct InboundHandshakeFailed {
  std::string error;
};
using InboundHandshake = std::variant<HandshakeRequest, InboundStreamAcceptFailed, InboundHandshakeFailed>;

// Waits for the peer's first bidirectional stream and answers the handshake on it.
runtime::Task<InboundHandshake> inbound_handshake(std::shared_ptr<QuicConnection> connection,
                                                  const InboundHandlerOptions& options, const ListenerAddress& local) {
  auto stream = co_await connection->accept_bi();
  if (!stream) co_return InboundStreamAcceptFailed{std::move(stream.error())};
  HandshakeServerArgs args;
  args.send = std::move(stream->send);
  args.recv = std::make_shared<RecvSlot>(std::move(stream->recv));
  args.peer_addr = connection->remote_address();
  args.advertised_quic_addr = local.address;
  args.identity = options.identity;
  args.peers = options.peers;
  args.storage = options.storage;
  args.actual_quic_port = local.port;
  args.local_cert_hash = options.own_cert_hash;
  // The server asks no client certificate, so there is none to compare.
  args.observed_peer_cert_hash = std::nullopt;
  auto request = co_await respond_handshake(std::move(args), options.handshake);
  if (!request) co_return InboundHandshakeFailed{std::move(request.error())};
  co_return std::move(*request);
}

// Ends the handshake phase: closes the connection and marks its address disconnected.
runtime::Task<void> refuse_inbound_connection(QuicConnection& connection, PeerManager& peers, const std::string& remote,
                                      std::uint64_t code, std::string_view reason) {
  connection.close(code, reason);
  co_await peers.mark_disconnected(remote);
}

runtime::Task<void> announce_validator_to_peer(std::shared_ptr<QuicConnection> connection, const InboundHandlerOptions& options,
                                       const std::string& own_id, const std::string& peer_id) {
  const node::NodeConfig& config = options.config ? *options.config : node::config_or_default();
  AnnouncementCheck check;
  check.role = announcement_role(util::env_text("NODE_TYPE"), config.node_role);
  check.is_validator = config.is_validator;
  check.disable_consensus = config.disable_consensus;
  if (options.own_stake) check.stake = co_await options.own_stake(own_id);
  check.min_stake = staking::min_validator_stake();
  if (!announcement_eligible(check)) {
    VLOG_DEBUG(kInboundLog,
               "🚫 [ACCEPTOR] Skipping ValidatorAnnouncement to {}: role={} is_validator={} disable_consensus={} "
               "stake={} min={}",
               peer_id, check.role, check.is_validator, check.disable_consensus, check.stake, check.min_stake);
    co_return;
  }
  auto stream = co_await connection->open_uni();
  if (!stream) co_return;
  GossipEnvelope envelope = new_envelope(gossip::ValidatorAnnouncement{own_id, check.stake, "active"});
  envelope.cluster_id = options.cluster_id.value_or(netparams::cluster_identifier());
  auto bytes = encode_envelope(envelope);
  if (!bytes) co_return;
  auto written = co_await (*stream)->write_all(*bytes);
  if (!written) {
    VLOG_WARN(kInboundLog, "⚠️ Failed to send ValidatorAnnouncement (acceptor) to {}: {}", peer_id,
              written.error().to_string());
    co_return;
  }
  (void)co_await (*stream)->finish();
  VLOG_INFO(kInboundLog, "📢 [ACCEPTOR] Sent ValidatorAnnouncement to {} (stake={})", peer_id, check.stake);
}

// Hands every bidirectional stream of the peer to the request handler until the connection
// ends. Requests still running then are cancelled and awaited.
runtime::Task<void> serve_bi_streams(std::shared_ptr<QuicConnection> connection,
                                     std::shared_ptr<const InboundHandlerOptions> options, std::string peer_id,
                                     ListenerAddress local) {
  runtime::TaskGroup requests(co_await boost::asio::this_coro::executor,
                              std::max<std::size_t>(options->limits.max_bi_stream_tasks, 1));
  const std::string own_ip = local.node_ip.to_string();
  for (;;) {
    auto stream = co_await connection->accept_bi();
    if (!stream) {
      const std::string error = stream.error().to_string();
      if (error.find("ConnectionClosed") != std::string::npos || error.find("ApplicationClosed") != std::string::npos) {
        VLOG_DEBUG(kInboundLog, "🔒 Connection closed by peer {}: {}", peer_id, error);
      } else {
        VLOG_ERROR(kInboundLog, "❌ BI-stream error for peer {}: {}", peer_id, error);
      }
      break;
    }
    VLOG_DEBUG(kInboundLog, "🔄 New BI stream from peer {}", peer_id);
    if (!options->bi_stream_handler) continue;  // dropping both halves abandons the stream
    const std::uint64_t index = stream->recv->id() >> 2;
    BiStreamRequest request{peer_id, connection, std::move(*stream), own_ip, local.port};
    auto task = options->bi_stream_handler(std::move(request));
    if (!requests.try_spawn(std::move(task))) {
      VLOG_DEBUG(kInboundLog, "BI stream {} from {} skipped: {} request tasks running", index, peer_id,
                 requests.size());
    }
  }
  co_await requests.stop();
}

}  // namespace

std::string announcement_role(const std::optional<std::string>& node_type_env,
                              const std::optional<std::string>& configured_role) {
  if (node_type_env) return *node_type_env;
  return configured_role.value_or("validator");
}

bool announcement_eligible(const AnnouncementCheck& check) {
  return !check.disable_consensus && check.is_validator && inbound_iequals(check.role, "validator") &&
         check.stake != 0 && check.stake >= check.min_stake;
}

runtime::Task<void> handle_connection(std::shared_ptr<QuicConnection> connection, ListenerAddress local,
                                      std::shared_ptr<const InboundHandlerOptions> options) {
  const SocketAddr remote = connection->remote_address();
  const std::string remote_text = remote.to_string();
  PeerManager& peers = *options->peers;
  VLOG_INFO(kInboundLog, "[Connection Handler] New connection from {}", remote_text);

  const runtime::Duration limit = options->limits.handshake;
  auto phase = co_await runtime::with_timeout(inbound_handshake(connection, *options, local), limit);
  if (!phase) {
    VLOG_ERROR(kInboundLog, "⏰ Handshake from {} timed out (limit={})", remote_text, util::format_duration(limit));
    co_await refuse_inbound_connection(*connection, peers, remote_text, 1, "handshake timeout");
    co_return;
  }
  if (auto* failed = std::get_if<InboundStreamAcceptFailed>(&*phase)) {
    VLOG_ERROR(kInboundLog, "❌ Accepting handshake stream from {} failed: {}", remote_text,
               failed->error.to_string());
    co_await refuse_inbound_connection(*connection, peers, remote_text, 2, "stream accept error");
    co_return;
  }
  if (auto* failed = std::get_if<InboundHandshakeFailed>(&*phase)) {
    VLOG_ERROR(kInboundLog, "❌ Handshake failed with {}: {}", remote_text, failed->error);
    co_await refuse_inbound_connection(*connection, peers, remote_text, 1, "handshake failed");
    co_return;
  }
  const HandshakeRequest& request = std::get<HandshakeRequest>(*phase);

  const SocketAddr resolved = choose_dial_addr(remote, request.advertised_addr, request.quic_port);
  const std::string peer_id = util::base58_encode(request.node_pubkey);
  VLOG_INFO(kInboundLog, "🤝 Handshake successful with peer {} at {}", peer_id, remote_text);

  PinStoreCache& pins = options->pins != nullptr ? *options->pins : pin_store_cache();
  auto bind = [label = options->binding_label, remote_text, peer_id, &pins] {
    return bind_node_id(label, remote_text, peer_id, pins);
  };
  Status bound = co_await runtime::run_blocking(std::move(bind));
  if (!bound) {
    VLOG_ERROR(kInboundLog, "❌ [INBOUND] Identity-binding rejected handshake from {}: {}", remote_text,
               bound.error());
    co_await refuse_inbound_connection(*connection, peers, remote_text, 1, "identity binding failed");
    co_return;
  }

  if (peers.peers().update(peer_id, [&](PeerInfo& record) { record.validator_pubkey = peer_id; })) {
    VLOG_INFO(kInboundLog, "✅ [INBOUND] Stored validator pubkey from handshake: {}", inbound_id_head(peer_id, 12));
  }

  if (!co_await register_connection(options->peers, options->storage, peer_id, resolved, connection, true)) {
    VLOG_INFO(kInboundLog,
              "🛡️ [TIE-BREAKER] Inbound connection to {} rejected by tie-breaker; bailing out of handle_connection",
              inbound_id_head(peer_id, 8));
    co_return;
  }

  if (auto transport = peers.linked_transport()) {
    {
      auto table = co_await transport->active_connections.write();
      (*table)[peer_id] = connection;
    }
    VLOG_INFO(kInboundLog, "🔗 [QUIC] Registered incoming connection from {} in active_connections", peer_id);
  }

  peers.update_peer_score(peer_id, 10.0F);

  const std::string own_id = util::base58_encode(options->identity->public_key);
  co_await announce_validator_to_peer(connection, *options, own_id, peer_id);

  auto uni = std::make_shared<InboundPeerContext>();
  uni->peer_id = peer_id;
  uni->connection = connection;
  uni->peers = options->peers;
  uni->cluster_id = options->cluster_id.value_or(netparams::cluster_identifier());
  uni->limits = options->limits.uni;
  uni->services = options->uni_services;
  VLOG_DEBUG(kInboundLog, "🛂 [QUIC] Started accept_uni loop for peer {}", peer_id);
  VLOG_DEBUG(kInboundLog, "🛂 [QUIC] Started accept_bi loop for peer {}", peer_id);
  using boost::asio::experimental::awaitable_operators::operator&&;
  co_await (accept_unidirectional_streams(std::move(uni)) && serve_bi_streams(connection, options, peer_id, local));
}

InboundHandler inbound_connection_handler(std::shared_ptr<const InboundHandlerOptions> options) {
  return [options = std::move(options)](std::shared_ptr<QuicConnection> connection, const ListenerAddress& local) {
    return handle_connection(std::move(connection), local, options);
  };
}

}  // namespace velta::network
