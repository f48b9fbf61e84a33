#pragma once
// The HTTP client the sync code talks to its peers with, the node-wide gate every such request
// passes, and the external `curl` run that serves as a second path.
//
// Clients are cached by (total time-out in whole milliseconds, effective source address); copies
// of one client share its connection pool: no proxy, at most 8 idle connections per host, an
// idle connection closed after 90 s. The gate (`sync_http_get`) lets at most 16 requests be
// in flight between sending and the response head; a request that gets no permit within 1.5 s
// fails. Every body the sync code reads is capped; a longer body fails like a decoding error.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/task.hpp"
#include "util/result.hpp"

namespace velta::sync {

inline constexpr std::size_t kSyncHttpPermits = 16;
inline constexpr auto kSyncHttpPermitWait = std::chrono::milliseconds(1500);
inline constexpr std::size_t kSyncHttpMaxIdlePerHost = 8;
inline constexpr auto kSyncHttpIdleTimeout = std::chrono::seconds(90);
// The largest JSON document read from a probe route.
inline constexpr std::size_t kProbeBodyLimit = 1024 * 1024;
// The largest block list read from a block route or from curl: 2,000 blocks of up to 16 KiB.
inline constexpr std::size_t kBlockListBodyLimit = 2000 * 16 * 1024;
// The largest standard-error text kept from curl.
inline constexpr std::size_t kCurlStderrLimit = 64 * 1024;

class SyncHttpPool;
struct SyncHttpExchange;

// A response whose head has arrived; the body is read afterwards, within what is left of the
// client's time-out.
class SyncHttpResponse {
 public:
  SyncHttpResponse(SyncHttpResponse&&) noexcept;
  SyncHttpResponse& operator=(SyncHttpResponse&&) noexcept;
  ~SyncHttpResponse();

  unsigned status() const { return status_; }
  bool success() const { return status_ >= 200 && status_ <= 299; }
  // "404 Not Found": the code and its reason phrase.
  std::string status_text() const;
  // The whole body; fails past `limit` bytes ("response body exceeds {} bytes"), on a transport
  // error, or when the client's time-out runs out. A second call returns an empty body.
  runtime::Task<Result<std::string>> read_body(std::size_t limit);

 private:
  friend class SyncHttpClient;
  SyncHttpResponse(unsigned status, std::unique_ptr<SyncHttpExchange> exchange);
  unsigned status_ = 0;
  std::unique_ptr<SyncHttpExchange> exchange_;
};

class SyncHttpClient {
 public:
  std::chrono::milliseconds timeout() const { return timeout_; }
  const std::optional<std::string>& bind_address() const { return bind_; }
  // Copies of one client share one pool.
  bool shares_pool_with(const SyncHttpClient& other) const { return pool_ == other.pool_; }

  // Sends GET `url` ("http://host:port/path?query") and waits for the response head. A URL that
  // does not parse fails the send.
  runtime::Task<Result<SyncHttpResponse>> send_get(std::string url) const;

 private:
  friend Result<SyncHttpClient> build_sync_http_client(std::chrono::milliseconds, std::optional<std::string>);
  std::chrono::milliseconds timeout_{0};
  std::optional<std::string> bind_;
  std::shared_ptr<SyncHttpPool> pool_;
};

// The time-out as the cache key counts it: seconds × 1000 + nanoseconds ÷ 1,000,000.
std::chrono::milliseconds sync_client_timeout_ms(std::chrono::nanoseconds timeout);
// VELTA_HTTP_SYNC_BIND_IP when it is an IP address other than the unspecified and loopback
// addresses (read untrimmed at every call).
std::optional<std::string> sync_http_bind_address();
// A new client (not cached).
Result<SyncHttpClient> build_sync_http_client(std::chrono::milliseconds timeout, std::optional<std::string> bind);
// The cached client for (time-out, effective bind address), built and stored when missing.
Result<SyncHttpClient> http_sync_client(std::chrono::nanoseconds timeout);

// The gate: one permit of SYNC_HTTP_SEMAPHORE (at most 1.5 s), held from the send until the
// response head arrives or the send fails. Errors: "sync HTTP semaphore acquire timeout", or
// the client's error text. HTTP error statuses are responses, not errors.
runtime::Task<Result<SyncHttpResponse>> sync_http_get(const SyncHttpClient& client, std::string url);
// Permits of the gate free now.
std::size_t sync_http_permits_available();

// `text` for a URL query value: unreserved characters as they stand, every other byte as %XX.
std::string percent_encode_query(std::string_view text);

// The arguments curl is run with, in order.
std::vector<std::string> curl_arguments(const std::string& url, std::uint64_t seconds);
// How long curl_fetch waits for a time-out of `timeout`: its whole seconds (1 when 0) + 2 s,
// plus the sub-second part.
std::chrono::milliseconds curl_wait(std::chrono::nanoseconds timeout);
// Runs `program` (found on PATH, no shell) with curl_arguments, stdin empty, and returns what it
// wrote to standard output (at most `output_limit` bytes). Errors: "curl request timed out for
// {}" (the process is then killed), "failed to run curl for {}: {}", "curl request for {} exited
// with {}: {}", "curl output for {} exceeds {} bytes". The process is always reaped.
runtime::Task<Result<std::string>> curl_fetch(std::string url, std::chrono::nanoseconds timeout,
                                              std::size_t output_limit = kBlockListBodyLimit,
                                              std::string program = "curl");

}  // namespace velta::sync
