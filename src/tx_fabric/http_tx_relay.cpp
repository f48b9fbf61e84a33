#include "tx_fabric/http_tx_relay.hpp"

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "codec/compact.hpp"
#include "http/client.hpp"
#include "metrics/metrics.hpp"
#include "runtime/timer.hpp"
#include "transaction/transaction_compact.hpp"
#include "transaction/transaction_json.hpp"
#include "util/env.hpp"
#include "util/log.hpp"

namespace velta::tx_fabric {
namespace {

using transaction::Transaction;
using TxBatch = std::shared_ptr<const std::vector<Transaction>>;

constexpr std::string_view kRelayLog = "velta_blockchain::tx_ingress";
constexpr auto kRelayRequestTimeout = std::chrono::seconds(5);

std::shared_ptr<http::HttpClient> relay_client() {
  static const std::shared_ptr<http::HttpClient> client = [] {
    auto built = http::HttpClient::create(http::ClientOptions{kRelayRequestTimeout, 4});
    if (!built) {
      VLOG_ERROR(kRelayLog, "HTTP transaction relay client: {}", built.error());
      return std::shared_ptr<http::HttpClient>();
    }
    return *built;
  }();
  return client;
}

runtime::Task<void> relay_post_all(std::vector<std::string> peers, TxBatch batch) {
  auto encoded = encode_relay_batch(*batch);
  if (!encoded) {
    VLOG_WARN(kRelayLog, "[HTTP TX RELAY] Failed to encode binary batch: {}", encoded.error());
    co_return;
  }
  auto body = std::make_shared<const std::string>(encoded->begin(), encoded->end());
  auto ex = co_await boost::asio::this_coro::executor;
  using PostOp = decltype(boost::asio::co_spawn(ex, std::declval<runtime::Task<bool>>(), boost::asio::deferred));
  std::vector<PostOp> posts;
  for (const auto& peer : peers) posts.push_back(boost::asio::co_spawn(ex, post_relay_batch(peer, body, batch), boost::asio::deferred));
  auto waiting = boost::asio::experimental::make_parallel_group(std::move(posts))
                     .async_wait(boost::asio::experimental::wait_for_all(), boost::asio::use_awaitable);
  auto [order, errors, delivered] = co_await std::move(waiting);
  (void)order;
  bool any = false;
  for (std::size_t i = 0; i < delivered.size(); ++i) any = any || (!errors[i] && delivered[i]);
  if (!any) {
    VLOG_WARN(kRelayLog, "[HTTP TX RELAY] Batch of {} transactions reached no configured peer; local copies retained",
              batch->size());
  }
}

struct RelaySlot {
  std::mutex mutex;
  std::shared_ptr<HttpTxRelay> relay;
  RelayPeerUrls peer_urls;
};
RelaySlot& relay_slot() {
  static RelaySlot slot;
  return slot;
}

}  // namespace

std::size_t relay_setting(const std::optional<std::string>& text, std::size_t fallback, std::size_t min,
                          std::size_t max) {
  std::uint64_t v = fallback;
  if (text) v = util::parse_unsigned_u64(util::trim_white_space(*text)).value_or(fallback);
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(v, min, max));
}

HttpTxRelaySettings http_tx_relay_settings_from_env(std::vector<std::string> peers) {
  HttpTxRelaySettings s;
  s.peers = std::move(peers);
  s.queue_capacity = relay_setting(util::env_text("VELTA_HTTP_TX_RELAY_QUEUE_CAPACITY"), 16'384, 256, 262'144);
  s.batch_size = relay_setting(util::env_text("VELTA_HTTP_TX_RELAY_BATCH_SIZE"), 256, 1, 8'192);
  s.flush = std::chrono::milliseconds(relay_setting(util::env_text("VELTA_HTTP_TX_RELAY_FLUSH_MS"), 10, 1, 1'000));
  s.max_in_flight = relay_setting(util::env_text("VELTA_HTTP_TX_RELAY_MAX_IN_FLIGHT_BATCHES"), 8, 1, 64);
  return s;
}

std::chrono::milliseconds http_tx_relay_fallback_delay(const std::optional<std::string>& text) {
  return std::chrono::milliseconds(relay_setting(text, 2'000, 100, 30'000));
}

Result<Bytes> encode_relay_batch(const std::vector<Transaction>& txs) {
  auto encoded = codec::compact_encode(txs);
  if (!encoded) return Err(encoded.error().message);
  return std::move(*encoded);
}

HttpTxRelay::HttpTxRelay(boost::asio::any_io_executor executor, HttpTxRelaySettings settings, RelayFlush flush)
    : settings_(std::move(settings)),
      flush_(flush ? std::move(flush) : RelayFlush(relay_post_all)),
      queue_(settings_.queue_capacity),
      in_flight_(settings_.max_in_flight),
      tasks_(std::move(executor), settings_.max_in_flight + 1) {}

bool HttpTxRelay::enqueue(Transaction tx) {
  if (settings_.peers.empty()) return false;
  std::call_once(started_, [this] { (void)tasks_.try_spawn(worker()); });
  if (!queue_.try_send(std::move(tx))) {
    metrics::metric_cells().http_tx_relay_queue_full_total.add();
    return false;
  }
  return true;
}

runtime::Task<void> HttpTxRelay::stop() {
  queue_.close();
  co_await tasks_.stop();
}

runtime::Task<void> HttpTxRelay::worker() {
  for (;;) {
    auto first = co_await queue_.recv();
    if (!first) co_return;
    auto batch = std::make_shared<std::vector<Transaction>>();
    batch->reserve(settings_.batch_size);
    batch->push_back(std::move(*first));
    const auto deadline = runtime::now(co_await boost::asio::this_coro::executor) + settings_.flush;
    bool closed = false;
    while (batch->size() < settings_.batch_size) {
      if (auto ready = queue_.try_recv()) {
        batch->push_back(std::move(*ready));
        continue;
      }
      const auto now = runtime::now(co_await boost::asio::this_coro::executor);
      if (now >= deadline) break;
      auto waiting = runtime::with_timeout(queue_.recv(), deadline - now);
      auto next = co_await std::move(waiting);
      if (!next) break;  // the flush time came first
      if (!*next) {
        closed = true;
        break;
      }
      batch->push_back(std::move(**next));
    }
    auto acquiring = in_flight_.acquire();
    runtime::SemaphorePermit permit = co_await std::move(acquiring);
    if (!tasks_.try_spawn(flush_batch(std::move(batch), std::move(permit)))) co_return;
    if (closed) co_return;
  }
}

runtime::Task<void> HttpTxRelay::flush_batch(TxBatch batch, runtime::SemaphorePermit permit) {
  if (settings_.peers.empty() || batch->empty()) co_return;
  auto& cells = metrics::metric_cells();
  cells.http_tx_relay_batches_total.add();
  cells.http_tx_relay_transactions_total.add(batch->size());
  auto flushing = flush_(settings_.peers, batch);
  co_await std::move(flushing);
  (void)permit;
}

runtime::Task<bool> post_relay_batch(std::string peer, std::shared_ptr<const std::string> binary, TxBatch batch) {
  auto client = relay_client();
  if (!client) co_return false;
  const std::size_t count = batch->size();
  auto posting = client->post(peer + "/consensus/transactions/relay-batch-bin", "application/x-velta-bincode", binary);
  auto reply = co_await std::move(posting);
  if (!reply) {
    VLOG_WARN(kRelayLog, "[HTTP TX RELAY] Failed to deliver batch of {} transactions to {}: {}", count, peer,
              reply.error());
    co_return false;
  }
  if (reply->status >= 200 && reply->status < 300) co_return true;
  if (reply->status != 404 && reply->status != 405) {
    VLOG_WARN(kRelayLog, "[HTTP TX RELAY] {} rejected batch of {} transactions with HTTP {}", peer, count,
              http::status_text(reply->status));
    co_return false;
  }
  std::string json;
  transaction::write_transactions_json(*batch, json);
  auto legacy_body = std::make_shared<const std::string>(std::move(json));
  auto legacy = client->post(peer + "/consensus/transactions/relay-batch", "application/json", legacy_body);
  auto legacy_reply = co_await std::move(legacy);
  if (!legacy_reply) {
    VLOG_WARN(kRelayLog, "[HTTP TX RELAY] Legacy fallback for {} transactions to {} failed: {}", count, peer,
              legacy_reply.error());
    co_return false;
  }
  if (legacy_reply->status >= 200 && legacy_reply->status < 300) {
    VLOG_DEBUG(kRelayLog, "[HTTP TX RELAY] {} uses legacy JSON batch relay during rolling upgrade", peer);
    co_return true;
  }
  VLOG_WARN(kRelayLog, "[HTTP TX RELAY] {} legacy fallback rejected {} transactions with HTTP {}", peer, count,
            http::status_text(legacy_reply->status));
  co_return false;
}

void set_http_relay_peer_urls(RelayPeerUrls urls) {
  RelaySlot& slot = relay_slot();
  std::lock_guard lock(slot.mutex);
  slot.peer_urls = std::move(urls);
}

std::shared_ptr<HttpTxRelay> init_http_tx_relay(boost::asio::any_io_executor executor) {
  RelaySlot& slot = relay_slot();
  std::lock_guard lock(slot.mutex);
  if (!slot.relay) {
    std::vector<std::string> peers;
    auto text = util::env_text("VELTA_HTTP_TX_RELAY_PEERS");
    if (text && slot.peer_urls) peers = slot.peer_urls(*text);
    slot.relay = std::make_shared<HttpTxRelay>(std::move(executor), http_tx_relay_settings_from_env(std::move(peers)));
  }
  return slot.relay;
}

std::shared_ptr<HttpTxRelay> http_tx_relay() {
  RelaySlot& slot = relay_slot();
  std::lock_guard lock(slot.mutex);
  return slot.relay;
}

}  // namespace velta::tx_fabric
