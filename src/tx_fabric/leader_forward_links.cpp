#include "tx_fabric/leader_forward_links.hpp"

#include <algorithm>

#include "network/gossip_network.hpp"
#include "network/quic_transport.hpp"
#include "network/singletons.hpp"
#include "network/tx_frames.hpp"
#include "runtime/timer.hpp"
#include "tx_fabric/fabric.hpp"
#include "tx_fabric/ruridazeze.hpp"
#include "util/env.hpp"

namespace velta::tx_fabric {
namespace {

using transaction::Transaction;

runtime::Task<bool> leader_link_write(std::shared_ptr<network::QuicConnection> connection, Bytes frame,
                                      std::optional<std::chrono::milliseconds> open_limit) {
  std::unique_ptr<network::SendStream> stream;
  if (open_limit) {
    auto opening = runtime::with_timeout(connection->open_uni(), *open_limit);
    auto opened = co_await std::move(opening);
    if (!opened || !*opened) co_return false;
    stream = std::move(**opened);
  } else {
    auto opening = connection->open_uni();
    auto opened = co_await std::move(opening);
    if (!opened) co_return false;
    stream = std::move(*opened);
  }
  auto writing = stream->write_all(frame);
  auto written = co_await std::move(writing);
  if (!written) co_return false;
  auto finishing = stream->finish();
  auto finished = co_await std::move(finishing);
  // A finish failure does not undo a written FWTX frame; a batch counts only a finished one.
  co_return finished.has_value() || open_limit.has_value();
}

runtime::Task<bool> leader_link_send(std::string leader, Bytes frame, std::optional<std::chrono::milliseconds> open_limit,
                                     std::optional<std::chrono::milliseconds> total_limit) {
  auto network = network::try_get_gossip_network();
  if (!network) co_return false;
  auto transport = network->linked_quic_transport();
  if (!transport) co_return false;
  std::shared_ptr<network::QuicConnection> connection;
  {
    auto reading = transport->active_connections.read();
    auto table = co_await std::move(reading);
    auto it = table->find(leader);
    if (it != table->end()) connection = it->second;
  }
  if (!connection) co_return false;
  auto writing = leader_link_write(connection, std::move(frame), open_limit);
  if (!total_limit) co_return co_await std::move(writing);
  auto bounded = runtime::with_timeout(std::move(writing), *total_limit);
  auto outcome = co_await std::move(bounded);
  co_return outcome && *outcome;
}

}  // namespace

LeaderForwardLinks process_leader_forward_links() {
  LeaderForwardLinks links;
  links.send_uni = leader_link_send;
  links.encode_batch_frame = [](const std::vector<Transaction>& txs) { return network::encode_forwarded_batch(txs); };
  links.relay_enqueue = [](Transaction tx) {
    auto ingress = ingress_handle();
    if (!ingress || !ingress->services().http_tx_relay_enqueue) return false;
    return ingress->services().http_tx_relay_enqueue(std::move(tx));
  };
  links.still_pending = [](std::vector<Transaction> txs) {
    auto ingress = ingress_handle();
    auto fabric = ingress ? ingress->fabric() : nullptr;
    if (!fabric) return txs;
    std::erase_if(txs, [&](const Transaction& tx) { return !fabric_has_signature(*fabric, tx.signature); });
    return txs;
  };
  links.fallback_delay = [] {
    const std::uint64_t ms = util::env_unsigned<std::uint64_t>("VELTA_HTTP_TX_RELAY_FALLBACK_DELAY_MS", 2000, util::Trim::yes);
    return runtime::Duration(std::chrono::milliseconds(std::clamp<std::uint64_t>(ms, 100, 30'000)));
  };
  return links;
}

}  // namespace velta::tx_fabric
