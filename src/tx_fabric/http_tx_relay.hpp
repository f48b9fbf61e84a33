#pragma once
// The HTTP transaction relay: copies of admitted transactions go to a fixed list of peer
// nodes in batches (binary form first, the JSON route for a peer that answers 404 or 405).
// Enqueueing never waits: no peer or a full queue refuses at once and the caller falls back.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "runtime/channel.hpp"
#include "runtime/sync.hpp"
#include "runtime/task.hpp"
#include "runtime/task_group.hpp"
#include "transaction/transaction.hpp"
#include "util/bytes.hpp"
#include "util/result.hpp"

namespace velta::tx_fabric {

struct HttpTxRelaySettings {
  std::vector<std::string> peers;
  std::size_t queue_capacity = 16'384;
  std::size_t batch_size = 256;
  std::chrono::milliseconds flush{10};
  std::size_t max_in_flight = 8;
};

// VELTA_HTTP_TX_RELAY_QUEUE_CAPACITY (256..=262144), _BATCH_SIZE (1..=8192), _FLUSH_MS
// (1..=1000) and _MAX_IN_FLIGHT_BATCHES (1..=64): trimmed unsigned decimal, "+" allowed; the
// default when unset or unparsable. `peers` comes from the caller.
HttpTxRelaySettings http_tx_relay_settings_from_env(std::vector<std::string> peers);
std::size_t relay_setting(const std::optional<std::string>& text, std::size_t fallback, std::size_t min, std::size_t max);
// VELTA_HTTP_TX_RELAY_FALLBACK_DELAY_MS: 2000 by default, within 100..=30000 (read at each call).
std::chrono::milliseconds http_tx_relay_fallback_delay(const std::optional<std::string>& text);

// The binary body of a batch: the u64 count, then each transaction's compact form.
Result<Bytes> encode_relay_batch(const std::vector<transaction::Transaction>& txs);

// One flush of a batch to every peer; the default posts over HTTP (post_relay_batch).
using RelayFlush = std::function<runtime::Task<void>(std::vector<std::string> peers,
                                                     std::shared_ptr<const std::vector<transaction::Transaction>> batch)>;

class HttpTxRelay {
 public:
  HttpTxRelay(boost::asio::any_io_executor executor, HttpTxRelaySettings settings, RelayFlush flush = {});
  // True when the transaction was queued; false without peers or with a full queue.
  bool enqueue(transaction::Transaction tx);
  bool has_peers() const { return !settings_.peers.empty(); }
  runtime::Task<void> stop();

 private:
  runtime::Task<void> worker();
  runtime::Task<void> flush_batch(std::shared_ptr<const std::vector<transaction::Transaction>> batch,
                                  runtime::SemaphorePermit permit);

  HttpTxRelaySettings settings_;
  RelayFlush flush_;
  runtime::Channel<transaction::Transaction> queue_;
  runtime::Semaphore in_flight_;
  runtime::TaskGroup tasks_;
  std::once_flag started_;
};

// Delivery of one batch to one peer: true when the peer took it.
runtime::Task<bool> post_relay_batch(std::string peer, std::shared_ptr<const std::string> binary,
                                     std::shared_ptr<const std::vector<transaction::Transaction>> batch);

// The normalisation of the operator's relay peer list (the VELTA_HTTP_TX_RELAY_PEERS text) into
// base URLs; start-up installs the node's before the relay is created.
using RelayPeerUrls = std::function<std::vector<std::string>(std::string_view text)>;
void set_http_relay_peer_urls(RelayPeerUrls urls);

// The process-wide relay over the peers of VELTA_HTTP_TX_RELAY_PEERS (none while no peer-list
// normalisation is installed), created by the first call; later calls return it.
std::shared_ptr<HttpTxRelay> init_http_tx_relay(boost::asio::any_io_executor executor);
std::shared_ptr<HttpTxRelay> http_tx_relay();

}  // namespace velta::tx_fabric
