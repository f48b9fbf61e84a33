#include "network/peer_slot_query.hpp"

#include <utility>

#include <fmt/core.h>

#include "network/gossip_codec.hpp"
#include "network/gossip_message.hpp"
#include "network/gossip_network.hpp"
#include "network/peer_manager.hpp"
#include "network/singletons.hpp"
#include "node/node_id.hpp"
#include "runtime/timer.hpp"
#include "util/env.hpp"
#include "util/log.hpp"

namespace velta::network {
namespace {

constexpr const char* kSlotQueryLog = "velta_blockchain::network::net_init";

std::shared_ptr<QuicConnection> slot_query_registry_connection(const std::string& peer_id) {
  auto network = get_gossip_network();
  auto record = network->peer_manager->peers().get(peer_id);
  if (!record || !record->quic_state) return nullptr;
  return record->quic_state->connection;
}

}  // namespace

std::chrono::milliseconds slot_query_timeout(const std::optional<std::string>& value) {
  std::chrono::milliseconds ms = kSlotQueryDefaultTimeout;
  if (value) {
    if (auto parsed = util::parse_unsigned_u64(*value)) {
      ms = std::chrono::milliseconds(std::min<std::uint64_t>(*parsed, kSlotQueryMaxTimeout.count()));
    }
  }
  return std::clamp(ms, kSlotQueryMinTimeout, kSlotQueryMaxTimeout);
}

std::chrono::milliseconds slot_query_timeout() { return slot_query_timeout(util::env_text(kSlotQueryTimeoutVar)); }

runtime::Task<Result<std::uint64_t, std::string>> query_peer_slot(std::shared_ptr<QuicConnection> connection,
                                                                  std::string peer_id, SlotQueryServices services) {
  auto opening = connection->open_bi();
  auto opened = co_await std::move(opening);
  std::shared_ptr<QuicConnection> fallback;
  if (!opened) {
    std::string first = fmt::format("Failed to open stream for slot query: {}", opened.error().to_string());
    fallback = services.registry_connection ? services.registry_connection(peer_id)
                                            : slot_query_registry_connection(peer_id);
    if (!fallback) co_return Err(std::move(first));
    auto reopening = fallback->open_bi();
    opened = co_await std::move(reopening);
    if (!opened) co_return Err(std::move(first));
  }
  BiStream stream = std::move(*opened);
  const std::string own = services.own_id ? services.own_id() : node::get_node_id();
  const GossipMessage query{kGossipProtocolVersion, own, GossipMessageData(gossip::SlotQuery{}), 1, {}};
  auto request = encode_gossip_message(query);
  if (!request) co_return Err(fmt::format("Failed to serialize slot query: {}", request.error().message));
  auto writing = stream.send->write_all(*request);
  if (auto written = co_await std::move(writing); !written) {
    co_return Err(fmt::format("Failed to send slot query: {}", written.error().to_string()));
  }
  auto finishing = stream.send->finish();
  if (auto finished = co_await std::move(finishing); !finished) {
    co_return Err(fmt::format("Failed to finish send stream: {}", finished.error().to_string()));
  }
  auto reading = runtime::with_timeout(stream.recv->read_to_end(kSlotReplyLimit), slot_query_timeout());
  auto read = co_await std::move(reading);
  if (!read) co_return Err(std::string("Timeout waiting for slot response"));
  if (!*read) co_return Err(fmt::format("Failed to read slot response: {}", read->error().to_string()));
  const std::vector<std::uint8_t>& reply = **read;
  if (reply.empty()) co_return Err(std::string("Peer closed connection without response"));
  auto decoded = decode_gossip_message(reply);
  if (!decoded) co_return Err(fmt::format("Failed to deserialize slot response: {}", decoded.error().message));
  const auto* response = std::get_if<gossip::SlotResponse>(&decoded->data);
  if (!response) co_return Err(fmt::format("Unexpected response type from peer {}", peer_id));
  VLOG_INFO(kSlotQueryLog, "[SlotQuery] Peer {} reported slot: {}", peer_id, response->current_slot);
  co_return response->current_slot;
}

}  // namespace velta::network
