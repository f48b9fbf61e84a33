#include "vornic/engine/finalized_block_fetch.hpp"

#include <mutex>
#include <set>
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <fmt/format.h>

#include "runtime/timer.hpp"
#include "util/env.hpp"
#include "util/log.hpp"
#include "vornic/engine/bft_engine.hpp"
#include "vornic/engine/fork_reconcile.hpp"

namespace velta::vornic {
namespace {

namespace fetch_http = boost::beast::http;
using FetchTcp = boost::asio::ip::tcp;

constexpr const char* kFetchPeersVar = "VELTA_SYNC_HTTP_EXTRA_PEERS";

std::string_view fetch_trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n\f\v");
  return text.substr(first, last - first + 1);
}

// Host and port of a URL authority ("host", "host:port", "[v6]:port"); port 80 when absent.
std::pair<std::string, std::string> fetch_split_authority(std::string_view peer) {
  if (!peer.empty() && peer.front() == '[') {
    const auto close = peer.find(']');
    if (close != std::string_view::npos) {
      std::string host(peer.substr(1, close - 1));
      std::string_view rest = peer.substr(close + 1);
      return {host, rest.size() > 1 && rest.front() == ':' ? std::string(rest.substr(1)) : std::string("80")};
    }
  }
  const auto colon = peer.rfind(':');
  if (colon == std::string_view::npos) return {std::string(peer), "80"};
  return {std::string(peer.substr(0, colon)), std::string(peer.substr(colon + 1))};
}

// The status of a GET of `target` at `peer`; empty on any connection or protocol error.
runtime::Task<std::optional<unsigned>> fetch_status(std::string peer, std::string target) {
  try {
    auto executor = co_await boost::asio::this_coro::executor;
    auto [host, port] = fetch_split_authority(peer);
    FetchTcp::resolver resolver(executor);
    auto endpoints = co_await resolver.async_resolve(host, port, boost::asio::use_awaitable);
    boost::beast::tcp_stream stream(executor);
    co_await stream.async_connect(endpoints, boost::asio::use_awaitable);
    fetch_http::request<fetch_http::empty_body> request{fetch_http::verb::get, target, 11};
    request.set(fetch_http::field::host, peer);
    co_await fetch_http::async_write(stream, request, boost::asio::use_awaitable);
    boost::beast::flat_buffer buffer;
    fetch_http::response_parser<fetch_http::empty_body> parser;
    co_await fetch_http::async_read_header(stream, buffer, parser, boost::asio::use_awaitable);
    const unsigned status = parser.get().result_int();
    co_return status;
  } catch (const boost::system::system_error&) {
    if (runtime::is_cancellation(std::current_exception())) throw;
  }
  co_return std::nullopt;
}

struct FetchInFlight {
  std::mutex mutex;
  std::set<std::uint64_t> slots;
};

FetchInFlight& fetch_in_flight() {
  static FetchInFlight cell;
  return cell;
}

// The slot's place among the fetches in flight, given back when the fetch's frame goes,
// whether the fetch ran, was cancelled or never started.
class FetchSlotRelease {
 public:
  explicit FetchSlotRelease(std::uint64_t slot) : slot_(slot) {}
  FetchSlotRelease(FetchSlotRelease&& other) noexcept : slot_(std::exchange(other.slot_, std::nullopt)) {}
  FetchSlotRelease& operator=(FetchSlotRelease&&) = delete;
  ~FetchSlotRelease() {
    if (!slot_) return;
    auto& cell = fetch_in_flight();
    std::lock_guard lock(cell.mutex);
    cell.slots.erase(*slot_);
  }
  std::uint64_t slot() const { return *slot_; }

 private:
  std::optional<std::uint64_t> slot_;
};

runtime::Task<void> fetch_and_release(FetchSlotRelease release) {
  co_await targeted_fetch_finalized_block(release.slot());
}

}  // namespace

std::vector<std::string> targeted_fetch_peers(std::string_view value) {
  std::vector<std::string> peers;
  std::size_t start = 0;
  while (start <= value.size()) {
    const auto comma = value.find(',', start);
    std::string_view entry = value.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    entry = fetch_trim(entry);
    if (const auto at = entry.rfind('@'); at != std::string_view::npos) entry = fetch_trim(entry.substr(at + 1));
    if (!entry.empty()) peers.emplace_back(entry);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return peers;
}

std::string targeted_fetch_url(std::string_view peer, std::uint64_t slot) {
  const std::uint64_t to = slot == UINT64_MAX ? slot : slot + 1;
  return fmt::format("http://{}/api/blocks_by_slot?from={}&to={}", peer, slot, to);
}

runtime::Task<void> targeted_fetch_finalized_block(std::uint64_t slot) {
  const std::optional<std::string> value = util::env_text(kFetchPeersVar);
  if (!value) co_return;
  const std::uint64_t to = slot == UINT64_MAX ? slot : slot + 1;
  const std::string target = fmt::format("/api/blocks_by_slot?from={}&to={}", slot, to);
  for (const std::string& peer : targeted_fetch_peers(*value)) {
    auto attempt = runtime::with_timeout(fetch_status(peer, target), TARGETED_FETCH_TIMEOUT);
    auto answered = co_await std::move(attempt);
    const bool ok = answered && *answered && **answered >= 200 && **answered <= 299;
    if (ok) {
      VLOG_INFO(kEngineLogTarget, "[FINALIZE→BFT] Targeted block fetch for missing slot {} from {} succeeded", slot, peer);
      request_manual_repair(fmt::format("finalize_bft_targeted_fetch_slot_{}", slot));
      co_return;
    }
    VLOG_DEBUG(kEngineLogTarget, "[FINALIZE→BFT] Targeted fetch for slot {} from {} failed, trying next peer", slot, peer);
  }
}

bool spawn_targeted_fetch(VornicBft& engine, std::uint64_t slot) {
  if (engine.tasks == nullptr) return false;
  {
    auto& cell = fetch_in_flight();
    std::lock_guard lock(cell.mutex);
    if (cell.slots.size() >= TARGETED_FETCH_MAX_IN_FLIGHT || !cell.slots.insert(slot).second) return false;
  }
  return spawn_engine_task(engine, fetch_and_release(FetchSlotRelease(slot)));
}

}  // namespace velta::vornic
