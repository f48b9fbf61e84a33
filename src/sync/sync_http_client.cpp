#include "sync/sync_http_client.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <fmt/format.h>

#include "runtime/blocking_pool.hpp"
#include "runtime/sync.hpp"
#include "runtime/test_clock.hpp"
#include "runtime/timer.hpp"
#include "util/env.hpp"

extern char** environ;

namespace velta::sync {

namespace sync_client_asio = boost::asio;
namespace sync_client_http = boost::beast::http;
using sync_client_tcp = sync_client_asio::ip::tcp;

// One connection and the parse of its current response.
struct SyncHttpExchange {
  std::unique_ptr<sync_client_tcp::socket> socket;
  boost::beast::flat_buffer buffer;
  std::optional<sync_client_http::response_parser<sync_client_http::string_body>> parser;
  runtime::Clock::time_point deadline;
  std::string host_key;
  std::weak_ptr<SyncHttpPool> pool;
  bool body_read = false;
};

// Idle keep-alive connections by "host:port", each tagged with the execution context it
// belongs to; a context that shuts down takes its connections out first.
class SyncHttpPool {
 public:
  struct Idle {
    std::unique_ptr<sync_client_tcp::socket> socket;
    runtime::Clock::time_point since;
    sync_client_asio::execution_context* context = nullptr;
  };

  std::unique_ptr<sync_client_tcp::socket> take(const std::string& host, sync_client_asio::execution_context* context,
                                                runtime::Clock::time_point now) {
    std::lock_guard lock(mutex_);
    auto it = idle_.find(host);
    if (it == idle_.end()) return nullptr;
    auto& list = it->second;
    for (auto entry = list.begin(); entry != list.end();) {
      if (entry->context != context) {
        ++entry;
        continue;
      }
      auto socket = std::move(entry->socket);
      const bool fresh = now - entry->since < kSyncHttpIdleTimeout;
      entry = list.erase(entry);
      if (fresh && still_open(*socket)) return socket;
    }
    return nullptr;
  }

  void put(const std::string& host, std::unique_ptr<sync_client_tcp::socket> socket,
           sync_client_asio::execution_context* context, runtime::Clock::time_point now) {
    std::lock_guard lock(mutex_);
    auto& list = idle_[host];
    // Connections past their idle time go first, then the oldest beyond the per-host cap.
    std::erase_if(list, [&](const Idle& e) { return e.context == context && now - e.since >= kSyncHttpIdleTimeout; });
    list.push_back(Idle{std::move(socket), now, context});
    while (list.size() > kSyncHttpMaxIdlePerHost) list.pop_front();
  }

  void purge(sync_client_asio::execution_context* context) {
    std::lock_guard lock(mutex_);
    for (auto& [host, list] : idle_) std::erase_if(list, [&](const Idle& e) { return e.context == context; });
  }

  std::size_t idle_count(const std::string& host) {
    std::lock_guard lock(mutex_);
    auto it = idle_.find(host);
    return it == idle_.end() ? 0 : it->second.size();
  }

 private:
  // A pooled connection the peer has not closed and sent nothing on.
  static bool still_open(sync_client_tcp::socket& socket) {
    boost::system::error_code ec;
    socket.non_blocking(true, ec);
    if (ec) return false;
    char byte = 0;
    socket.receive(sync_client_asio::buffer(&byte, 1), sync_client_tcp::socket::message_peek, ec);
    const bool open = ec == sync_client_asio::error::would_block;
    socket.non_blocking(false, ec);
    return open;
  }

  std::mutex mutex_;
  std::map<std::string, std::deque<Idle>> idle_;
};

namespace {

struct SyncPoolRegistry {
  std::mutex mutex;
  std::list<std::weak_ptr<SyncHttpPool>> pools;
};

SyncPoolRegistry& sync_pool_registry() {
  static auto* registry = new SyncPoolRegistry();
  return *registry;
}

// Drops the pooled connections of its execution context before the context's socket services
// go away.
class SyncPoolPurgeService : public sync_client_asio::detail::execution_context_service_base<SyncPoolPurgeService> {
 public:
  explicit SyncPoolPurgeService(sync_client_asio::execution_context& context)
      : execution_context_service_base(context) {}
  void shutdown() override {
    auto& registry = sync_pool_registry();
    std::lock_guard lock(registry.mutex);
    for (auto& weak : registry.pools) {
      if (auto pool = weak.lock()) pool->purge(&context());
    }
  }
};

struct SyncClientCache {
  std::mutex mutex;
  std::map<std::pair<std::int64_t, std::optional<std::string>>, SyncHttpClient> clients;
};

SyncClientCache& sync_client_cache() {
  static auto* cache = new SyncClientCache();
  return *cache;
}

runtime::Semaphore& sync_http_semaphore() {
  static auto* semaphore = new runtime::Semaphore(kSyncHttpPermits);
  return *semaphore;
}

struct SyncUrl {
  std::string host;
  std::string port;
  std::string authority;
  std::string target;
};

std::optional<SyncUrl> parse_sync_url(std::string_view url) {
  constexpr std::string_view scheme = "http://";
  if (!url.starts_with(scheme)) return std::nullopt;
  url.remove_prefix(scheme.size());
  const auto slash = url.find_first_of("/?");
  SyncUrl out;
  out.authority = std::string(url.substr(0, slash));
  out.target = slash == std::string_view::npos ? "/" : std::string(url.substr(slash));
  if (out.target.front() == '?') out.target.insert(out.target.begin(), '/');
  std::string_view authority = out.authority;
  if (authority.empty() || authority.find_first_of(" \t\r\n@") != std::string_view::npos) return std::nullopt;
  if (authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    out.host = std::string(authority.substr(1, close - 1));
    const auto rest = authority.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return std::nullopt;
    out.port = rest.empty() ? "80" : std::string(rest.substr(1));
  } else {
    const auto colon = authority.rfind(':');
    if (colon != authority.find(':')) return std::nullopt;
    out.host = std::string(authority.substr(0, colon));
    out.port = colon == std::string_view::npos ? "80" : std::string(authority.substr(colon + 1));
  }
  if (out.host.empty() || out.port.empty() || out.port.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  return out;
}

sync_client_asio::awaitable<std::unique_ptr<sync_client_tcp::socket>> sync_open_connection(
    const SyncUrl& url, const std::optional<std::string>& bind) {
  auto executor = co_await sync_client_asio::this_coro::executor;
  sync_client_tcp::resolver resolver(executor);
  auto endpoints = co_await resolver.async_resolve(url.host, url.port, sync_client_asio::use_awaitable);
  auto socket = std::make_unique<sync_client_tcp::socket>(executor);
  if (!bind) {
    co_await sync_client_asio::async_connect(*socket, endpoints, sync_client_asio::use_awaitable);
  } else {
    const auto local = sync_client_asio::ip::make_address(*bind);
    boost::system::error_code last = sync_client_asio::error::host_not_found;
    bool connected = false;
    for (const auto& entry : endpoints) {
      const auto remote = entry.endpoint();
      if (remote.address().is_v4() != local.is_v4()) continue;
      boost::system::error_code ec;
      if (socket->is_open()) socket->close(ec);
      socket->open(remote.protocol());
      socket->bind(sync_client_tcp::endpoint(local, 0));
      std::tie(ec) = co_await socket->async_connect(remote, sync_client_asio::as_tuple(sync_client_asio::use_awaitable));
      if (!ec) {
        connected = true;
        break;
      }
      last = ec;
    }
    if (!connected) throw boost::system::system_error(last);
  }
  boost::system::error_code ignored;
  socket->set_option(sync_client_tcp::no_delay(true), ignored);
  co_return socket;
}

// Writes the request and reads the response head on `exchange`'s connection.
sync_client_asio::awaitable<unsigned> sync_request_head(SyncHttpExchange& exchange, const SyncUrl& url) {
  sync_client_http::request<sync_client_http::empty_body> request{sync_client_http::verb::get, url.target, 11};
  request.set(sync_client_http::field::host, url.authority);
  request.set(sync_client_http::field::accept, "*/*");
  request.keep_alive(true);
  co_await sync_client_http::async_write(*exchange.socket, request, sync_client_asio::use_awaitable);
  exchange.buffer.clear();
  exchange.parser.emplace();
  exchange.parser->body_limit(boost::none);
  co_await sync_client_http::async_read_header(*exchange.socket, exchange.buffer, *exchange.parser,
                                               sync_client_asio::use_awaitable);
  co_return exchange.parser->get().result_int();
}

std::string sync_error_text(const boost::system::system_error& e) { return e.code().message(); }

// Now on the clock of the awaiting task (the test clock where its context has one).
runtime::Task<runtime::Clock::time_point> sync_clock_now() {
  auto executor = co_await sync_client_asio::this_coro::executor;
  if (auto clock = runtime::test_clock_of(executor)) co_return clock->now();
  co_return runtime::Clock::now();
}

sync_client_asio::execution_context* sync_context_of(const sync_client_asio::any_io_executor& executor) {
  return &sync_client_asio::query(executor, sync_client_asio::execution::context);
}

}  // namespace

// ---- Response -----------------------------------------------------------------------------

SyncHttpResponse::SyncHttpResponse(unsigned status, std::unique_ptr<SyncHttpExchange> exchange)
    : status_(status), exchange_(std::move(exchange)) {}
SyncHttpResponse::SyncHttpResponse(SyncHttpResponse&&) noexcept = default;
SyncHttpResponse& SyncHttpResponse::operator=(SyncHttpResponse&&) noexcept = default;
SyncHttpResponse::~SyncHttpResponse() = default;

std::string SyncHttpResponse::status_text() const {
  const auto reason = sync_client_http::obsolete_reason(static_cast<sync_client_http::status>(status_));
  if (reason == "<unknown-status>") return std::to_string(status_);
  return fmt::format("{} {}", status_, std::string_view(reason.data(), reason.size()));
}

runtime::Task<Result<std::string>> SyncHttpResponse::read_body(std::size_t limit) {
  if (!exchange_ || exchange_->body_read) co_return std::string{};
  SyncHttpExchange& ex = *exchange_;
  ex.body_read = true;
  auto& parser = *ex.parser;
  if (const auto length = parser.content_length(); length && *length > limit) {
    co_return Err(fmt::format("response body exceeds {} bytes", limit));
  }
  parser.body_limit(limit);
  const auto now = co_await sync_clock_now();
  const auto remaining = ex.deadline - now;
  auto reading = [&ex]() -> runtime::Task<Result<void>> {
    try {
      co_await sync_client_http::async_read(*ex.socket, ex.buffer, *ex.parser, sync_client_asio::use_awaitable);
    } catch (const boost::system::system_error& e) {
      if (runtime::is_cancellation(std::current_exception())) throw;
      co_return Err(e.code() == sync_client_http::error::body_limit ? std::string("body_limit") : sync_error_text(e));
    }
    co_return Result<void>{};
  };
  auto read_task = reading();
  auto outcome = co_await runtime::with_timeout(std::move(read_task), std::max(remaining, runtime::Duration::zero()));
  if (!outcome) co_return Err(std::string("response body read timed out"));
  if (!*outcome) {
    if (outcome->error() == "body_limit") co_return Err(fmt::format("response body exceeds {} bytes", limit));
    co_return Err(outcome->error());
  }
  std::string body = std::move(parser.get().body());
  if (parser.get().keep_alive() && parser.is_done()) {
    if (auto pool = ex.pool.lock()) {
      auto* context = sync_context_of(ex.socket->get_executor());
      sync_client_asio::use_service<SyncPoolPurgeService>(*context);
      pool->put(ex.host_key, std::move(ex.socket), context, runtime::Clock::now());
    }
  }
  co_return body;
}

// ---- Client -------------------------------------------------------------------------------

runtime::Task<Result<SyncHttpResponse>> SyncHttpClient::send_get(std::string url) const {
  const auto parsed = parse_sync_url(url);
  if (!parsed) co_return Err(fmt::format("invalid URL: {}", url));
  auto exchange = std::make_unique<SyncHttpExchange>();
  const auto started = co_await sync_clock_now();
  exchange->deadline = started + timeout_;
  exchange->host_key = parsed->authority;
  exchange->pool = pool_;
  auto executor = co_await sync_client_asio::this_coro::executor;
  auto* context = sync_context_of(executor);
  SyncHttpExchange* ex = exchange.get();
  const std::optional<std::string> bind = bind_;
  std::shared_ptr<SyncHttpPool> pool = pool_;
  const SyncUrl target = *parsed;
  auto attempt = [ex, bind, pool, target, context]() -> runtime::Task<Result<unsigned>> {
    // A pooled connection the peer closed meanwhile gets one more try on a new one.
    ex->socket = pool->take(target.authority, context, runtime::Clock::now());
    if (ex->socket) {
      try {
        co_return co_await sync_request_head(*ex, target);
      } catch (const boost::system::system_error&) {
        if (runtime::is_cancellation(std::current_exception())) throw;
      }
    }
    try {
      ex->socket = co_await sync_open_connection(target, bind);
      co_return co_await sync_request_head(*ex, target);
    } catch (const boost::system::system_error& e) {
      if (runtime::is_cancellation(std::current_exception())) throw;
      co_return Err(sync_error_text(e));
    }
  };
  auto attempt_task = attempt();
  auto outcome = co_await runtime::with_timeout(std::move(attempt_task), timeout_);
  if (!outcome) co_return Err(fmt::format("request timed out after {} ms", timeout_.count()));
  if (!*outcome) co_return Err(std::move(outcome->error()));
  co_return SyncHttpResponse(**outcome, std::move(exchange));
}

std::chrono::milliseconds sync_client_timeout_ms(std::chrono::nanoseconds timeout) {
  if (timeout.count() <= 0) return std::chrono::milliseconds(0);
  return std::chrono::duration_cast<std::chrono::milliseconds>(timeout);
}

std::optional<std::string> sync_http_bind_address() {
  const auto text = util::env_text("VELTA_HTTP_SYNC_BIND_IP");
  if (!text) return std::nullopt;
  boost::system::error_code ec;
  const auto address = sync_client_asio::ip::make_address(*text, ec);
  if (ec || address.is_unspecified() || address.is_loopback()) return std::nullopt;
  return address.to_string();
}

Result<SyncHttpClient> build_sync_http_client(std::chrono::milliseconds timeout, std::optional<std::string> bind) {
  SyncHttpClient client;
  client.timeout_ = timeout;
  client.bind_ = std::move(bind);
  client.pool_ = std::make_shared<SyncHttpPool>();
  auto& registry = sync_pool_registry();
  std::lock_guard lock(registry.mutex);
  std::erase_if(registry.pools, [](const std::weak_ptr<SyncHttpPool>& p) { return p.expired(); });
  registry.pools.push_back(client.pool_);
  return client;
}

Result<SyncHttpClient> http_sync_client(std::chrono::nanoseconds timeout) {
  const auto ms = sync_client_timeout_ms(timeout);
  auto key = std::make_pair(static_cast<std::int64_t>(ms.count()), sync_http_bind_address());
  auto& cache = sync_client_cache();
  {
    std::lock_guard lock(cache.mutex);
    if (auto it = cache.clients.find(key); it != cache.clients.end()) return it->second;
  }
  auto built = build_sync_http_client(ms, key.second);
  if (!built) return built;
  std::lock_guard lock(cache.mutex);
  cache.clients.insert_or_assign(key, *built);
  return built;
}

runtime::Task<Result<SyncHttpResponse>> sync_http_get(const SyncHttpClient& client, std::string url) {
  auto permit = co_await sync_http_semaphore().try_acquire_for(kSyncHttpPermitWait);
  if (!permit) co_return Err(std::string("sync HTTP semaphore acquire timeout"));
  auto sending = client.send_get(std::move(url));
  auto response = co_await std::move(sending);
  co_return response;
}

std::size_t sync_http_permits_available() { return sync_http_semaphore().available(); }

std::string percent_encode_query(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xf]);
    }
  }
  return out;
}

// ---- curl ---------------------------------------------------------------------------------

namespace {

struct CurlPipes {
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
  ~CurlPipes() {
    for (int fd : {out[0], out[1], err[0], err[1]}) {
      if (fd >= 0) ::close(fd);
    }
  }
};

// Reads `stream` to its end into `into`, at most `limit` bytes; true when it ended within it.
runtime::Task<bool> curl_drain(sync_client_asio::posix::stream_descriptor& stream, std::string& into,
                               std::size_t limit) {
  char chunk[16384];
  for (;;) {
    auto [ec, n] = co_await stream.async_read_some(sync_client_asio::buffer(chunk),
                                                   sync_client_asio::as_tuple(sync_client_asio::use_awaitable));
    if (n > 0) {
      if (into.size() + n > limit) co_return false;
      into.append(chunk, n);
    }
    if (ec) co_return true;
  }
}

std::string curl_trim(std::string text) {
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n\f\v");
  return text.substr(first, last - first + 1);
}

std::string curl_lossy_utf8(const std::string& bytes) {
  std::string out;
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    bool ok = len != 0 && i + len <= bytes.size();
    for (std::size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(bytes[i + k]) & 0xC0) == 0x80;
    if (ok) {
      out.append(bytes, i, len);
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

// Reaps `pid` on the blocking pool (the process has ended or was killed); its wait status.
runtime::Task<int> curl_reap(pid_t pid) {
  auto job = [pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
  };
  co_return co_await runtime::run_blocking(std::move(job));
}

}  // namespace

std::vector<std::string> curl_arguments(const std::string& url, std::uint64_t seconds) {
  return {"-sS", "--fail", "--max-time", std::to_string(seconds == 0 ? 1 : seconds), url};
}

std::chrono::milliseconds curl_wait(std::chrono::nanoseconds timeout) {
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(timeout);
  const auto sub = std::chrono::duration_cast<std::chrono::milliseconds>(timeout - whole);
  return std::chrono::duration_cast<std::chrono::milliseconds>(whole) + std::chrono::seconds(2) + sub;
}

runtime::Task<Result<std::string>> curl_fetch(std::string url, std::chrono::nanoseconds timeout,
                                              std::size_t output_limit, std::string program) {
  const auto seconds = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(timeout).count());
  std::vector<std::string> args = curl_arguments(url, seconds);
  args.insert(args.begin(), program);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  CurlPipes pipes;
  if (::pipe2(pipes.out, O_CLOEXEC) != 0 || ::pipe2(pipes.err, O_CLOEXEC) != 0) {
    co_return Err(fmt::format("failed to run curl for {}: {}", url, std::strerror(errno)));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipes.out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipes.err[1], 2);
  pid_t pid = 0;
  const int spawned = ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) co_return Err(fmt::format("failed to run curl for {}: {}", url, std::strerror(spawned)));
  ::close(std::exchange(pipes.out[1], -1));
  ::close(std::exchange(pipes.err[1], -1));

  auto executor = co_await sync_client_asio::this_coro::executor;
  sync_client_asio::posix::stream_descriptor out_stream(executor, std::exchange(pipes.out[0], -1));
  sync_client_asio::posix::stream_descriptor err_stream(executor, std::exchange(pipes.err[0], -1));
  std::string out;
  std::string err;
  // Kills and reaps the process on every way out of this frame that has not reaped it.
  struct Reaper {
    pid_t pid;
    bool reaped = false;
    ~Reaper() {
      if (reaped) return;
      ::kill(pid, SIGKILL);
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
  } reaper{pid};

  auto drain_both = [&]() -> runtime::Task<bool> {
    const bool out_ok = co_await curl_drain(out_stream, out, output_limit);
    if (!out_ok) co_return false;
    co_await curl_drain(err_stream, err, kCurlStderrLimit);
    co_return true;
  };
  auto drain_task = drain_both();
  auto drained = co_await runtime::with_timeout(std::move(drain_task), curl_wait(timeout));
  if (!drained || !*drained) {
    ::kill(pid, SIGKILL);
    co_await curl_reap(pid);
    reaper.reaped = true;
    if (!drained) co_return Err(fmt::format("curl request timed out for {}", url));
    co_return Err(fmt::format("curl output for {} exceeds {} bytes", url, output_limit));
  }
  const int status = co_await curl_reap(pid);
  reaper.reaped = true;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    const std::string code = WIFEXITED(status) ? fmt::format("exit status: {}", WEXITSTATUS(status))
                                               : fmt::format("signal: {}", WTERMSIG(status));
    co_return Err(fmt::format("curl request for {} exited with {}: {}", url, code, curl_trim(curl_lossy_utf8(err))));
  }
  co_return out;
}

}  // namespace velta::sync
